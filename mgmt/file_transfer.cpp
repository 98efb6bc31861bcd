/*
 * Sends a flash image's pending pages one at a time, each waiting for its echo before the next
 * goes out. After Arm, Step makes the first send and watches the clock, while OnPageEcho checks an
 * echo, marks its page done and sends the next. Progress lives in the image's page map, which the
 * progress functions also read. The transfer ends when SendNextPage finds nothing pending or Step
 * gives up.
 */
#include "mgmt/file_transfer.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "mgmt/mgmt_packet.h"

// One flash page fills one packet payload exactly, so the page copies and comparisons below need
// no length.
static_assert(FLASH_PAGE_SIZE == MGMT_PAGE_SIZE);
static_assert(FLASH_PAGE_COUNT <= 0xFFFF, "page numbers travel in the 16-bit param word");

std::int64_t system_seconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// Keeps a reference to the image, which must therefore outlive the transfer.
FileTransfer::FileTransfer(FlashImage& image, PageSender send)
    : image_(image), send_(std::move(send)), clock_(system_seconds) {}

void FileTransfer::set_clock(TransferClock clock) {
    // An empty clock falls back to the system one, since calling an empty std::function throws.
    clock_ = clock ? std::move(clock) : TransferClock(system_seconds);
}

void FileTransfer::Arm() {
    // Cleared before the flag is set: the release below publishes it, and 0 is what makes Step do
    // the first send.
    ack_time_.store(0, std::memory_order_relaxed);
    flag_.store(true, std::memory_order_release);
}

int FileTransfer::SendNextPage() {
    int page = 0;
    while (page < FLASH_PAGE_COUNT && image_.page_state(page) != PAGE_PENDING) ++page;
    if (page == FLASH_PAGE_COUNT) {
        flag_.store(false, std::memory_order_release);
        return -1;
    }
    MgmtPacket packet{};
    set_packet_command(packet.data(), CMD_WRITE_PAGE);
    set_packet_param(packet.data(), static_cast<std::uint16_t>(page));
    std::memcpy(packet_mac(packet.data()), image_.target.mac.data(), MAC_SIZE);
    std::memcpy(packet_device_id(packet.data()), image_.target.device_id.data(), DEVICE_ID_SIZE);
    std::memcpy(packet_payload(packet.data()), image_.page_bytes(page), FLASH_PAGE_SIZE);
    send_(packet.data());
    return page;
}

FileTransfer::StepResult FileTransfer::Step() {
    std::int64_t ack = ack_time_.load(std::memory_order_relaxed);
    if (ack == 0) {
        // Once the flag is clear the window thread may arm the next transfer, so nothing
        // of this one is touched after a send that found no page.
        std::int64_t now = clock_();
        if (SendNextPage() >= 0) ack_time_.store(now, std::memory_order_relaxed);
        return StepResult::kWaiting;
    }
    // Pages not yet echoed stay pending after a failure, so arming again with the same page map
    // resumes at the lowest of them.
    if (clock_() - ack > kTransferGiveUpSeconds) {
        flag_.store(false, std::memory_order_release);
        return StepResult::kFailed;
    }
    // A re-send leaves ack_time_ alone, so silence counts from the last accepted echo. In whole
    // seconds, a difference of 3 to 6 re-sends on each call and 7 fails.
    if (clock_() - ack > kTransferResendSeconds) SendNextPage();
    return StepResult::kWaiting;
}

FileTransfer::EchoResult FileTransfer::OnPageEcho(const std::uint8_t* packet) {
    std::uint16_t page = packet_param(packet);
    // The number comes from the packet, so it is checked before it indexes the page map or the
    // image.
    if (page >= FLASH_PAGE_COUNT) return EchoResult::kDropped;
    if (std::memcmp(packet_mac(packet), image_.target.mac.data(), MAC_SIZE) != 0 ||
        std::memcmp(packet_device_id(packet), image_.target.device_id.data(), DEVICE_ID_SIZE) !=
            0) {
        return EchoResult::kDropped;
    }
    // Only a page of this transfer that is still waiting counts: an echo of a page that
    // was never sent must not join the transfer, and a repeated echo must not count a
    // page twice or stand for progress.
    if (image_.page_state(page) != PAGE_PENDING) return EchoResult::kDropped;
    if (std::memcmp(packet_payload(packet), image_.page_bytes(page), FLASH_PAGE_SIZE) != 0) {
        return EchoResult::kDropped;
    }
    // Stored before SendNextPage, which may clear the flag; a later store could overwrite the 0 of
    // a newly armed transfer.
    ack_time_.store(clock_(), std::memory_order_relaxed);
    image_.set_page_state(page, PAGE_DONE);
    SendNextPage();
    return EchoResult::kAccepted;
}

PageCounts count_pages(const FlashImage& image) {
    PageCounts counts;
    for (int page = 0; page < FLASH_PAGE_COUNT; ++page) {
        std::uint8_t state = image.page_state(page);
        if (state == PAGE_PENDING || state == PAGE_DONE) ++counts.total;
        if (state == PAGE_DONE) ++counts.done;
    }
    return counts;
}

std::string progress_text(const FlashImage& image, std::string_view done_text,
                          std::string_view written_text) {
    PageCounts counts = count_pages(image);
    // Also covers a map with no pages to send, 0 of 0, which would otherwise divide by zero.
    if (counts.done == counts.total) return std::string(done_text);
    float share = static_cast<float>(counts.done) / static_cast<float>(counts.total);
    auto percent = static_cast<float>(share * 100.0);
    char text[16];
    // The width of 2 pads small shares: 1 page of 20 gives 5 with two spaces before it, 1 of 3
    // gives 33 with one.
    std::snprintf(text, sizeof text, " %2.0f%%", static_cast<double>(percent));
    return std::string(written_text) + text;
}
