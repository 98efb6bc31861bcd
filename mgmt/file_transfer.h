// The file-area transfer: writes the pending pages of a FlashImage into the target box,
// one CMD_WRITE_PAGE request per page, and counts a page as written only when the box
// echoes it back unchanged. The window thread arms it; from then on the receive thread
// alone sends, confirms, re-sends and ends it. No window and no sockets here: pages
// leave through the sender the owner gives, and time comes from a clock seam so that
// the 2-second and 6-second rules can be tested without waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mgmt/message_table.h"

// Whole seconds; the transfer compares differences only.
using TransferClock = std::function<std::int64_t()>;
// The C run-time's seconds since 1970.
std::int64_t system_seconds();

// A page whose echo is missing is sent again once more than this many seconds passed
// since the last accepted echo (or the first send); after kTransferGiveUpSeconds the
// transfer fails.
constexpr std::int64_t kTransferResendSeconds = 2;
constexpr std::int64_t kTransferGiveUpSeconds = 6;

class FileTransfer {
  public:
    // Completes and sends one 288-byte request (seals it); the result is not used.
    using PageSender = std::function<void(std::uint8_t* packet)>;

    FileTransfer(FlashImage& image, PageSender send);
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;

    // Replaces the clock; only while no transfer runs.
    void set_clock(TransferClock clock);

    // The transfer flag. Acquire: once it reads true, the image, the page map, the
    // target and the ack time written before Arm are visible.
    bool running() const { return flag_.load(std::memory_order_acquire); }

    // Window thread, while not running, with the image and its target ready: clears the
    // ack time and sets the flag (release). Nothing is sent here.
    void Arm();

    // Sends the lowest-numbered pending page and returns its number; with none pending,
    // clears the flag and returns -1.
    int SendNextPage();

    // Receive thread, at the top of each pass while running: the first send, the re-send
    // of a page whose echo is late, or the end of a transfer whose box fell silent.
    enum class StepResult { kWaiting, kFailed };
    StepResult Step();

    // Receive thread, for an opened 0x0085 reply while running (the packet reaches at
    // least 288 bytes). An echo counts when its page is pending, it comes from the
    // target box and its 256 bytes equal the image's; it marks the page PAGE_DONE and
    // sends the next one. Anything else is dropped and changes nothing.
    enum class EchoResult { kDropped, kAccepted };
    EchoResult OnPageEcho(const std::uint8_t* packet);

    std::int64_t ack_time() const { return ack_time_.load(std::memory_order_relaxed); }

  private:
    FlashImage& image_;
    PageSender send_;
    TransferClock clock_;
    std::atomic<bool> flag_{false};
    // Time of the last accepted echo or of the first send; 0 while nothing is sent.
    std::atomic<std::int64_t> ack_time_{0};
};

// Pages of the transfer (pending or done) and those done, over the whole page map.
struct PageCounts {
    int total = 0;
    int done = 0;
};
PageCounts count_pages(const FlashImage& image);

// The operation-result text of a progress report: "写入完成" when every page of the
// transfer is done, else "已写入 %2.0f%%" of the share done, computed in single
// precision (UTF-8). A window in another language passes its own two words.
std::string progress_text(const FlashImage& image, std::string_view done_text = "写入完成",
                          std::string_view written_text = "已写入");
