// The box's message table and its placement in the file-area image: the table's bytes
// (sizes, header entries, texts, a digest of all 8388 bytes worked out from the box's
// own list), the location words, the page states, and the limits of both routines.
#include "mgmt/message_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_view_literals;

// Reads a little-endian word byte by byte, which works at odd addresses and on hosts of either
// byte order. The operands are promoted to int, hence the cast back.
std::uint16_t word(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// 64-bit FNV-1a: the byte is mixed in before the multiplication, and the unsigned product wraps
// modulo 2^64 as the algorithm requires. For n = 0 the start value comes back.
std::uint64_t fnv1a64(const std::uint8_t* p, std::size_t n) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3u;
    return h;
}

// The fixture only allocates the two large buffers, on the heap; a test builds and places the
// table itself.
class MessageTableTest : public ::testing::Test {
  protected:
    std::unique_ptr<MessageTableScratch> scratch = std::make_unique<MessageTableScratch>();
    std::unique_ptr<FlashImage> image = std::make_unique<FlashImage>();

    // Reads up to the first NUL, so a text lacking its terminator would run on into the following
    // bytes and fail the comparison.
    std::string text_at(std::size_t offset) const {
        return reinterpret_cast<const char*>(scratch->data() + offset);
    }
};

// The sizes add up: 240 entries of 4 bytes make the 960-byte header, and 7428 bytes of texts with
// their NULs bring the total to 8388.
TEST_F(MessageTableTest, TheBuiltInTableHasItsSizesAndEveryByte) {
    ASSERT_EQ(device_message_sources().size(), 240u);
    ASSERT_EQ(BuildMessageTable(*scratch), 8388);
    std::size_t text_bytes = 0;
    for (const MessageSource& s : device_message_sources()) text_bytes += s.text.size() + 1;
    EXPECT_EQ(text_bytes, 7428u);
    EXPECT_EQ(word(scratch->data()), 960) << "the texts start right after the 960-byte header";
    // Digest of the table built from the box's list by an independent script.
    EXPECT_EQ(fnv1a64(scratch->data(), 8388), 0x325608a46ed6a464u);
}

// Spot checks with literal offsets, which would catch an error that a walk over the same source
// list shares with the builder. Text 0 is one line feed plus a NUL, so text 1 starts at 960 + 2 =
// 962.
TEST_F(MessageTableTest, HeaderEntriesPointAtTheirTexts) {
    ASSERT_EQ(BuildMessageTable(*scratch), 8388);
    struct Entry {
        int id;
        std::uint16_t offset;
        std::string_view text;
    };
    const Entry entries[] = {
        {0, 960, "\n"sv},
        {1, 962, "[LOG] set log mask %X\n"sv},
        {22, 1466, "[USBH] %s: "sv},  // trailing space, no line feed
        {120, 4606, "Read field error!\n"sv},
        {129, 4885, "INFO: "sv},
        {200, 7036, "usbip_net_send failed: pdu_udev"sv},  // no line feed
        {239, 8329, "[USBIP] End Point drop data(ret=%x,endp=%x,tog=%x,seq=%u)\n"sv},
    };
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.id);
        const std::uint8_t* entry = scratch->data() + 4 * e.id;
        EXPECT_EQ(word(entry), e.offset);
        // The second word of an entry is the two's complement of the first. For offset 960 it is
        // 65536 - 960 = 64576, and the 16-bit sum wraps to 0.
        EXPECT_EQ(static_cast<std::uint16_t>(word(entry) + word(entry + 2)), 0);
        EXPECT_EQ(std::memcmp(scratch->data() + e.offset, e.text.data(), e.text.size()), 0);
        EXPECT_EQ((*scratch)[e.offset + e.text.size()], 0) << "one NUL after each text";
    }
}

