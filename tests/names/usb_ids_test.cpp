/*
 * Feeds small texts in the usb.ids format to the parser and checks two visible results: the
 * messages on stderr and the names that lookups return afterwards. The parsed names sit in one
 * database shared by the whole process, so tests release it before loading and again when done.
 * Input goes through temporary files, and stderr is caught by redirecting its descriptor for the
 * length of a call. Further tests load files by path, feed in junk, and check that descriptions
 * fit the buffer size they are given.
 */
#include "names/usb_ids.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/usb_ids_path.h"

namespace {

// Runs `body` with fd 2 pointed at a temporary file and returns what it wrote there.
std::string capture_stderr(const std::function<void()>& body) {
    // Text still buffered from earlier would otherwise be flushed into the temporary file and be
    // taken for output of body.
    std::fflush(stderr);
    std::FILE* sink = std::tmpfile();
    if (sink == nullptr) {
        ADD_FAILURE() << "tmpfile failed";
        return {};
    }
    // Keeps a second descriptor on the real stderr, since the next call closes what fd 2 referred
    // to.
    const int saved = dup(2);
    dup2(fileno(sink), 2);
    body();
    // Must happen while fd 2 still points at the temporary file; after the restore, buffered text
    // would go to the real stderr and be missing from the result.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    // Descriptors made by dup2 share one file offset, so after the writes it stands at the end and
    // a read would find nothing.
    std::rewind(sink);
    char buf[4096];
    // Appends by count and not as a C string, so NUL bytes in the output are kept.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, sink)) > 0;) text.append(buf, n);
    std::fclose(sink);
    return text;
}

// Parses `input` (which may hold NUL bytes) into an empty database; returns stderr.
std::string parse_text(const std::string& input) {
    // Names left by an earlier test would cause duplicate messages and false lookup hits. The new
    // names stay loaded on return, so the caller can look them up and must release them.
    release_usb_ids();
    std::FILE* f = std::tmpfile();
    if (f == nullptr) {
        ADD_FAILURE() << "tmpfile failed";
        return {};
    }
    std::fwrite(input.data(), 1, input.size(), f);
    std::rewind(f);
    std::string err = capture_stderr([f] { parse_usb_ids(f); });
    std::fclose(f);
    return err;
}

// Holds a lookup as a function to call later, because the case tables are built at program start,
// before anything has been parsed.
struct Lookup {
    std::string what;
    std::function<const char*()> get;
    std::optional<std::string> want;  // nullopt: no name stored
};

// The label shows numbers in decimal, so a failure for 0x1234 reads "vendor 4660".
Lookup vendor(std::uint32_t v, std::optional<std::string> want) {
    return {"vendor " + std::to_string(v), [v] { return lookup_vendor_name(v); }, want};
}
Lookup product(std::uint32_t v, std::uint32_t p, std::optional<std::string> want) {
    return {"product " + std::to_string(v) + ":" + std::to_string(p),
            [v, p] { return lookup_product_name(v, p); }, want};
}
Lookup cls(std::uint8_t c, std::optional<std::string> want) {
    return {"class " + std::to_string(c), [c] { return lookup_class_name(c); }, want};
}
Lookup subclass(std::uint8_t c, std::uint8_t s, std::optional<std::string> want) {
    return {"subclass " + std::to_string(c) + "/" + std::to_string(s),
            [c, s] { return lookup_subclass_name(c, s); }, want};
}
Lookup protocol(std::uint8_t c, std::uint8_t s, std::uint8_t p, std::optional<std::string> want) {
    // The numbers are captured by value, as the parameters are gone by the time the test calls the
    // function.
    return {"protocol " + std::to_string(c) + "/" + std::to_string(s) + "/" + std::to_string(p),
            [c, s, p] { return lookup_protocol_name(c, s, p); }, want};
}

// One text to parse, with the exact messages and names it must produce. Tables that have no lookup
// here, such as the HID types, are observed through duplicate messages: "HID 121" is reported as a
// duplicate after "HID 21", which shows the number is cut to its low byte.
struct ParseCase {
    const char* name;
    std::string input;
    std::string expected_stderr;
    std::vector<Lookup> lookups;
};

// GoogleTest finds this overload by argument type and prints the short name in place of the
// object's raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

template <std::size_t N>
std::string bytes(const char (&text)[N]) {
    // N counts the closing NUL, hence the minus one. For "A\0B" N is 4 and the string gets 3
    // bytes, whereas construction from a plain pointer would stop after the A.
    return std::string(text, N - 1);
}

const std::string k505(505, 'x');
// Follows "5678  " in the second piece of the long line, where it must be parsed as a vendor of
// its own.
const std::string k183(183, 'T');

// Many rows pin how numbers are read. 123456789 does not fit in 32 bits and becomes ffffffff, so
// the later FFFFFFFF is a duplicate. Class 103 is cut to 03, while vendor 1046D stays distinct
// from 046D. "0xg" has no digit after its prefix, so it reads as 0 and the name starts at the x.
// Country codes are decimal, which makes 05 and 5 the same entry. A keyword that does not match
// may fall through to the vendor rule: "Cx  Name" becomes vendor 000c.
const ParseCase kParseCases[] = {
    {"crlf_parses_like_lf",
     "1234  Acme\r\n\t5678  Widget\r\nC 03  Hid\r\n\t01  Boot\r\n\t\t02  Mouse\r\n",
     "",
     {vendor(0x1234, "Acme"), product(0x1234, 0x5678, "Widget"), cls(3, "Hid"),
      subclass(3, 1, "Boot"), protocol(3, 1, 2, "Mouse")}},
    {"cut_at_first_cr_and_names_kept_exactly",
     "1234  Acme Inc.  \rtail\n5678\tTabbed name\t\n",
     "",
     {vendor(0x1234, "Acme Inc.  "), vendor(0x5678, "Tabbed name\t")}},
    {"comments_and_empty_lines_count",
     "# comment\n\n   \n\tzz\n",
     "Unknown line at line 3\nUnknown line at line 4\n",
     {}},
    {"long_line_read_in_two_pieces",
     "1234  " + k505 + "5678  " + k183 + "\n\t0001  P\nzz\n",
     "Unknown line at line 4\n",
     {vendor(0x1234, k505), vendor(0x5678, k183), product(0x5678, 1, "P"),
      product(0x1234, 1, std::nullopt)}},
    {"line_of_511_leaves_an_empty_piece",
     "1234  " + k505 + "\nzz\n",
     "Unknown line at line 3\n",
     {vendor(0x1234, k505)}},
    {"no_final_newline", "1234  Last", "", {vendor(0x1234, "Last")}},
    {"duplicate_vendor_keeps_first_and_switches_context",
     "1234  First\n\t0001  P1\n5678  Other\n1234  Second\n\t0002  P2\n\t0001  P1b\n",
     "Duplicate vendor spec at line 4 vendor 1234 Second\n"
     "Duplicate product spec at line 6 product 1234:0001 P1b\n",
     {vendor(0x1234, "First"), product(0x1234, 1, "P1"), product(0x1234, 2, "P2"),
      product(0x5678, 2, std::nullopt)}},
    {"tab_lines_after_class_are_subclasses",
     "1234  V\nC 03  Hid\n\t01  Boot\n\t\t02  Mouse\n",
     "",
     {subclass(3, 1, "Boot"), protocol(3, 1, 2, "Mouse"), product(0x1234, 1, std::nullopt)}},
    {"vendor_line_ends_class_context",
     "C 03  Hid\n1234  V\n\t01  P\n\t\t02  Iface\n",
     "Protocol spec without prior Class and Subclass spec at line 4\n",
     {product(0x1234, 1, "P"), subclass(3, 1, std::nullopt)}},
    {"duplicate_subclass_still_switches_subclass",
     "C 03  H\n\t01  Boot\n\t\t02  Mouse\n\t02  Other\n\t01  Boot2\n\t\t02  Mouse2\n\t\t03  New\n",
     "Duplicate subclass spec at line 5 class 03:01 Boot2\n"
     "Duplicate protocol spec at line 6 class 03:01:02 Mouse2\n",
     {subclass(3, 1, "Boot"), protocol(3, 1, 2, "Mouse"), protocol(3, 1, 3, "New"),
      protocol(3, 2, 3, std::nullopt)}},
    {"class_numbers_cut_to_bytes",
     "C 103  Cls\n\t201  Sub\n\t\t302  Proto\nC 03  Again\n",
     "Duplicate class spec at line 4 class 0003 Again\n",
     {cls(3, "Cls"), subclass(3, 1, "Sub"), protocol(3, 1, 2, "Proto")}},
    {"vendor_numbers_compared_whole",
     "1046D  Big\n\t1C077  Wide\n",
     "",
     {vendor(0x1046D, "Big"), vendor(0x046D, std::nullopt), product(0x1046D, 0x1C077, "Wide"),
      product(0x1046D, 0xC077, std::nullopt)}},
    {"numbers_saturate_at_32_bits",
     "123456789  Huge\nFFFFFFFF  Max\n",
     "Duplicate vendor spec at line 2 vendor ffffffff Max\n",
     {vendor(0xFFFFFFFF, "Huge")}},
    {"hex_prefix", "0x12  Pref\n0xg  Odd\n", "", {vendor(0x12, "Pref"), vendor(0, "xg  Odd")}},
    {"keyword_prefixes_fall_through",
     "Cx  Name\nC\t03  Tab\nHI\nHCCX 10  No\nHUTS 1  No\nLx\nR\n",
     "Duplicate vendor spec at line 2 vendor 000c 03  Tab\n"
     "Unknown line at line 3\nUnknown line at line 4\nUnknown line at line 5\n"
     "Unknown line at line 6\nUnknown line at line 7\n",
     {vendor(0xC, "x  Name"), cls(3, std::nullopt)}},
    {"audio_terminal_accepts_any_white_space",
     "AT\t0100  Undefined\nAT 0100  Again\nAT\v0100  Third\nATx 0100  Vendor\n",
     "Duplicate audio terminal type spec at line 2 terminal type 0100 Again\n"
     "Duplicate audio terminal type spec at line 3 terminal type 0100 Third\n",
     {vendor(0xA, "Tx 0100  Vendor")}},
    {"hid_needs_a_space",
     "HID\t21  Tab\nHID 21  Hid\nHID 121  Again\n",
     "Unknown line at line 1\n"
     "Duplicate HID type spec at line 3 terminal type 0121 Again\n",
     {}},
    {"country_code_is_decimal",
     "HCC 10  Ten\nHCC\t10  Again\nHCC 05  Five\nHCC 5  Five again\nHCC x1  Bad\n"
     "HCC a  Zero\nHCC 0  Zero again\n",
     "Duplicate HID country code at line 2 country 10 Again\n"
     "Duplicate HID country code at line 4 country 05 Five again\n"
     "Invalid HID country code at line 5\n"
     "Duplicate HID country code at line 7 country 00 Zero again\n",
     {}},
    {"video_terminal_skipped_silently", "VT 0000  Undefined\nVTx\n", "", {}},
    {"tab_line_without_context",
     "\t0001  Orphan\n\t\t01  Orphan\n",
     "Product/Subclass spec without prior Vendor/Class spec at line 1\n"
     "Protocol spec without prior Class and Subclass spec at line 2\n",
     {}},
    {"interface_lines_under_products_not_stored",
     "1234  V\n\t0001  P\n\t\t01  Iface\nC 03  Hid\n\t\t01  No subclass yet\n",
     "Protocol spec without prior Class and Subclass spec at line 3\n"
     "Protocol spec without prior Class and Subclass spec at line 5\n",
     {product(0x1234, 1, "P")}},
    {"double_tab_then_non_digit_is_unknown",
     "C 03  Hid\n\t01  Boot\n\t\tzz\n\t\t\t01  Deep\n",
     "Unknown line at line 3\nUnknown line at line 4\n",
     {}},
    {"keyword_lines_keep_context",
     "1234  V\nAT 0100  T\nHID 21  H\nR 04  Rep\nPHY 01  P\nBIAS 1  B\nHCC 01  C\nVT 01  V\n"
     "\t0001  Prod\n",
     "",
     {product(0x1234, 1, "Prod")}},
    {"invalid_lines_keep_context",
     "1234  V\nC zz\nC 03\n\t0001  Prod\n",
     "Invalid class spec at line 2\nInvalid class spec at line 3\n",
     {product(0x1234, 1, "Prod")}},
    {"hut_and_language_contexts",
     "HUT 01  Generic\n\t001  Pointer\n\t01  Pointer again\nHUT 01  Again\n"
     "L 0409  English\n\t01  US\nL 0809  UK\nL 0409  Again\n\t01  US again\n\t0001  Not a "
     "product\n",
     "Duplicate HUT Usage Spec at line 3\n"
     "Duplicate HUT type spec at line 4 terminal type 0001 Again\n"
     "Duplicate LANGID spec at line 7 language-id 0809 UK\n"
     "Duplicate LANGID spec at line 8 language-id 0409 Again\n"
     "Duplicate LANGID Usage Spec at line 9\n"
     "Duplicate LANGID Usage Spec at line 10\n",
     {product(0, 1, std::nullopt)}},
    {"every_invalid_message",
     "PHYSDES x\nPHY \nBIAS 1\nL zz\nC 03 \nAT 01\nHCC x\n1234  \n\t0001\n\t\t01\nHID 1\n"
     "HUT 1\nR 1\n",
     "Invalid Physdes type at line 1\nInvalid PHY type at line 2\nInvalid BIAS type at line 3\n"
     "Invalid LANGID spec at line 4\nInvalid class spec at line 5\n"
     "Invalid audio terminal type at line 6\nInvalid HID country code at line 7\n"
     "Invalid vendor spec at line 8\nInvalid product/subclass spec at line 9\n"
     "Invalid protocol spec at line 10\nInvalid HID type at line 11\n"
     "Invalid HUT type at line 12\nInvalid Report type at line 13\n",
     {}},
    {"keyword_duplicates_and_shared_physical_table",
     "PHYSDES 2  a\nPHYSDES 2  b\nPHY 102  c\nPHY 3  d\nPHYSDES 3  e\nBIAS 1  f\nBIAS 0x101  g\n"
     "R 04  h\nR 104  i\n",
     "Duplicate Physdes  type spec at line 2 terminal type 0002 b\n"
     "Duplicate PHY type spec at line 3 terminal type 0102 c\n"
     "Duplicate Physdes  type spec at line 5 terminal type 0003 e\n"
     "Duplicate BIAS  type spec at line 7 terminal type 0101 g\n"
     "Duplicate Report type spec at line 9 terminal type 0104 i\n",
     {}},
    {"nul_byte_ends_the_line_text",
     bytes("1234\0  junk\n\t0001  P\n5678  A\0B\n"),
     "Invalid vendor spec at line 1\n"
     "Product/Subclass spec without prior Vendor/Class spec at line 2\n",
     {vendor(0x1234, std::nullopt), vendor(0x5678, "A")}},
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, MessagesAndNames) {
    const ParseCase& c = GetParam();
    // A mismatch does not end the test, so the lookups still run and show what was stored.
    EXPECT_EQ(parse_text(c.input), c.expected_stderr);
    for (const Lookup& l : c.lookups) {
        const char* got = l.get();
        if (l.want) {
            // Has to stop the test, since building a std::string from a null pointer is undefined.
            // The release at the end is then skipped, but the next parse_text begins with one.
            ASSERT_NE(got, nullptr) << l.what;
            EXPECT_EQ(std::string(got), *l.want) << l.what;
        } else {
            EXPECT_EQ(got, nullptr) << l.what << " = " << (got ? got : "");
        }
    }
    release_usb_ids();
}

// The row's name becomes part of the test's name, so names must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, ParseTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IdHash, WorkedValues) {
    // Pairs of key and bucket, with buckets from 0 to 15. The result is not simply the low four
    // bits: those would give 0 for 0x10 and 13 for 0x046D, where 2 and 3 are expected.
    const std::pair<std::uint32_t, unsigned> cases[] = {
        {0x0, 0},     {0xF, 15},    {0x10, 2},    {0x046D, 3},
        {0x8086, 12}, {0xFFFF, 15}, {0x0301, 13}, {0xFFFFFFFF, 3},
    };
    for (const auto& [key, bucket] : cases) EXPECT_EQ(id_hash(key), bucket) << std::hex << key;
}

