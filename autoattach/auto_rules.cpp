/*
 * Reads, checks, writes and removes auto-attach rules, each a small KEY=VALUE text file named
 * after its rule. load_rules takes the folder's files in sorted order, reads each with
 * read_rule_file and gives the text to parse_rule, which hands the values to parse_box,
 * parse_device and parse_driver. A file that fails becomes an entry in the set's errors and the
 * others still load. In the other direction format_rule builds the text from box_text, device_text
 * and driver_text, and write_rule moves it into place with a rename. Nothing is cached between
 * calls: the folder is the only state.
 */
#include "autoattach/auto_rules.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace autoattach {

namespace {

// Both prefixes must stay in lower case, because starts_with_nocase lowers only the text it is
// given, not the prefix.
constexpr std::string_view kMacPrefix = "mac:";
constexpr std::string_view kAliasPrefix = "alias:";

// The result is a view into the caller's text and lives no longer than it. Taking '\r' as a blank
// lets files with CRLF line ends parse: "BOX=*\r" becomes "BOX=*".
std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // Only ASCII capitals are lowered, whatever the locale: 'M' is 77, and 77 + 32 = 109 is
        // 'm'.
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
        if (c != prefix[i]) return false;
    }
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly four hex digits.
bool parse_hex4(std::string_view text, std::uint16_t& out) {
    // Four digits cannot exceed 0xffff, so the narrowing cast below loses nothing. "046d" runs
    // through 0, 4, 70 and 1133. `out` is left alone on failure.
    if (text.size() != 4) return false;
    unsigned value = 0;
    for (char c : text) {
        const int d = hex_digit(c);
        if (d < 0) return false;
        value = value * 16 + static_cast<unsigned>(d);
    }
    out = static_cast<std::uint16_t>(value);
    return true;
}

// "aa:bb:cc:dd:ee:ff" (either case, '-' also taken as the separator).
bool parse_mac(std::string_view text, std::array<std::uint8_t, 6>& out) {
    // Six pairs and five separators make 17 characters, pair i starting at 3 * i. The fixed length
    // is what keeps the unchecked indexing below inside the text.
    if (text.size() != 17) return false;
    for (std::size_t i = 0; i < 6; ++i) {
        const int hi = hex_digit(text[3 * i]);
        const int lo = hex_digit(text[3 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // The last pair has no separator: for i = 5 the index would be 17, one past the end. Each
        // separator is judged alone, so ':' and '-' may be mixed.
        if (i < 5 && text[3 * i + 2] != ':' && text[3 * i + 2] != '-') return false;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

// ASCII ranges are spelled out so that the answer does not depend on the locale, as isalnum's
// would.
bool is_word_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Outside text as a log line may carry it: control bytes become '?'.
std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return out;
}

// Control bytes, or blanks at either end (which a rule file's line would lose).
bool has_control(std::string_view text) {
    if (trim(text).size() != text.size()) return true;
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// A host name or an IPv4 or IPv6 literal, as a resolver takes it; nothing that reads as an
// option or holds a blank.
bool valid_host(std::string_view text) {
    // ':' is allowed for IPv6 literals, so "alias:desk" would pass as a host too; parse_box
    // therefore has to try the prefixes first.
    if (text.empty() || text.size() > kMaxHostBytes || text.front() == '-') return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return is_word_char(c) || c == '.' || c == '-' || c == '_' || c == ':';
    });
}

// ':' is left out on purpose of the allowed set: parse_device takes a colon as the sign of the
// VENDOR:PRODUCT form.
bool valid_busid(std::string_view text) {
    if (text.empty() || text.size() > kMaxBusIdBytes || text.front() == '-') return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return is_word_char(c) || c == '.' || c == '-' || c == '_'; });
}

std::string mac_words(const std::array<std::uint8_t, 6>& mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}

// Ids are written in lower case and MAC addresses in upper; hex_digit reads both, so either form
// parses back to the same value.
std::string hex_words(std::uint16_t id) {
    char text[5];
    std::snprintf(text, sizeof text, "%04x", id);
    return text;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Reads a regular file of at most kMaxRuleFileBytes without following a link: true, or
// false with `why`.
bool read_rule_file(const std::string& path, std::string& text, std::string& why) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOFOLLOW
    // makes it fail on a symbolic link. The type is then checked on the open descriptor, so the
    // file checked is the file read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        why = std::string("cannot be read (") + std::strerror(errno) + ")";
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) why = "is not a regular file";
    // This refuses a large file before reading it; the loop counts again because the file can grow
    // after fstat.
    if (ok && static_cast<std::size_t>(st.st_size) > kMaxRuleFileBytes) {
        why = "is larger than " + std::to_string(kMaxRuleFileBytes) + " bytes";
        ok = false;
    }
    // The spare byte tells a file of exactly the limit from a larger one. At the limit there is
    // still room for one byte, so the next read returns 0 for the end of file and not for a full
    // buffer.
    char buffer[kMaxRuleFileBytes + 1];
    std::size_t length = 0;
    while (ok) {
        const ssize_t n = ::read(fd, buffer + length, sizeof buffer - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::string("cannot be read (") + std::strerror(errno) + ")";
            ok = false;
        }
        if (n <= 0) break;
        length += static_cast<std::size_t>(n);
        if (length > kMaxRuleFileBytes) {
            why = "is larger than " + std::to_string(kMaxRuleFileBytes) + " bytes";
            ok = false;
        }
    }
    ::close(fd);
    // `text` is assigned only on success, so a partly read file never reaches the parser.
    if (ok) text.assign(buffer, length);
    return ok;
}

