/*
 * Parses a USB ID list into in-memory tables and answers name lookups and one-line descriptions
 * from them. Loading passes the text line by line to a Parser, which works out the kind of line,
 * remembers the section it is in and adds number-to-name pairs to one process-wide database. The
 * numbers are packed into 64-bit keys, and the name texts are copied into an arena shared by the
 * tables. Lookups hand out pointers into that arena, so they stay good until the database is
 * released. Nothing here takes a lock: loading and releasing must not overlap with lookups on
 * other threads.
 */
#include "names/usb_ids.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

namespace {

// Name texts live in large chunks so that loading the whole file takes a handful of
// allocations, and a stored name never moves while the database is loaded.
class NameArena {
  public:
    NameArena() = default;
    // The arena owns its chunks through a raw pointer, so a copy would delete them a second time.
    NameArena(const NameArena&) = delete;
    NameArena& operator=(const NameArena&) = delete;
    ~NameArena() { clear(); }

    // Copies `len` bytes of `text` plus a terminator; nullptr when memory runs out.
    const char* store(const char* text, std::size_t len) noexcept {
        const std::size_t need = len + 1;
        // used never exceeds capacity, so the subtraction cannot wrap. When the text does not fit,
        // the rest of the current chunk is left unused.
        if (head_ == nullptr || head_->capacity - head_->used < need) {
            // A text larger than the standard chunk gets a chunk of exactly its own size.
            if (!add_chunk(need > kChunkBytes ? need : kChunkBytes)) return nullptr;
        }
        char* dst = head_->text.get() + head_->used;
        std::memcpy(dst, text, len);
        dst[len] = '\0';
        head_->used += need;
        return dst;
    }

    // Frees the chunks and leaves the arena empty but usable. Every pointer store() returned is
    // dangling afterwards.
    void clear() noexcept {
        while (head_ != nullptr) {
            Chunk* next = head_->next;
            delete head_;
            head_ = next;
        }
    }

  private:
    static constexpr std::size_t kChunkBytes = 64 * 1024;

    // Chunks form a list with the newest first; store() fills only the head.
    struct Chunk {
        Chunk* next = nullptr;
        std::unique_ptr<char[]> text;
        std::size_t capacity = 0;
        std::size_t used = 0;
    };

    bool add_chunk(std::size_t capacity) noexcept {
        auto* chunk = new (std::nothrow) Chunk;
        if (chunk == nullptr) return false;
        chunk->text.reset(new (std::nothrow) char[capacity]);
        if (!chunk->text) {
            delete chunk;
            return false;
        }
        chunk->capacity = capacity;
        // Linked in only after both allocations succeeded, so a failure leaves the list as it was.
        chunk->next = head_;
        head_ = chunk;
        return true;
    }

    Chunk* head_ = nullptr;
};

// Open-addressing map from a table's full key to its name. A lookup is one multiply
// and, at a load of at most one half, a probe or two.
class NameTable {
  public:
    // The slot array does not exist before the first add, and probe() must not run without it. For
    // an absent key probe() returns a free slot, whose null name becomes the answer.
    const char* find(std::uint64_t key) const noexcept {
        return slots_ ? probe(key)->name : nullptr;
    }

    // False when the key is already present (the first name wins) or memory runs out;
    // either way nothing is stored.
    bool add(std::uint64_t key, const char* text, NameArena& arena) noexcept {
        // Growing comes before probing: it moves the slots, which would leave a slot pointer found
        // earlier dangling.
        if (!reserve_one_more()) return false;
        Slot* slot = probe(key);
        if (slot->name != nullptr) return false;
        // The text is copied only once the key is known to be new, so duplicates take no arena
        // space.
        const char* name = arena.store(text, std::strlen(text));
        if (name == nullptr) return false;
        *slot = Slot{key, name};
        ++count_;
        return true;
    }