// Passes if the parser returns at all; the messages are discarded and no name is checked.
TEST(Binary, JunkNeverCrashes) {
    std::string junk;
    std::uint32_t x = 12345;
    for (int i = 0; i < 20000; ++i) {
        // A fixed start value and unsigned wraparound give the same junk on every run, so a crash
        // can be repeated.
        x = x * 1103515245u + 12345u;
        const char alphabet[] = "\0\t\r\n 0x1fFCLHATUVRSYPDIBZ#\xff";
        // Uses the upper bits because the low bits of such a generator repeat after short periods.
        // The minus one drops the closing NUL of the array but keeps the NUL at its front as a
        // possible choice.
        junk.push_back(alphabet[(x >> 16) % (sizeof alphabet - 1)]);
    }
    parse_text(junk);
    // A single number far longer than one read and far beyond 32 bits, with no newline at the end.
    parse_text(std::string(5000, '1'));
    // So many tabs span several reads before any digit appears.
    parse_text(std::string(3000, '\t') + "1 x\n");
    release_usb_ids();
}

// A file that cannot be opened is no error for the caller: nothing is printed, lookups return
// null, and descriptions fall back to their "unknown" texts with the numbers in lower-case hex.
TEST(Load, MissingFileReportsNothing) {
    release_usb_ids();
    EXPECT_EQ(capture_stderr([] { load_usb_ids("/nonexistent/dir/usb.ids"); }), "");
    EXPECT_EQ(lookup_vendor_name(0x046D), nullptr);
    char buf[100];
    describe_product(buf, sizeof buf, 0x046D, 0xC077);
    EXPECT_STREQ(buf, "unknown vendor : unknown product (046d:c077)");
}