TEST_F(MessageTableTest, TextsFollowEachOtherWithoutGapsAndEveryPairSumsToZero) {
    int size = BuildMessageTable(*scratch);
    ASSERT_EQ(size, 8388);
    // Runs along the texts in list order and must land on the table's size at the end, which rules
    // out gaps, overlaps and trailing bytes.
    std::size_t expected = 960;
    for (const MessageSource& s : device_message_sources()) {
        SCOPED_TRACE(s.id);
        const std::uint8_t* entry = scratch->data() + 4 * s.id;
        ASSERT_EQ(word(entry), expected);
        EXPECT_EQ(static_cast<std::uint16_t>(word(entry) + word(entry + 2)), 0);
        EXPECT_EQ(text_at(expected), s.text);
        expected += s.text.size() + 1;
    }
    EXPECT_EQ(expected, static_cast<std::size_t>(size));
}

// 8388 bytes and one NUL round up to 33 pages, 33 * 256 = 8448. With page 31 for the location
// words, 34 pages become pending.
TEST_F(MessageTableTest, PlacedAtPage32WithTheLocationWordsInPage31) {
    int size = BuildMessageTable(*scratch);
    ASSERT_EQ(size, 8388);
    int offset = MESSAGE_TABLE_IMAGE_OFFSET;
    ASSERT_EQ(image->PackIntoImage(scratch->data(), size, offset), 8448);
    EXPECT_EQ(offset, 0x2000 + 8448);

    const auto& bytes = image->image;
    EXPECT_EQ(word(&bytes[0x1F04]), 32);
    // The complement of the page number: 0x10000 - 32 = 0xFFE0.
    EXPECT_EQ(word(&bytes[0x1F06]), 0xFFE0);
    EXPECT_EQ(static_cast<std::uint16_t>(word(&bytes[0x1F04]) + word(&bytes[0x1F06])), 0);
    for (std::size_t i = 0x1F00; i < 0x2000; ++i) {
        if (i < 0x1F04 || i >= 0x1F08) {
            ASSERT_EQ(bytes[i], 0) << "page 31 byte " << i - 0x1F00;
        }
    }
    EXPECT_EQ(std::memcmp(&bytes[0x2000], scratch->data(), 8388), 0);
    // The last page is filled up with 60 zero bytes, from 0x2000 + 8388 = 0x40C4 to 0x4100.
    for (std::size_t i = 0x2000 + 8388; i < 0x4100; ++i) ASSERT_EQ(bytes[i], 0) << i;
    for (std::size_t i = 0; i < FLASH_IMAGE_SIZE; ++i) {
        if (i < 0x1F00 || i >= 0x4100) {
            ASSERT_EQ(bytes[i], 0) << i;
        }
    }

    // Collecting the page numbers instead of counting them shows that the pending pages are
    // contiguous as well as 34 in number.
    std::vector<int> pending;
    for (int page = 0; page < FLASH_PAGE_COUNT; ++page) {
        std::uint8_t state = image->page_state(page);
        if (state == PAGE_PENDING) {
            pending.push_back(page);
        } else {
            ASSERT_EQ(state, PAGE_KEEP) << page;
        }
    }
    ASSERT_EQ(pending.size(), 34u);
    for (std::size_t i = 0; i < pending.size(); ++i)
        EXPECT_EQ(pending[i], static_cast<int>(31 + i));
}

