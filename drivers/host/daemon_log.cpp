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
    return "info";
}

}  // namespace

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
    std::fprintf(stderr, "%s: %s: %s\n", g_program.c_str(), level_word(level), text);
}

}  // namespace drivers