    // Forgets the entries but not their texts, which belong to the arena. The initial values are
    // restored so that the next add allocates afresh.
    void clear() noexcept {
        slots_.reset();
        mask_ = 0;
        shift_ = 64;
        count_ = 0;
    }

  private:
    struct Slot {
        std::uint64_t key;
        const char* name;  // nullptr marks a free slot
    };

    // Multiplicative hashing: the top bits of the product pick the slot. With 16 slots the shift
    // is 60, so key 1 lands in slot 9 and key 2 in slot 3. A shift of 64 would be undefined, hence
    // the need for slots to exist first.
    std::size_t slot_of(std::uint64_t key) const noexcept {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    // The slot holding `key`, or the free slot where it belongs.
    Slot* probe(std::uint64_t key) const noexcept {
        // Linear probing, wrapping round through the mask. The loop ends because at least half of
        // the slots are free, and since single entries are never removed, a free slot proves that
        // the key is absent.
        std::size_t i = slot_of(key);
        while (slots_[i].name != nullptr && slots_[i].key != key) i = (i + 1) & mask_;
        return &slots_[i];
    }

    // Keeps the table at most half full after one more entry. With 16 slots the eighth entry still
    // fits (8 * 2 = 16), while the ninth (18) doubles the table to 32.
    bool reserve_one_more() noexcept {
        const std::size_t capacity = slots_ ? mask_ + 1 : 0;
        if ((count_ + 1) * 2 <= capacity) return true;
        const std::size_t grown = capacity == 0 ? 16 : capacity * 2;
        // The trailing parentheses zero the slots, which is what marks them free.
        std::unique_ptr<Slot[]> fresh(new (std::nothrow) Slot[grown]());
        // Nothing has been changed yet, so the old table goes on working when memory runs out.
        if (!fresh) return false;
        std::unique_ptr<Slot[]> old = std::move(slots_);
        slots_ = std::move(fresh);
        mask_ = grown - 1;
        // For 16 slots this is 64 - 4 = 60. Mask, shift and slots must all describe the new array
        // before probe() is used below.
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(grown));
        for (std::size_t i = 0; i < capacity; ++i) {
            // Entries get new positions because the shift has changed. Keys are unique, so probe()
            // ends at a free slot here, and the stored name pointers stay valid since the texts do
            // not move.
            if (old[i].name != nullptr) *probe(old[i].key) = old[i];
        }
        return true;
    }

    std::unique_ptr<Slot[]> slots_;  // capacity is a power of two, at least 16
    std::size_t mask_ = 0;
    unsigned shift_ = 64;  // 64 - log2(capacity); used only while slots_ exist
    std::size_t count_ = 0;
};

// The values index the tables of UsbNameDb, so kTableCount must stay last.
enum Table {
    kVendor,
    kProduct,
    kClass,
    kSubclass,
    kProtocol,
    kAudioTerminal,
    kHidType,
    kReportItem,
    kHutPage,
    kHutUsage,
    kBias,
    kPhysdes,
    kLanguage,
    kCountryCode,
    kTableCount
};

// The one database of the process: filled while loading, read-only until released.
struct UsbNameDb {
    // Shared by the tables below; emptying it invalidates the names held in every one of them.
    NameArena arena;
    NameTable tables[kTableCount];

