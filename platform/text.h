// Conversions between the user interface's text (UTF-8) and the bytes that the
// management protocol counts and sends: the system's ANSI code page.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// The ANSI code page: 936 unless TALV_ANSI_CODEPAGE names another (a Windows code
// page number such as 1252, or 65001 for UTF-8). Read once.
int ansi_code_page();

// UTF-8 -> ANSI bytes. Characters the code page cannot hold become '?'.
std::string to_ansi(std::string_view utf8);

// ANSI bytes -> UTF-8. Byte sequences the code page does not define become U+FFFD;
// the result is always valid UTF-8.
std::string from_ansi(std::string_view ansi);

}  // namespace platform::text