// Loads, releases and loads again, which shows that a release empties the tables and leaves them
// fit for another load.
TEST(Load, FixtureFileThenReleaseThenReload) {
    const std::string path = std::string(TALV_NAMES_FIXTURES) + "/small.ids";
    release_usb_ids();
    EXPECT_EQ(capture_stderr([&] { load_usb_ids(path); }), "");
    ASSERT_NE(lookup_vendor_name(0x1234), nullptr);
    // EXPECT_STREQ accepts a null pointer and reports it as a difference, so a missing name fails
    // here without a crash.
    EXPECT_STREQ(lookup_product_name(0x1234, 0x0001), "Gadget");
    EXPECT_STREQ(lookup_protocol_name(0x03, 0x01, 0x02), "Mouse");
    release_usb_ids();
    // After the release, one lookup of each kind is made, so a table that was left filled is
    // noticed.
    EXPECT_EQ(lookup_vendor_name(0x1234), nullptr);
    EXPECT_EQ(lookup_product_name(0x1234, 0x0001), nullptr);
    EXPECT_EQ(lookup_class_name(0x03), nullptr);
    EXPECT_EQ(lookup_subclass_name(0x03, 0x01), nullptr);
    EXPECT_EQ(lookup_protocol_name(0x03, 0x01, 0x02), nullptr);
    load_usb_ids(path);
    EXPECT_STREQ(lookup_product_name(0x1234, 0x0001), "Gadget");
    release_usb_ids();
}