    bool add(Table table, std::uint64_t key, const char* name) noexcept {
        return tables[table].add(key, name, arena);
    }
    const char* find(Table table, std::uint64_t key) const noexcept {
        return tables[table].find(key);
    }
};

// Constant-initialised, so lookups from other static initialisers find it empty.
constinit UsbNameDb db;

// Vendor in the upper 32 bits, product in the lower: 0x1234 and 0x0001 give 0x0000123400000001.
// Both keep their full width, so two different pairs cannot share a key.
std::uint64_t product_key(std::uint32_t vendor, std::uint32_t product) {
    return (std::uint64_t{vendor} << 32) | product;
}
// One byte for each part: class 0x08 with subclass 0x06 gives 0x0806.
std::uint64_t subclass_key(std::uint8_t cls, std::uint8_t subclass) {
    return (std::uint64_t{cls} << 8) | subclass;
}
// Three bytes, class highest: 0x03, 0x01, 0x02 give 0x030102.
std::uint64_t protocol_key(std::uint8_t cls, std::uint8_t subclass, std::uint8_t protocol) {
    return (std::uint64_t{cls} << 16) | (std::uint64_t{subclass} << 8) | protocol;
}

// ---- line reading -------------------------------------------------------------------

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Returns -1 for anything that is not a digit of the base, including 'a' in base 10 and the
// terminating zero, so digit scans stop at the end of the string.
int digit_value(char c, unsigned base) {
    int v = -1;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

bool is_hex(char c) {
    return digit_value(c, 16) >= 0;
}

// The terminator does not count as space, so this stops at the end of the line at the latest.
const char* skip_space(const char* p) {
    while (is_space(*p)) ++p;
    return p;
}

struct Number {
    std::uint32_t value;
    const char* end;
};

// Longest run of digits; values past 32 bits stick at 0xFFFFFFFF.
Number read_number(const char* p, unsigned base) {
    // A 0x prefix is skipped only when a hexadecimal digit follows; otherwise the number is the
    // lone 0 and ends at the x. The tests run left to right, so nothing past the terminator is
    // read.
    if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && is_hex(p[2])) p += 2;
    std::uint64_t value = 0;
    for (int d; (d = digit_value(*p, base)) >= 0; ++p) {
        // The value is capped after each digit, so the 64-bit product cannot overflow however long
        // the run of digits is.
        value = value * base + static_cast<unsigned>(d);
        if (value > 0xFFFFFFFFu) value = 0xFFFFFFFFu;
    }
    return Number{static_cast<std::uint32_t>(value), p};
}

// A number followed by a name; nullopt when no name follows the number.
struct Entry {
    std::uint32_t number;
    const char* name;
};

// Splits "1234  Example" into 0x1234 and "Example". No space is required between the two, and
// without any digit the number is 0, so callers check the first digit beforehand. The name points
// into the caller's line and must be copied to outlive it.
std::optional<Entry> read_entry(const char* p, unsigned base) {
    const Number n = read_number(p, base);
    const char* name = skip_space(n.end);
    if (*name == '\0') return std::nullopt;
    return Entry{n.value, name};
}

// strncmp stops at the terminator of a line shorter than the word, so short lines simply do not
// match.
bool starts_with(const char* line, const char* word) {
    return std::strncmp(line, word, std::strlen(word)) == 0;
}

// ---- line kinds ---------------------------------------------------------------------

enum class LineKind {
    physdes,
    phy,
    bias,
    language,
    cls,
    audio_terminal,
    country_code,
    vendor,
    tab,
    tab_unknown,
    double_tab,
    hid,
    hut,
    report,
    video_terminal,
    unknown
};

// Expects s[0] to be a tab. The third character is read only when the second is also a tab, which
// keeps the reads inside a short line.
LineKind classify_tab_line(const char* s) {
    if (is_hex(s[1])) return LineKind::tab;
    if (s[1] != '\t') return LineKind::tab_unknown;
    if (is_hex(s[2])) return LineKind::double_tab;
    return LineKind::unknown;
}

// The order of the tests matters: keywords that begin with hexadecimal letters
// ("C ", "BIAS ") must be seen before the vendor test. Keywords all begin with a
// capital letter, so tab lines and lines starting with a decimal digit, which make up
// most of the file, need none of the keyword comparisons.
LineKind classify(const char* s) {
    if (s[0] == '\t') return classify_tab_line(s);
    // A decimal digit in the first column can only be a vendor number, as no keyword starts with
    // one.
    if (s[0] >= '0' && s[0] <= '9') return LineKind::vendor;
    if (starts_with(s, "PHYSDES ")) return LineKind::physdes;
    if (starts_with(s, "PHY ")) return LineKind::phy;
    if (starts_with(s, "BIAS ")) return LineKind::bias;
    if (starts_with(s, "L ")) return LineKind::language;
    if (starts_with(s, "C ")) return LineKind::cls;
    // This too must precede the vendor test, since 'A' is a hexadecimal digit.
    if (s[0] == 'A' && s[1] == 'T' && is_space(s[2])) return LineKind::audio_terminal;
    if (starts_with(s, "HCC") && is_space(s[3])) return LineKind::country_code;
    // Whatever is left that starts with a hexadecimal letter is taken as a vendor number.
    if (is_hex(s[0])) return LineKind::vendor;
    if (starts_with(s, "HID ")) return LineKind::hid;
    if (starts_with(s, "HUT ")) return LineKind::hut;
    if (starts_with(s, "R ")) return LineKind::report;
    if (s[0] == 'V' && s[1] == 'T') return LineKind::video_terminal;
    return LineKind::unknown;
}

// Which section a keyword line opens for the tab lines below it; none leaves the current section
// open.
enum class ContextChange { none, language, cls, hut_page };

// How one kind of keyword line is read and stored, so that keyword_line() can serve them all
// without a case for each.
struct KeywordRule {
    // Offset at which the search for the number begins; spaces from there on are skipped. It must
    // not exceed the length of the prefix that classify() matched, or short lines would be read
    // past their end.
    std::size_t start;
    unsigned base;
    Table table;
    // Store under the low byte of the number only.
    bool low_byte;
    ContextChange change;
    // Takes one argument, the line number.
    const char* invalid;
    // Takes the line number, the number read and the name, in that order; a new rule's format must
    // match.
    const char* duplicate;
};

struct KeywordLine {
    LineKind kind;
    KeywordRule rule;
};

// PHYSDES and PHY lines fill the same table, so a number used by both counts as a duplicate. Kinds
// that have no rule here are handled in the switch of Parser::parse_line.
constexpr KeywordLine kKeywordLines[] = {
    {LineKind::physdes,
     {8, 16, kPhysdes, true, ContextChange::none, "Invalid Physdes type at line %u\n",
      "Duplicate Physdes  type spec at line %u terminal type %04x %s\n"}},
    {LineKind::phy,
     {4, 16, kPhysdes, true, ContextChange::none, "Invalid PHY type at line %u\n",
      "Duplicate PHY type spec at line %u terminal type %04x %s\n"}},
    {LineKind::bias,
     {5, 16, kBias, true, ContextChange::none, "Invalid BIAS type at line %u\n",
      "Duplicate BIAS  type spec at line %u terminal type %04x %s\n"}},
    {LineKind::language,
     {2, 16, kLanguage, false, ContextChange::language, "Invalid LANGID spec at line %u\n",
      "Duplicate LANGID spec at line %u language-id %04x %s\n"}},
    {LineKind::cls,
     {2, 16, kClass, true, ContextChange::cls, "Invalid class spec at line %u\n",
      "Duplicate class spec at line %u class %04x %s\n"}},
    {LineKind::audio_terminal,
     {3, 16, kAudioTerminal, false, ContextChange::none, "Invalid audio terminal type at line %u\n",
      "Duplicate audio terminal type spec at line %u terminal type %04x %s\n"}},
    // The number must start with a hexadecimal digit, yet it is read in decimal.
    {LineKind::country_code,
     {3, 10, kCountryCode, false, ContextChange::none, "Invalid HID country code at line %u\n",
      "Duplicate HID country code at line %u country %02u %s\n"}},
    {LineKind::hid,
     {4, 16, kHidType, true, ContextChange::none, "Invalid HID type at line %u\n",
      "Duplicate HID type spec at line %u terminal type %04x %s\n"}},
    {LineKind::hut,
     {4, 16, kHutPage, false, ContextChange::hut_page, "Invalid HUT type at line %u\n",
      "Duplicate HUT type spec at line %u terminal type %04x %s\n"}},
    {LineKind::report,
     {2, 16, kReportItem, true, ContextChange::none, "Invalid Report type at line %u\n",
      "Duplicate Report type spec at line %u terminal type %04x %s\n"}},
};

// Returns nullptr for kinds that are not driven by the rule table, such as vendor and tab lines.
const KeywordRule* keyword_rule(LineKind kind) {
    for (const KeywordLine& line : kKeywordLines) {
        if (line.kind == kind) return &line.rule;
    }
    return nullptr;
}

// ---- the parser ---------------------------------------------------------------------

// What the tab lines below a section line belong to. Only one of vendor, class, HUT
// page and language is ever set; subclass goes with class.
struct Context {
    // Section numbers are kept as read, at full width; they are narrowed only where a key is
    // built.
    std::optional<std::uint32_t> vendor;
    std::optional<std::uint32_t> cls;
    // Set by a single-tab line under a class, and needed by the double-tab lines below it.
    std::optional<std::uint32_t> subclass;
    std::optional<std::uint32_t> hut_page;
    std::optional<std::uint32_t> language;
};

class Parser {
  public:
    // Handles one line whose line ending has been removed. The number is stored first because the
    // error reports below print it.
    void parse_line(const char* line, unsigned line_no) {
        line_no_ = line_no;
        const LineKind kind = classify(line);
        if (const KeywordRule* rule = keyword_rule(kind)) {
            keyword_line(line, *rule);
            return;
        }
        switch (kind) {
            case LineKind::vendor:
                vendor_line(line);
                break;
            case LineKind::tab:
                tab_line(line);
                break;
            case LineKind::double_tab:
                double_tab_line(line);
                break;
            // Recognised so that it raises no message, but nothing is stored and the current
            // section stays open.
            case LineKind::video_terminal:
                break;
            // Reached by the unknown kinds, tab_unknown among them.
            default:
                report("Unknown line at line %u\n");
                break;
        }
    }

