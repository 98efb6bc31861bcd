// The file-area transfer fed arbitrary echoes, clock steps and sends, with the message
// table's image armed for a target box. The input is a list of operations:
//   0 P P M X     an echo of page P (16-bit little-endian) built from the image, from the
//                 target, with byte M of the packet's bytes 16..287 XORed with X
//   1 <288 bytes> an echo exactly as given
//   2 S           the clock moves S seconds on, then the transfer step runs
//   3             SendNextPage
// Beyond "no crash, no stray access" it checks what must hold for every input: pages
// outside the transfer stay PAGE_KEEP, the transfer keeps its 34 pages, a page once done
// stays done, every accepted echo adds exactly one done page, and sends carry only
// pending pages of the target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mgmt/file_transfer.h"
#include "mgmt/message_table.h"
#include "mgmt/mgmt_packet.h"

namespace {

const TargetBox kTarget{{0x02, 0, 0, 0, 0, 1}, {0x10, 0x20, 0x30, 0x40, 0, 1}};

void require(bool ok) {
    if (!ok) std::abort();
}

struct Harness {
    std::unique_ptr<FlashImage> image = std::make_unique<FlashImage>();
    std::int64_t now = 1000;
    FileTransfer transfer{*image, [this](std::uint8_t* packet) { on_send(packet); }};
    bool was_done[FLASH_PAGE_COUNT] = {};

    Harness() {
        auto scratch = std::make_unique<MessageTableScratch>();
        int size = BuildMessageTable(*scratch);
        int offset = MESSAGE_TABLE_IMAGE_OFFSET;
        require(image->PackIntoImage(scratch->data(), size, offset) == 8448);
        image->target = kTarget;
        transfer.set_clock([this] { return now; });
        transfer.Arm();
    }

    void on_send(const std::uint8_t* packet) {
        int page = packet_param(packet);
        require(page < FLASH_PAGE_COUNT && image->page_state(page) == PAGE_PENDING);
        require(std::memcmp(packet_mac(packet), kTarget.mac.data(), 6) == 0);
        require(std::memcmp(packet_payload(packet), image->page_bytes(page), 256) == 0);
    }

    void check(int done_before, bool accepted) {
        PageCounts counts = count_pages(*image);
        require(counts.total == 34);
        require(counts.done == done_before + (accepted ? 1 : 0));
        for (int page = 0; page < FLASH_PAGE_COUNT; ++page) {
            std::uint8_t state = image->page_state(page);
            bool in_transfer = page >= 31 && page <= 64;
            require(in_transfer ? state != PAGE_KEEP : state == PAGE_KEEP);
            if (was_done[page]) require(state == PAGE_DONE);
            was_done[page] = state == PAGE_DONE;
        }
        if (counts.done == counts.total) require(!transfer.running());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness h;
    std::size_t at = 0;
    while (at < size) {
        std::uint8_t op = data[at++] % 4;
        int done_before = count_pages(*h.image).done;
        bool accepted = false;
        if (op == 0 || op == 1) {
            // Exactly 288 bytes on the heap, so that any access past the end is reported.
            auto echo = std::make_unique<std::uint8_t[]>(MGMT_PACKET_SIZE);
            std::memset(echo.get(), 0, MGMT_PACKET_SIZE);
            if (op == 0) {
                if (size - at < 4) break;
                std::uint16_t page = static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8));
                std::memcpy(packet_mac(echo.get()), kTarget.mac.data(), 6);
                std::memcpy(packet_device_id(echo.get()), kTarget.device_id.data(), 6);
                set_packet_command(echo.get(), REPLY_WRITE_PAGE);
                set_packet_param(echo.get(), page);
                if (page < FLASH_PAGE_COUNT) {
                    std::memcpy(packet_payload(echo.get()), h.image->page_bytes(page), 256);
                }
                echo[16 + data[at + 2] % (MGMT_PACKET_SIZE - 16)] ^= data[at + 3];
                at += 4;
            } else {
                std::size_t n = size - at < MGMT_PACKET_SIZE ? size - at : MGMT_PACKET_SIZE;
                std::memcpy(echo.get(), data + at, n);
                at += n;
            }
            if (!h.transfer.running()) break;  // echoes after the end go to the window
            accepted = h.transfer.OnPageEcho(echo.get()) == FileTransfer::EchoResult::kAccepted;
        } else if (op == 2) {
            if (at >= size) break;
            h.now += data[at++] % 8;
            if (!h.transfer.running()) break;
            h.transfer.Step();
        } else {
            if (!h.transfer.running()) break;
            h.transfer.SendNextPage();
        }
        h.check(done_before, accepted);
    }
    return 0;
}
