// The driver daemons' log: every line on stderr (the service manager's journal) as
// "<program>: <level>: <text>", so that one prefix finds a daemon's lines and the level
// says how much they matter.
#pragma once

#include <string>
#include <string_view>

namespace drivers {

enum class LogLevel { Error, Warning, Info };

// The prefix of every line from now on; "talverinoksum-driver" until a daemon sets it,
// once, before it starts a thread.
void set_log_program(const char* program);
// One whole line; `format` without the newline. Texts a client or a box sent (hosts,
// services, bus ids) go in as they are: every control byte of the line is written as
// \xNN, so no text can end the line early or start one that looks like the daemon's.
void log_line(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// `text` with each control byte (below 0x20, and 0x7F) as \xNN.
std::string escape_log_text(std::string_view text);

}  // namespace drivers
