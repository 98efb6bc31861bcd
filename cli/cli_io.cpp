/*
 * Prints results as aligned tables or JSON, reports failures, and reads passwords from standard
 * input. Both printers take the same CliTable: the table one measures cells by decoding their
 * UTF-8, the JSON one passes names and text cells through json_string. Failures go to standard
 * error as a sentence and, with JSON, to standard output as an object as well. While echo is off,
 * read_password shares the saved terminal state and the previous signal actions with a signal
 * handler through globals, so these must be filled before the handler is in place.
 */
#include "cli/cli_io.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <iterator>

namespace {

// While a password is read with echo off, a signal that ends the program first puts the
// terminal back as it was, then ends it as it would have without us.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// A signal handler receives only the signal number, so the state it restores has to be global.
// read_password fills it before the handler is installed.
termios g_terminal_before{};
// Entry i belongs to kEndingSignals[i]; the handler and release_ending_signals both rely on that
// pairing.
struct sigaction g_previous_actions[std::size(kEndingSignals)];

// Keeps to tcsetattr, write, sigaction and raise, which POSIX allows inside a signal handler;
// stdio calls could deadlock or corrupt a buffer that the interrupted fgetc was using.
extern "C" void restore_terminal_and_end(int sig) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_terminal_before);
    [[maybe_unused]] ssize_t n = write(STDERR_FILENO, "\n", 1);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
        if (kEndingSignals[i] == sig) sigaction(sig, &g_previous_actions[i], nullptr);
    // Blocked while this handler runs: delivered with the previous action on return.
    raise(sig);
}

// Signals that are ignored stay ignored.
void catch_ending_signals() {
    struct sigaction action {};
    action.sa_handler = restore_terminal_and_end;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
        // Saved for each signal, also for one that is ignored, because release_ending_signals
        // later puts all entries back without asking which were replaced.
        sigaction(kEndingSignals[i], nullptr, &g_previous_actions[i]);
        if (g_previous_actions[i].sa_handler != SIG_IGN)
            sigaction(kEndingSignals[i], &action, nullptr);
    }
}

void release_ending_signals() {
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
        sigaction(kEndingSignals[i], &g_previous_actions[i], nullptr);
}

bool wide(std::uint32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

// The next code point of `s` from `at` (advancing it); malformed bytes count alone.
std::uint32_t next_code_point(std::string_view s, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    // The top bits of the lead byte give the sequence length. For E6 97 A5 the lead shifted right
    // by 4 is 14, so the length is 3; the mask 0x7F >> 3 keeps 6, and two rounds of six bits make
    // 0x197, then 0x65E5, which wide() counts as two columns.
    std::size_t length = lead < 0x80         ? 1
                         : (lead >> 5) == 6  ? 2
                         : (lead >> 4) == 14 ? 3
                         : (lead >> 3) == 30 ? 4
                                             : 1;
    // A sequence cut off by the end of the text falls back to its lead byte alone, so the loop
    // below does not read past the end.
    if (at + length > s.size()) length = 1;
    std::uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (byte(at + i) & 0x3F);
    at += length;
    return c;
}

}  // namespace

std::size_t display_width(std::string_view utf8) {
    std::size_t width = 0;
    for (std::size_t at = 0; at < utf8.size();) width += wide(next_code_point(utf8, at)) ? 2 : 1;
    return width;
}