// `name` goes into the path as it is; write_rule and remove_rule pass it through valid_rule_name
// first.
std::string rule_path(const std::string& dir, const std::string& name) {
    return dir + "/" + name + kRuleSuffix;
}

}  // namespace

std::string error_text(const RuleError& error) {
    if (error.line <= 0) return error.file + ": " + error.message;
    return error.file + ":" + std::to_string(error.line) + ": " + error.message;
}

// The order of the tests decides what a text means. "02-00-00-00-00-01" is a MAC address although
// it would also pass as a host name, and a text that starts with "mac:" but holds no valid address
// is an error, not a host. `out` is reset first, and that default is what "*" stands for.
bool parse_box(std::string_view text, RuleBox& out, std::string& why) {
    out = RuleBox{};
    if (text == "*") return true;
    std::array<std::uint8_t, 6> mac{};
    if (starts_with_nocase(text, kMacPrefix) || parse_mac(text, mac)) {
        // A bare address is simply parsed a second time below; a prefixed one is parsed there for
        // the first time, after the prefix is gone.
        if (starts_with_nocase(text, kMacPrefix)) text.remove_prefix(kMacPrefix.size());
        if (!parse_mac(text, mac)) {
            why = "a MAC address is six hex pairs, as 02:00:00:00:00:01";
            return false;
        }
        out.kind = BoxKind::Mac;
        out.mac = mac;
        return true;
    }
    if (starts_with_nocase(text, kAliasPrefix)) {
        text.remove_prefix(kAliasPrefix.size());
        if (text.empty() || text.size() > kMaxAliasBytes || has_control(text)) {
            why = "an alias is 1 to " + std::to_string(kMaxAliasBytes) +
                  " bytes without control characters or blanks at the ends";
            return false;
        }
        out.kind = BoxKind::Alias;
        out.text = std::string(text);
        return true;
    }
    if (!valid_host(text)) {
        why = "a box is a host name or IP address, mac:MAC, alias:ALIAS or *";
        return false;
    }
    out.kind = BoxKind::Host;
    out.text = std::string(text);
    return true;
}

// The first colon picks the form: "1-1.2" has none and is a bus id, "046d:c077" is a pair of ids.
// On failure `out` may be partly filled, so it counts only when the result is true.
bool parse_device(std::string_view text, RuleDevice& out, std::string& why) {
    out = RuleDevice{};
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        if (!valid_busid(text)) {
            why = "a device is a bus id (as 1-1.2, at most " + std::to_string(kMaxBusIdBytes) +
                  " bytes) or VENDOR:PRODUCT[:SERIAL] in hex";
            return false;
        }
        out.busid = std::string(text);
        return true;
    }
    std::string_view rest = text.substr(colon + 1);
    // Only the first two colons split the text, so a serial may hold colons itself:
    // "046d:c077:A:1" has the serial "A:1". Without a second colon `second` is npos and `product`
    // is the whole rest.
    const std::size_t second = rest.find(':');
    const std::string_view product = rest.substr(0, second);
    if (!parse_hex4(text.substr(0, colon), out.vendor) || !parse_hex4(product, out.product)) {
        why = "vendor and product are four hex digits each, as 046d:c077";
        return false;
    }
    out.kind = DeviceKind::Ids;
    if (second == std::string_view::npos) return true;
    const std::string_view serial = rest.substr(second + 1);
    // A trailing colon with nothing after it is refused. An empty serial in RuleDevice means that
    // none was given, and that is written without the colon.
    if (serial.empty() || serial.size() > kMaxSerialBytes || has_control(serial)) {
        why = "a serial number is 1 to " + std::to_string(kMaxSerialBytes) +
              " bytes without control characters or blanks at the ends";
        return false;
    }
    out.serial = std::string(serial);
    return true;
}