  private:
    // A section line forgets every other section.
    void restart_context(std::optional<std::uint32_t> Context::*section, std::uint32_t number) {
        // Clearing first keeps at most one section set, which the chain of tests in tab_line()
        // relies on.
        ctx_ = Context{};
        ctx_.*section = number;
    }

    // The format must hold exactly one %u, for the line number.
    void report(const char* format) { std::fprintf(stderr, format, line_no_); }

    void keyword_line(const char* line, const KeywordRule& rule) {
        const char* p = skip_space(line + rule.start);
        // Stays empty both when the number is missing and when no name follows it; either way the
        // line is reported as invalid and the current section stays open.
        std::optional<Entry> entry;
        if (is_hex(*p)) entry = read_entry(p, rule.base);
        if (!entry) {
            report(rule.invalid);
            return;
        }
        // With low_byte, 0x1ff is stored under 0xff; the message and the section below still use
        // the full number.
        const std::uint32_t stored = rule.low_byte ? entry->number & 0xFFu : entry->number;
        if (!db.add(rule.table, stored, entry->name)) {
            std::fprintf(stderr, rule.duplicate, line_no_, entry->number, entry->name);
        }
        // The section opens even if the entry was refused as a duplicate, so the tab lines that
        // follow are filed under this number and not under the previous section.
        switch (rule.change) {
            case ContextChange::none:
                break;
            case ContextChange::language:
                restart_context(&Context::language, entry->number);
                break;
            case ContextChange::cls:
                restart_context(&Context::cls, entry->number);
                break;
            case ContextChange::hut_page:
                restart_context(&Context::hut_page, entry->number);
                break;
        }
    }

