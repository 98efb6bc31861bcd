// The box's message table and the image of its flash file area. The PC carries the
// box's log-message format texts by number; BuildMessageTable packs them into the
// DeviceMessageTable (a header of offset words, then the texts), and PackIntoImage
// places a built block into the FlashImage, marks the pages to send and writes the
// table location words that the box looks for in page 31. Pure code: no window, no
// sockets, no allocation.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// ---------------------------------------------------------------------------------------
// The file area

constexpr std::size_t FLASH_PAGE_SIZE = 256;
constexpr int FLASH_PAGE_COUNT = 1408;
constexpr std::size_t FLASH_IMAGE_SIZE = 0x58000;
static_assert(FLASH_IMAGE_SIZE == FLASH_PAGE_SIZE * FLASH_PAGE_COUNT);

// Where the box finds the table: the first page number at 0x1F04 and its 16-bit negation
// at 0x1F06, both little-endian, in page 31.
constexpr std::size_t TABLE_LOCATION_OFFSET = 0x1F04;
constexpr std::size_t TABLE_LOCATION_CHECK_OFFSET = 0x1F06;
constexpr int TABLE_LOCATION_PAGE = 31;
static_assert(TABLE_LOCATION_OFFSET / FLASH_PAGE_SIZE == TABLE_LOCATION_PAGE);
static_assert(TABLE_LOCATION_CHECK_OFFSET + 2 <= (TABLE_LOCATION_PAGE + 1) * FLASH_PAGE_SIZE);
// Where the transfer start places the table.
constexpr int MESSAGE_TABLE_IMAGE_OFFSET = 0x2000;

// Page states of the page map.
constexpr std::uint8_t PAGE_PENDING = 0;  // to send, not yet confirmed
constexpr std::uint8_t PAGE_KEEP = 1;     // not sent; every page starts so
constexpr std::uint8_t PAGE_DONE = 2;     // echoed back unchanged

// The box a file image goes to, and the box ordinary commands address.
struct TargetBox {
    std::array<std::uint8_t, 6> mac{};
    std::array<std::uint8_t, 6> device_id{};
};

// The image of a box's file area: 1408 pages of 256 bytes, one state per page, and the
// box it goes to. The window thread fills it before a transfer starts; during the
// transfer the receive thread changes page states while the window thread counts them,
// so each state is an atomic byte (relaxed: a count one step behind is fine, and the
// transfer flag orders everything else).
struct FlashImage {
    FlashImage() { Reset(); }
    FlashImage(const FlashImage&) = delete;
    FlashImage& operator=(const FlashImage&) = delete;

    // All bytes zero, every page PAGE_KEEP.
    void Reset();

    // Places `size` bytes of `block` at `offset` raised to a page boundary, followed by
    // at least one NUL byte up to the next page boundary; marks the pages covered and
    // page 31 PAGE_PENDING and writes the location words for the first page. Advances
    // `offset` past the placed bytes and returns their count (a multiple of 256), or -1,
    // changing nothing, when the block does not fit the image.
    int PackIntoImage(const std::uint8_t* block, int size, int& offset);

    std::uint8_t page_state(int page) const {
        return page_map[static_cast<std::size_t>(page)].load(std::memory_order_relaxed);
    }
    void set_page_state(int page, std::uint8_t state) {
        page_map[static_cast<std::size_t>(page)].store(state, std::memory_order_relaxed);
    }
    const std::uint8_t* page_bytes(int page) const {
        return image.data() + static_cast<std::size_t>(page) * FLASH_PAGE_SIZE;
    }

    std::array<std::uint8_t, FLASH_IMAGE_SIZE> image{};
    std::array<std::atomic<std::uint8_t>, FLASH_PAGE_COUNT> page_map{};
    TargetBox target;
};

// ---------------------------------------------------------------------------------------
// The message table

constexpr std::size_t MESSAGE_TABLE_SCRATCH_SIZE = 65536;
using MessageTableScratch = std::array<std::uint8_t, MESSAGE_TABLE_SCRATCH_SIZE>;

// One (id, format text) pair of the table's source list.
struct MessageSource {
    std::uint16_t id;
    std::string_view text;
};

// The box's 240 message texts, ids 0 to 239 in order, byte for byte as the box's
// firmware prints them (line feeds, trailing spaces and format directives included).
std::span<const MessageSource> device_message_sources();
constexpr std::size_t DEVICE_MESSAGE_COUNT = 240;

// Builds the DeviceMessageTable of the built-in source list into `scratch`: one header
// entry per id 0 to the highest id (the text's offset, then that offset negated in 16
// bits, little-endian; both zero for an id without a text), then each text with one
// NUL byte, in list order. Returns the table's size in bytes, or -1 when it would not
// be below 65536 bytes (every offset must fit 16 bits).
int BuildMessageTable(MessageTableScratch& scratch);
// The same for any source list.
int build_message_table(std::span<const MessageSource> sources, MessageTableScratch& scratch);