TEST(Load, RealFile) {
    const std::string path = talv_test::real_usb_ids_path();
    // The system's file may be absent on a build machine, which counts as a skip and not as a
    // failure.
    if (access(path.c_str(), R_OK) != 0) GTEST_SKIP() << "no usb.ids at " << path;
    release_usb_ids();
    const std::string err = capture_stderr([&] { load_usb_ids(path); });
    // Only unknown lines count as a failure; other messages, such as duplicates in the installed
    // file, are tolerated.
    EXPECT_EQ(err.find("Unknown line"), std::string::npos) << err;
    EXPECT_STREQ(lookup_vendor_name(0x046D), "Logitech, Inc.");
    EXPECT_STREQ(lookup_vendor_name(0x8086), "Intel Corp.");
    EXPECT_STREQ(lookup_product_name(0x046D, 0xC077), "Mouse");
    EXPECT_STREQ(lookup_product_name(0x046D, 0xC52B), "Unifying Receiver");
    EXPECT_STREQ(lookup_class_name(0x09), "Hub");
    EXPECT_STREQ(lookup_class_name(0xE0), "Wireless");
    EXPECT_STREQ(lookup_subclass_name(0x03, 0x01), "Boot Interface Subclass");
    EXPECT_STREQ(lookup_subclass_name(0xFF, 0xFF), "Vendor Specific Subclass");
    EXPECT_STREQ(lookup_protocol_name(0x03, 0x01, 0x02), "Mouse");
    EXPECT_STREQ(lookup_protocol_name(0xE0, 0x01, 0x01), "Bluetooth");
    // The same two numbers in swapped order must find nothing, so the lookup may not confuse
    // vendor with product.
    EXPECT_EQ(lookup_product_name(0xC077, 0x046D), nullptr);
    char buf[100];
    describe_class(buf, sizeof buf, 0x03, 0x01, 0x02);
    EXPECT_STREQ(buf, "Human Interface Device / Boot Interface Subclass / Mouse (03/01/02)");
    release_usb_ids();
}