    void vendor_line(const char* line) {
        const std::optional<Entry> entry = read_entry(line, 16);
        if (!entry) {
            report("Invalid vendor spec at line %u\n");
            return;
        }
        if (!db.add(kVendor, entry->number, entry->name)) {
            std::fprintf(stderr, "Duplicate vendor spec at line %u vendor %04x %s\n", line_no_,
                         entry->number, entry->name);
        }
        // Done for a repeated vendor too, so its products are still added to that vendor.
        restart_context(&Context::vendor, entry->number);
    }

    // The same line form means a product, subclass, usage or language variant, depending on the
    // open section. classify() has already made sure that a hexadecimal digit follows the tab.
    void tab_line(const char* line) {
        const std::optional<Entry> entry = read_entry(line + 1, 16);
        if (!entry) {
            report("Invalid product/subclass spec at line %u\n");
            return;
        }
        const std::uint32_t number = entry->number;
        const char* name = entry->name;
        if (ctx_.vendor) {
            if (!db.add(kProduct, product_key(*ctx_.vendor, number), name)) {
                std::fprintf(stderr, "Duplicate product spec at line %u product %04x:%04x %s\n",
                             line_no_, *ctx_.vendor, number, name);
            }
        } else if (ctx_.cls) {
            // Class and subclass are cut to a byte, matching the 8-bit arguments of the lookup
            // functions.
            const auto cls = static_cast<std::uint8_t>(*ctx_.cls);
            if (!db.add(kSubclass, subclass_key(cls, static_cast<std::uint8_t>(number)), name)) {
                std::fprintf(stderr, "Duplicate subclass spec at line %u class %02x:%02x %s\n",
                             line_no_, *ctx_.cls, number, name);
            }
            // Remembered even after a duplicate, so the protocol lines below still find their
            // subclass.
            ctx_.subclass = number;
        } else if (ctx_.hut_page) {
            // Page in the upper 16 bits, usage in the lower: page 0x01 with usage 0x30 gives
            // 0x00010030.
            if (!db.add(kHutUsage, (*ctx_.hut_page << 16) + number, name)) {
                report("Duplicate HUT Usage Spec at line %u\n");
            }
        } else if (ctx_.language) {
            // Follows the Windows language identifier layout, with the primary language in the low
            // 10 bits: 0x01 under language 0x09 gives 0x0400 + 0x09 = 0x0409. The result goes into
            // the same table as the primary languages themselves.
            if (!db.add(kLanguage, (number << 10) + *ctx_.language, name)) {
                report("Duplicate LANGID Usage Spec at line %u\n");
            }
        } else {
            report("Product/Subclass spec without prior Vendor/Class spec at line %u\n");
        }
    }