// The start is raised to a multiple of 256, then size + 1 is rounded up to whole pages. So 511
// bytes fit two pages, 512 need three, and an empty block still takes one.
TEST_F(MessageTableTest, PlacementRoundsTheOffsetUpAndAlwaysAddsANul) {
    std::vector<std::uint8_t> block(512, 0xAB);
    struct Case {
        int offset_in;
        int size;
        int placed;
        int offset_out;
        int first_page;
    };
    const Case cases[] = {
        {0x2000, 512, 768, 0x2300, 32},  // an exact multiple of 256 gets a page of NULs
        {0x2000, 511, 512, 0x2200, 32},
        {0x2001, 1, 256, 0x2200, 33},  // raised to the next page
        {0x2100, 0, 256, 0x2200, 33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // Page states from the previous case would otherwise stay pending and spoil the PAGE_KEEP
        // check after the block.
        image->Reset();
        int offset = c.offset_in;
        ASSERT_EQ(image->PackIntoImage(block.data(), c.size, offset), c.placed);
        EXPECT_EQ(offset, c.offset_out);
        EXPECT_EQ(word(&image->image[0x1F04]), c.first_page);
        int start = c.first_page * 256;
        // The block is filled with 0xAB, so a zero here lies just past its last byte and not
        // inside it.
        EXPECT_EQ(image->image[static_cast<std::size_t>(start + c.size)], 0);
        for (int page = c.first_page; page < c.offset_out / 256; ++page) {
            EXPECT_EQ(image->page_state(page), PAGE_PENDING) << page;
        }
        EXPECT_EQ(image->page_state(c.offset_out / 256), PAGE_KEEP);
        EXPECT_EQ(image->page_state(31), PAGE_PENDING);
    }
}

TEST_F(MessageTableTest, ABlockThatDoesNotFitChangesNothing) {
    std::vector<std::uint8_t> block(FLASH_IMAGE_SIZE, 0x5A);
    // offset + size + 1 must stay below the image's size.
    int largest = static_cast<int>(FLASH_IMAGE_SIZE) - 0x2000 - 2;
    int offset = 0x2000;
    EXPECT_EQ(image->PackIntoImage(block.data(), largest, offset), largest + 2);
    EXPECT_EQ(offset, static_cast<int>(FLASH_IMAGE_SIZE));

    struct Case {
        int offset;
        int size;
    };
    // 0x57F00 + 255 + 1 reaches 0x58000 exactly and is refused. 0x57F01 is itself below the end
    // but rounds up to it. The others cover negative arguments and the largest multiple of 256 an
    // int can hold.
    const Case too_big[] = {{0x2000, largest + 1}, {0x57F00, 255}, {0x57F01, 0},   {0x58000, 0},
                            {0x2000, -1},          {-256, 10},     {0x7FFFFF00, 1}};
    for (const Case& c : too_big) {
        SCOPED_TRACE(c.offset);
        image->Reset();
        int offset_io = c.offset;
        EXPECT_EQ(image->PackIntoImage(block.data(), c.size, offset_io), -1);
        // The caller's offset comes back as passed in, not even rounded up, so a refused call can
        // be followed by another attempt with the same variable.
        EXPECT_EQ(offset_io, c.offset);
        for (int page = 0; page < FLASH_PAGE_COUNT; ++page)
            ASSERT_EQ(image->page_state(page), PAGE_KEEP);
        EXPECT_EQ(word(&image->image[0x1F04]), 0);
    }
}

TEST_F(MessageTableTest, OtherSourceListsAtTheSizeLimitAndWithGaps) {
    std::string long_text(65530, 'x');  // 4 + 65531 = 65535: the largest table
    const MessageSource fits[] = {{0, long_text}};
    EXPECT_EQ(build_message_table(fits, *scratch), 65535);
    // The string may reallocate here, which would leave the view in `fits` dangling; the next list
    // therefore takes a new view of it.
    long_text.push_back('y');
    const MessageSource too_long[] = {{0, long_text}};
    EXPECT_EQ(build_message_table(too_long, *scratch), -1);
    // A header alone past the limit: its size is not cut to 16 bits.
    const MessageSource high_id[] = {{20000, "x"sv}};
    EXPECT_EQ(build_message_table(high_id, *scratch), -1);

    // A non-zero fill proves that the entries of unused ids are written as zeros rather than left
    // alone.
    scratch->fill(0xEE);
    const MessageSource gaps[] = {{5, "b"sv}, {2, "a"sv}};
    // The highest id, 5, sets the header to 6 * 4 = 24 bytes; the two one-letter texts with their
    // NULs add 4.
    ASSERT_EQ(build_message_table(gaps, *scratch), 24 + 4);
    for (int id : {0, 1, 3, 4}) {
        EXPECT_EQ(word(scratch->data() + 4 * id), 0) << id;
        EXPECT_EQ(word(scratch->data() + 4 * id + 2), 0) << id;
    }
    EXPECT_EQ(word(scratch->data() + 4 * 5), 24);  // list order, not id order
    EXPECT_EQ(text_at(24), "b");
    EXPECT_EQ(word(scratch->data() + 4 * 2), 26);
    EXPECT_EQ(text_at(26), "a");
}

}  // namespace