// The words must match exactly, in lower case. Unlike the box and device parsers, this one leaves
// `out` as it was on failure.
bool parse_driver(std::string_view text, RuleDriver& out, std::string& why) {
    if (text == "ude") {
        out = RuleDriver::Ude;
        return true;
    }
    if (text == "vhci") {
        out = RuleDriver::Vhci;
        return true;
    }
    why = "the driver is ude or vhci";
    return false;
}

// Gives the form that parse_box reads back to the same box, so a written rule loads unchanged. The
// prefixes are put back because RuleBox stores the alias and the address without them.
std::string box_text(const RuleBox& box) {
    switch (box.kind) {
        case BoxKind::Any:
            return "*";
        case BoxKind::Mac:
            return std::string(kMacPrefix) + mac_words(box.mac);
        case BoxKind::Alias:
            return std::string(kAliasPrefix) + box.text;
        case BoxKind::Host:
            break;
    }
    return box.text;
}

std::string device_text(const RuleDevice& device) {
    if (device.kind == DeviceKind::BusId) return device.busid;
    std::string text = hex_words(device.vendor) + ":" + hex_words(device.product);
    if (!device.serial.empty()) text += ":" + device.serial;
    return text;
}

const char* driver_text(RuleDriver driver) {
    return driver == RuleDriver::Vhci ? "vhci" : "ude";
}

// The text does not hold the rule's name, so the caller sets out.name beforehand and it survives
// the reset here. On failure only the error's line and message are set; the file is for the caller
// to fill in. DRIVER may be missing, in which case AutoRule's default driver stands.
bool parse_rule(std::string_view text, AutoRule& out, RuleError& error) {
    const std::string name = out.name;
    out = AutoRule{};
    out.name = name;
    bool seen_box = false, seen_device = false, seen_driver = false;
    int number = 0;
    const auto fail = [&](int line, std::string message) {
        error.line = line;
        error.message = std::move(message);
        return false;
    };
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        // The first '=' splits the line and later ones belong to the value, so "BOX=alias:a=b"
        // names the alias "a=b".
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return fail(number, "expected KEY=VALUE");
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        std::string why;
        bool* seen = nullptr;
        bool ok = true;
        if (key == "BOX") {
            seen = &seen_box;
            ok = parse_box(value, out.box, why);
        } else if (key == "DEVICE") {
            seen = &seen_device;
            ok = parse_device(value, out.device, why);
        } else if (key == "DRIVER") {
            seen = &seen_driver;
            ok = parse_driver(value, out.driver, why);
        } else {
            // The key comes from the file, so it is cut to 32 bytes and its control bytes are
            // replaced before it goes into a message.
            return fail(number, "unknown key '" + printable(key.substr(0, 32)) +
                                    "' (BOX, DEVICE and DRIVER are known)");
        }
        // The repeat is tested before the value's own result, so a second BOX line is reported as
        // a repeat even when its value is bad as well.
        if (*seen) return fail(number, std::string(key) + " is given twice");
        *seen = true;
        if (!ok) return fail(number, std::string(key) + ": " + why);
    }
    // What is missing has no line to point at, hence 0.
    if (!seen_box) return fail(0, "no BOX= line");
    if (!seen_device) return fail(0, "no DEVICE= line");
    return true;
}

// DRIVER is written even when it is the default. Nothing is escaped: the parsers refuse control
// characters, so each value of a parsed rule stays on its own line.
std::string format_rule(const AutoRule& rule) {
    return "BOX=" + box_text(rule.box) + "\nDEVICE=" + device_text(rule.device) +
           "\nDRIVER=" + driver_text(rule.driver) + "\n";
}

bool valid_rule_name(std::string_view name) {
    // With no '/' in the allowed set a name cannot lead out of the folder. Refusing a leading '.'
    // rules out "." and "..", and also names that load_rules would skip as hidden.
    if (name.empty() || name.size() > kMaxRuleNameBytes || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return is_word_char(c) || c == '-' || c == '_' || c == '.'; });
}