    void double_tab_line(const char* line) {
        const std::optional<Entry> entry = read_entry(line + 2, 16);
        if (!entry) {
            report("Invalid protocol spec at line %u\n");
            return;
        }
        // A new class line clears the subclass, so a protocol cannot attach to a subclass of the
        // class before it.
        if (!ctx_.cls || !ctx_.subclass) {
            report("Protocol spec without prior Class and Subclass spec at line %u\n");
            return;
        }
        const std::uint64_t key = protocol_key(static_cast<std::uint8_t>(*ctx_.cls),
                                               static_cast<std::uint8_t>(*ctx_.subclass),
                                               static_cast<std::uint8_t>(entry->number));
        if (!db.add(kProtocol, key, entry->name)) {
            std::fprintf(stderr, "Duplicate protocol spec at line %u class %02x:%02x:%02x %s\n",
                         line_no_, *ctx_.cls, *ctx_.subclass, entry->number, entry->name);
        }
    }

    Context ctx_;
    unsigned line_no_ = 0;
};

}  // namespace

// ---- interface ----------------------------------------------------------------------

unsigned id_hash(std::uint32_t key) {
    // Folds the key into 4 bits: each set bit from 31 down to 4 flips the bit three places below
    // it. Going from high to low lets a flipped bit be folded again: 0x80 becomes 0x90, then 0x92,
    // and the result is 2.
    std::uint32_t m1 = 0x80000000u;
    std::uint32_t m2 = 0x10000000u;
    do {
        if (key & m1) key ^= m2;
        m1 >>= 1;
        m2 >>= 1;
    } while (m1 >= 0x10u);
    return key & 0xFu;
}

