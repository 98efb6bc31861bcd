// The driver daemons' log: every line on stderr (the service manager's journal) as
// "<program>: <level>: <text>", so that one prefix finds a daemon's lines and the level
// says how much they matter.
#pragma once

namespace drivers {

enum class LogLevel { Error, Warning, Info };

// The prefix of every line from now on; "talverinoksum-driver" until a daemon sets it,
// once, before it starts a thread.
void set_log_program(const char* program);
// One whole line; `format` without the newline.
void log_line(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace drivers
