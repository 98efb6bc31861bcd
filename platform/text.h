// Conversions between the user interface's text (UTF-8) and the bytes that the
// management protocol counts and sends: the system's ANSI code page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::text {

// The ANSI code page: 936 unless TALV_ANSI_CODEPAGE names another (a Windows code
// page number such as 1252, or 65001 for UTF-8). Read once. An unusable value counts
// as 936 here; ansi_code_page_problem() tells about it.
int ansi_code_page();

// The code page a TALV_ANSI_CODEPAGE value names: 936 for none (null or empty), the
// number when this system can convert it, or -1 when it is no number of a code page
// this system knows.
int parse_code_page(const char* value);
// Empty when TALV_ANSI_CODEPAGE, as it is set now, is usable; otherwise a message for
// the user that names the value. A program must not talk to the boxes then: its texts
// would go out unconverted.
std::string ansi_code_page_problem();

// UTF-8 -> ANSI bytes. Characters the code page cannot hold become '?'.
std::string to_ansi(std::string_view utf8);

// ANSI bytes -> UTF-8. Byte sequences the code page does not define become U+FFFD;
// the result is always valid UTF-8.
std::string from_ansi(std::string_view ansi);

// A fixed-size text field of a record: its bytes up to the first NUL within the field
// (all of them when it holds none).
std::string field_text(const char* field, std::size_t size);
template <std::size_t N>
std::string field_text(const char (&field)[N]) {
    return field_text(field, N);
}

// Writes `text` into a fixed-size field: cut to size - 1 bytes so one NUL always
// stays, the rest zero-padded. `size` must be at least 1.
void copy_to_field(char* field, std::size_t size, std::string_view text);

// A 16-bit id (a USB vendor or product id) as four hex digits: "046D", or "046d".
enum class HexLetters { upper, lower };
std::string hex4(std::uint16_t id, HexLetters letters = HexLetters::upper);

}  // namespace platform::text