void parse_usb_ids(std::FILE* stream) {
    // Lines longer than the buffer arrive in pieces; each piece counts and is parsed
    // as a line of its own.
    char buf[512];
    // The parser is made anew for each call, so a section left open by one stream does not carry
    // over to the next.
    unsigned line_no = 0;
    Parser parser;
    while (std::fgets(buf, sizeof buf, stream) != nullptr) {
        // Counted before comments and blank lines are skipped, so that messages give the position
        // in the file.
        ++line_no;
        // Without a line ending, as on a last line or a piece of a long one, strcspn gives the
        // length and the terminator is just written over itself.
        buf[std::strcspn(buf, "\r\n")] = '\0';
        if (buf[0] == '#' || buf[0] == '\0') continue;
        parser.parse_line(buf, line_no);
    }
}

// A file that cannot be opened leaves the database unchanged, without a message. Loading adds to
// what is already there, and for a repeated key the earlier name stays.
void load_usb_ids(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return;
    parse_usb_ids(f);
    std::fclose(f);
}

// Drops the tables before the texts, so no slot is left pointing at freed memory. Names returned
// by earlier lookups must no longer be used; the database can be loaded again afterwards.
void release_usb_ids() {
    for (NameTable& table : db.tables) table.clear();
    db.arena.clear();
}

// Like the other lookups, returns nullptr for an unknown number, so callers must check before
// printing.
const char* lookup_vendor_name(std::uint32_t vendor) {
    return db.find(kVendor, vendor);
}

const char* lookup_product_name(std::uint32_t vendor, std::uint32_t product) {
    return db.find(kProduct, product_key(vendor, product));
}

const char* lookup_class_name(std::uint8_t cls) {
    return db.find(kClass, cls);
}

const char* lookup_subclass_name(std::uint8_t cls, std::uint8_t subclass) {
    return db.find(kSubclass, subclass_key(cls, subclass));
}

const char* lookup_protocol_name(std::uint8_t cls, std::uint8_t subclass, std::uint8_t protocol) {
    return db.find(kProtocol, protocol_key(cls, subclass, protocol));
}

// Writes for example "unknown vendor : unknown product (1234:0001)" when neither name is known.
// snprintf cuts text that does not fit and still terminates it, provided size is not 0.
void describe_product(char* buf, std::size_t size, std::uint16_t vendor, std::uint16_t product) {
    const char* v = lookup_vendor_name(vendor);
    const char* p = lookup_product_name(vendor, product);
    std::snprintf(buf, size, "%s : %s (%04x:%04x)", v ? v : "unknown vendor",
                  p ? p : "unknown product", unsigned{vendor}, unsigned{product});
}

void describe_class(char* buf, std::size_t size, std::uint8_t cls, std::uint8_t subclass,
                    std::uint8_t protocol) {
    // In USB a device class of zero means that the interfaces state their own class, so no names
    // are looked up for this triple.
    if (cls == 0 && subclass == 0 && protocol == 0) {
        std::snprintf(buf, size, "(Defined at Interface level) (%02x/%02x/%02x)", 0u, 0u, 0u);
        return;
    }
    // The three names are looked up independently, so a known class still shows its name when the
    // subclass or protocol is unknown.
    const char* c = lookup_class_name(cls);
    const char* s = lookup_subclass_name(cls, subclass);
    const char* p = lookup_protocol_name(cls, subclass, protocol);
    std::snprintf(buf, size, "%s / %s / %s (%02x/%02x/%02x)", c ? c : "unknown class",
                  s ? s : "unknown subclass", p ? p : "unknown protocol", unsigned{cls},
                  unsigned{subclass}, unsigned{protocol});
}