RuleSet load_rules(const std::string& dir) {
    RuleSet set;
    DIR* folder = ::opendir(dir.c_str());
    if (folder == nullptr) {
        // A missing folder means that no rules were made yet and gives an empty set without an
        // error.
        if (errno != ENOENT) {
            set.errors.push_back(
                {dir, 0, std::string("cannot be read (") + std::strerror(errno) + ")"});
        }
        return set;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(folder)) {
        // The view points into the directory entry, which the next readdir may overwrite, so the
        // name is copied into `names`.
        const std::string_view file = entry->d_name;
        if (file.front() == '.' || !ends_with(file, kRuleSuffix)) continue;
        names.emplace_back(file);
    }
    ::closedir(folder);
    // readdir promises no order. Sorting makes the rules' order repeatable, and with it which
    // files fall beyond kMaxRules.
    std::sort(names.begin(), names.end());
    for (const std::string& file : names) {
        const std::string path = dir + "/" + file;
        const std::string name = file.substr(0, file.size() - std::strlen(kRuleSuffix));
        if (!valid_rule_name(name)) {
            set.errors.push_back(
                {path, 0, "the name is not a rule name (letters, digits, '-', '_', '.')"});
            continue;
        }
        // Only rules that loaded count towards the limit, so broken files use up no places. The
        // loop goes on so that each surplus file gets an error of its own.
        if (set.rules.size() >= kMaxRules) {
            set.errors.push_back({path, 0, "more than " + std::to_string(kMaxRules) + " rules"});
            continue;
        }
        std::string text, why;
        if (!read_rule_file(path, text, why)) {
            set.errors.push_back({path, 0, why});
            continue;
        }
        AutoRule rule;
        // Set before parsing, because parse_rule keeps the name it finds.
        rule.name = name;
        RuleError error;
        if (!parse_rule(text, rule, error)) {
            error.file = path;
            set.errors.push_back(std::move(error));
            continue;
        }
        set.rules.push_back(std::move(rule));
    }
    return set;
}

int write_rule(const std::string& dir, const AutoRule& rule, bool replace, std::string& error) {
    if (!valid_rule_name(rule.name)) {
        error = "'" + rule.name + "' is not a rule name (letters, digits, '-', '_', '.')";
        return -1;
    }
    const std::string path = rule_path(dir, rule.name);
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link whose target is gone still counts as an
    // existing rule.
    if (!replace && ::lstat(path.c_str(), &st) == 0) {
        error = "a rule named " + rule.name + " exists";
        return -1;
    }
    // The folder and the ones above it, as the first rule finds them missing.
    for (std::size_t slash = dir.find('/', 1); slash != std::string::npos;
         slash = dir.find('/', slash + 1))
        ::mkdir(dir.substr(0, slash).c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    // The temporary file lies in the same folder so that the rename stays within one file system
    // and swaps the rule in one step; a reader sees the old text or the new, never half. Its
    // leading dot makes load_rules pass over it.
    const std::string temporary = dir + "/." + rule.name + ".tmp";
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = "cannot write " + temporary + " (" + std::strerror(errno) + ")";
        return -1;
    }
    const std::string text = format_rule(rule);
    // fchmod sets the mode exactly, since open's is reduced by the umask and does not apply to a
    // leftover temporary file. fsync comes before the rename, so that the rule's name is not given
    // to data still unwritten at a crash.
    bool ok = ::fchmod(fd, 0644) == 0 &&
              ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fsync(fd) == 0;
    // Kept because close() and later calls may change errno.
    const int saved = errno;
    // close() stands first so that it runs even when `ok` is already false.
    ok = ::close(fd) == 0 && ok;
    // After a failed write the rename is not tried, and the old rule stays as it was.
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + " (" + std::strerror(ok ? errno : saved) + ")";
        ::unlink(temporary.c_str());
        return -1;
    }
    return 0;
}

int remove_rule(const std::string& dir, const std::string& name, std::string& error) {
    // The name is checked before a path is built from it, so only an entry directly in `dir` can
    // be removed.
    if (!valid_rule_name(name)) {
        error = "'" + name + "' is not a rule name";
        return -1;
    }
    const std::string path = rule_path(dir, name);
    if (::unlink(path.c_str()) != 0) {
        error = errno == ENOENT ? "no rule named " + name
                                : "cannot remove " + path + " (" + std::strerror(errno) + ")";
        return -1;
    }
    return 0;
}

// Box and device are joined and folded into the characters valid_rule_name accepts: any box with
// "046d:c077" gives "any-046d:c077" and then "any-046d-c077". The name is not checked against
// existing rules; that is left to write_rule's `replace`.
std::string suggested_rule_name(const AutoRule& rule) {
    std::string words = rule.box.kind == BoxKind::Any ? "any" : box_text(rule.box);
    words += "-" + device_text(rule.device);
    std::string name;
    for (char c : words) {
        const bool keep = is_word_char(c) || c == '-' || c == '_' || c == '.';
        // Blanks, colons and bytes of other scripts fold with dashes into one '-'.
        const char out = keep && c != '-' ? c : '-';
        // A dash is added only when the name does not already end in one, so "a: b" becomes "a-b".
        if (out != '-' || name.empty() || name.back() != '-') name += out;
    }
    while (!name.empty() && (name.front() == '.' || name.front() == '-')) name.erase(0, 1);
    while (!name.empty() && name.back() == '-') name.pop_back();
    // Only ASCII is left by now, so the cut cannot split a multi-byte character.
    if (name.size() > kMaxRuleNameBytes) name.resize(kMaxRuleNameBytes);
    return name.empty() ? "rule" : name;
}

}  // namespace autoattach
