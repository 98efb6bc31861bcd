/*
 * Formats a log line, escapes its control bytes and writes it to stderr in a single call. Only the
 * message is escaped, after formatting, so the arguments are covered too; the program name is read
 * without a lock.
 */
#include "drivers/host/daemon_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace drivers {
namespace {

// Set once at start, before the daemon starts a thread.
std::string g_program = "talverinoksum-driver";

const char* level_word(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return "error";
        case LogLevel::Warning:
            return "warning";
        case LogLevel::Info:
            return "info";
    }
    // Reached only by a value outside the enumerators.
    return "info";
}

}  // namespace

std::string escape_log_text(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below
        // 0x20. A newline, 0x0A, becomes the four characters \x0a.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out += c;
            continue;
        }
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
    return out;
}

void set_log_program(const char* program) {
    g_program = program;
}

void log_line(LogLevel level, const char* format, ...) {
    // Built whole first, so that lines of two threads never interleave.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const std::string line = escape_log_text(text);
    std::fprintf(stderr, "%s: %s: %s\n", g_program.c_str(), level_word(level), line.c_str());
}

}  // namespace drivers
