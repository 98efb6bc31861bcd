/*
 * Converts text between UTF-8 and one ANSI code page, and handles fixed-size char fields and hex
 * ids. The code page comes from TALV_ANSI_CODEPAGE and is kept from its first use, so a later
 * change of the environment does not affect conversions. A rejected value falls back to the
 * default, while ansi_code_page_problem() reads the variable afresh to explain the rejection.
 */
#include "platform/text.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform::text {
namespace {

constexpr int kDefaultCodePage = 936;

std::string iconv_name(int code_page) {
    if (code_page == 65001) return "UTF-8";
    if (code_page == 936) return "GBK";
    return "CP" + std::to_string(code_page);
}

bool convertible(int code_page) {
    iconv_t cd = iconv_open("UTF-8", iconv_name(code_page).c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
    return true;
}

int read_code_page() {
    int code_page = parse_code_page(std::getenv("TALV_ANSI_CODEPAGE"));
    return code_page > 0 ? code_page : kDefaultCodePage;
}

// Length of the UTF-8 sequence a lead byte starts (1 for a byte that starts none).
size_t utf8_length(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2) return 2;
    return 1;
}

// Converts with iconv, replacing what cannot be converted by `replacement` (already
// in the target encoding). From UTF-8 a whole character is replaced, otherwise a byte.
std::string convert(std::string_view in, const std::string& from, const std::string& to,
                    std::string_view replacement) {
    const bool from_utf8 = from == "UTF-8";
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return std::string(in);  // unknown code page: pass bytes through unchanged
    }
    std::string out;
    out.reserve(in.size() * 2 + 4);
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char buffer[256];
    while (src_left > 0) {
        char* dst = buffer;
        size_t dst_left = sizeof buffer;
        size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
        // What was converted before an error goes out first, so the replacement lands in its
        // place.
        out.append(buffer, static_cast<size_t>(dst - buffer));
        // E2BIG means only that the buffer is full: iconv has moved src on, and the next turn
        // continues there.
        if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
            // EILSEQ or EINVAL (truncated sequence): replace one byte and go on.
            out.append(replacement);
            size_t skip = from_utf8 ? utf8_length(static_cast<unsigned char>(*src)) : 1;
            // A text cut off after two bytes of a three-byte character has 2 left, not 3; without
            // the limit src_left would wrap around.
            skip = std::min(skip, src_left);
            src += skip;
            src_left -= skip;
            // Puts the converter back in its initial state before it goes on past the skipped
            // bytes.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}

const std::string& ansi_name() {
    static const std::string name = iconv_name(ansi_code_page());
    return name;
}

}  // namespace

int parse_code_page(const char* value) {
    if (value == nullptr || *value == '\0') return kDefaultCodePage;
    char* end = nullptr;
    errno = 0;
    long number = std::strtol(value, &end, 10);
    // strtol would take " 936" or "+936", so the first character must be a digit; the end check
    // turns away "936x".
    if (errno != 0 || *end != '\0' || !std::isdigit(static_cast<unsigned char>(*value)) ||
        number <= 0 || number > 65535) {
        return -1;
    }
    return convertible(static_cast<int>(number)) ? static_cast<int>(number) : -1;
}

std::string ansi_code_page_problem() {
    const char* value = std::getenv("TALV_ANSI_CODEPAGE");
    if (parse_code_page(value) > 0) return {};
    // An unset variable has already returned above as the default, so value is not null here.
    return std::string("TALV_ANSI_CODEPAGE=\"") + value +
           "\" names no code page this system can convert. Set a Windows code page "
           "number such as 936, 1252 or 65001 (UTF-8), or unset it for 936.";
}

int ansi_code_page() {
    static const int code_page = read_code_page();
    return code_page;
}

std::string to_ansi(std::string_view utf8) {
    // UTF-8 passes through unchecked here, whereas from_ansi() still converts it and replaces
    // malformed bytes with U+FFFD.
    if (ansi_code_page() == 65001) return std::string(utf8);
    return convert(utf8, "UTF-8", ansi_name(), "?");
}

std::string from_ansi(std::string_view ansi) {
    return convert(ansi, ansi_name(), "UTF-8", "\xEF\xBF\xBD");
}

std::string field_text(const char* field, std::size_t size) {
    // A field filled to its last byte has no terminating zero; size then bounds the read.
    return std::string(field, strnlen(field, size));
}

void copy_to_field(char* field, std::size_t size, std::string_view text) {
    std::memset(field, 0, size);
    // Needs a size of at least 1, since size - 1 would wrap at 0. Ten bytes into a field of 8 keep
    // the first 7 and a final zero.
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

std::string hex4(std::uint16_t id, HexLetters letters) {
    char text[8];
    if (letters == HexLetters::upper) {
        std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(id));
    } else {
        std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(id));
    }
    return text;
}

}  // namespace platform::text