// One call of a describe function. The size is what the function is told, including room for the
// closing NUL, so at most size - 1 characters can be expected.
struct DescribeCase {
    const char* name;
    std::function<void(char*, std::size_t)> describe;
    std::size_t size;
    const char* expected;
};

void PrintTo(const DescribeCase& c, std::ostream* os) {
    *os << c.name;
}

// Longer than the 100-byte buffer by itself, so the cut falls inside the vendor name.
const std::string kLongName(120, 'v');

class DescribeTest : public ::testing::TestWithParam<DescribeCase> {
  protected:
    void SetUp() override {
        // Demands a parse without messages, since a refused line would make later descriptions
        // fail for a misleading reason. Class 00 gets names at all three levels on purpose: the
        // interface-level row expects its fixed text even though "Device" is stored.
        ASSERT_EQ(parse_text("1234  Acme\n\t0001  Gadget\n9999  " + kLongName +
                             "\n\t0002  P\nC 03  Hid\n\t01  Boot\n"
                             "\t\t02  Mouse\nC 00  Device\n\t00  Zero\n\t\t00  Zero\n"),
                  "");
    }
    // GoogleTest calls this even when SetUp failed, so a partly filled database does not reach the
    // next test.
    void TearDown() override { release_usb_ids(); }
};

TEST_P(DescribeTest, Text) {
    const DescribeCase& c = GetParam();
    // Eight spare bytes follow the permitted size, so a small overrun stays inside the vector and
    // can be seen as a changed '#'.
    std::vector<char> buf(c.size + 8, '#');
    c.describe(buf.data(), c.size);
    EXPECT_STREQ(buf.data(), c.expected);
    // The first byte past the size must be untouched; a closing NUL written one place too far
    // would land exactly here.
    EXPECT_EQ(buf[c.size], '#') << "wrote past the given size";
}