std::string json_string(std::string_view utf8) {
    std::string out = "\"";
    for (char ch : utf8) {
        // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would be negative
        // and fall under the 0x20 test below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

void print_table(std::FILE* out, const CliTable& table) {
    if (table.rows.empty()) return;
    std::vector<std::size_t> widths;
    for (const std::string& heading : table.headings) widths.push_back(display_width(heading));
    for (const auto& row : table.rows) {
        // Cells beyond the last heading have no width and are not printed either.
        for (std::size_t c = 0; c < row.size() && c < widths.size(); ++c)
            widths[c] = std::max(widths[c], display_width(row[c]));
    }
    const auto print_row = [&](const std::vector<std::string>& cells) {
        std::string line;
        for (std::size_t c = 0; c < cells.size() && c < widths.size(); ++c) {
            line += cells[c];
            // The gap is two spaces after the widest cell: width 5 and a cell of 3 columns give 4
            // spaces. The last cell gets none, so lines do not end in padding. The width is a
            // maximum over the same cells, so the unsigned subtraction cannot wrap.
            if (c + 1 < cells.size()) line.append(widths[c] - display_width(cells[c]) + 2, ' ');
        }
        std::fprintf(out, "%s\n", line.c_str());
    };
    print_row(table.headings);
    for (const auto& row : table.rows) print_row(row);
}

void print_json(std::FILE* out, const CliTable& table, bool single) {
    const auto object = [&](const std::vector<std::string>& row) {
        std::string text = "{";
        for (std::size_t c = 0; c < row.size() && c < table.keys.size(); ++c) {
            if (c > 0) text += ", ";
            text += json_string(table.keys[c]) + ": ";
            // An empty cell in a numeric column is written as "" because a bare nothing would
            // break the JSON. The flag vectors may be shorter than the keys; columns past their
            // end are text.
            const bool number = c < table.numeric.size() && table.numeric[c] && !row[c].empty();
            const bool flag = c < table.boolean.size() && table.boolean[c];
            if (flag) {
                text += row[c] == "on" ? "true" : "false";
            } else {
                text += number ? row[c] : json_string(row[c]);
            }
        }
        return text + "}";
    };
    if (single) {
        // With no rows the output is still valid JSON.
        std::fprintf(out, "%s\n", table.rows.empty() ? "null" : object(table.rows[0]).c_str());
        return;
    }
    std::fprintf(out, "[");
    for (std::size_t r = 0; r < table.rows.size(); ++r)
        std::fprintf(out, "%s\n  %s", r == 0 ? "" : ",", object(table.rows[r]).c_str());
    std::fprintf(out, "%s]\n", table.rows.empty() ? "" : "\n");
}

std::string json_result(const std::vector<std::pair<std::string, std::string>>& members,
                        const platform::Error& result) {
    std::string text = "{";
    // Each member brings its own trailing comma, which is correct because "result" always follows.
    for (const auto& [key, value] : members)
        text += json_string(key) + ": " + json_string(value) + ", ";
    text += "\"result\": " + json_string(platform::error_token(result));
    text += ", \"message\": " + json_string(platform::error_sentence(result)) + "}";
    return text;
}

void print_failure(bool json, const char* token, const std::string& message) {
    std::fprintf(stderr, "talverinoksum-cli: %s\n", message.c_str());
    if (json) {
        std::printf("{\"result\": %s, \"message\": %s}\n", json_string(token).c_str(),
                    json_string(message).c_str());
    }
}

void print_failure(bool json, const platform::Error& error) {
    print_failure(json, platform::error_token(error), platform::error_sentence(error));
}

bool read_password(const std::string& prompt, std::string& out) {
    out.clear();
    const bool terminal = isatty(STDIN_FILENO) == 1;
    termios saved{};
    bool echo_off = false;
    if (terminal) {
        // The prompt goes to standard error so that standard output carries only the result a
        // script may parse.
        std::fprintf(stderr, "%s", prompt.c_str());
        std::fflush(stderr);
        if (tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            // ECHONL still echoes the Enter key's newline, so later output starts on a fresh line.
            quiet.c_lflag |= ECHONL;
            // State first, then handlers, then echo off: a signal at any point in between finds
            // valid settings to restore.
            g_terminal_before = saved;
            catch_ending_signals();
            echo_off = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
            if (!echo_off) release_ending_signals();
        }
    }
    bool got = false;
    // Reads through stdio up to one newline; the rest stays in stdin's buffer for the next call,
    // which lets passwd take three piped lines one after another.
    for (int ch; (ch = std::fgetc(stdin)) != EOF;) {
        // Set by the first character, the newline included, so an empty line counts as an empty
        // password and only an immediate end of input returns false.
        got = true;
        if (ch == '\n') break;
        out += static_cast<char>(ch);
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();
    if (echo_off) {
        // The terminal is restored while the handler is still installed; the other way round, a
        // signal in between would leave echo off.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        release_ending_signals();
    }
    return got;
}