const std::string kLongProduct = kLongName + " : P (9999:0002)";
// 99 characters plus the closing NUL fill the 100 bytes. Here that is 99 times the letter v, with
// nothing left of the product or the numbers.
const std::string kLongCut = kLongProduct.substr(0, 99);

// The table keeps a pointer into kLongCut, so that string must be defined above it and live as
// long as the table. The small sizes show the cut: 5 bytes hold "Acme" and its NUL, and 20 bytes
// hold the 19 characters of "unknown class / unk".
const DescribeCase kDescribeCases[] = {
    {"product_known", [](char* b, std::size_t n) { describe_product(b, n, 0x1234, 1); }, 100,
     "Acme : Gadget (1234:0001)"},
    {"product_unknown", [](char* b, std::size_t n) { describe_product(b, n, 0x1234, 0xC077); }, 100,
     "Acme : unknown product (1234:c077)"},
    {"vendor_unknown", [](char* b, std::size_t n) { describe_product(b, n, 0xABCD, 1); }, 100,
     "unknown vendor : unknown product (abcd:0001)"},
    {"product_cut_at_100", [](char* b, std::size_t n) { describe_product(b, n, 0x9999, 2); }, 100,
     kLongCut.c_str()},
    {"product_cut_small", [](char* b, std::size_t n) { describe_product(b, n, 0x1234, 1); }, 5,
     "Acme"},
    {"class_named", [](char* b, std::size_t n) { describe_class(b, n, 3, 1, 2); }, 100,
     "Hid / Boot / Mouse (03/01/02)"},
    {"class_interface_level", [](char* b, std::size_t n) { describe_class(b, n, 0, 0, 0); }, 100,
     "(Defined at Interface level) (00/00/00)"},
    {"class_unknown", [](char* b, std::size_t n) { describe_class(b, n, 0xFF, 0, 0); }, 100,
     "unknown class / unknown subclass / unknown protocol (ff/00/00)"},
    {"class_partly_known", [](char* b, std::size_t n) { describe_class(b, n, 3, 1, 9); }, 100,
     "Hid / Boot / unknown protocol (03/01/09)"},
    {"class_cut", [](char* b, std::size_t n) { describe_class(b, n, 0xFF, 0, 0); }, 20,
     "unknown class / unk"},
};

INSTANTIATE_TEST_SUITE_P(Texts, DescribeTest, ::testing::ValuesIn(kDescribeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
