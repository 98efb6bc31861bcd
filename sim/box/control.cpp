/*
 * Reads commands from standard input and answers each line on standard output. The event loop
 * calls read_available, which gathers bytes in pending_; take_lines cuts out the complete lines
 * and run_control_line carries them out on the shared vector of boxes. quit_ stops both loops once
 * a quit command has been answered, and on_quit_ then tells the owner.
 */
#include "sim/box/control.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

namespace boxsim {
namespace {

constexpr size_t kMaxLine = 4096;

// Drops only the one space that ends the word, so further spaces stay in rest: "set 0 alias  a"
// leaves " a" as the value.
std::string_view next_word(std::string_view& rest) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    size_t end = rest.find(' ');
    std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return word;
}

// The index must fill the whole word, so "1x" and "-1" find nothing. The pointer refers into the
// vector and lasts only until that reallocates.
Box* find_box(std::vector<Box>& boxes, std::string_view text) {
    size_t index = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return nullptr;
    return index < boxes.size() ? &boxes[index] : nullptr;
}

// "ok <512 hex digits>" of one file-area page; never-written pages read as erased (FF).
std::string page_answer(const Box& box, std::string_view number) {
    uint16_t page = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), page);
    if (number.empty() || ec != std::errc() || ptr != number.data() + number.size() ||
        page >= kPageCount)
        return "err no such page";
    Page bytes;
    bytes.fill(0xFF);
    if (auto it = box.pages.find(page); it != box.pages.end()) bytes = it->second;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string answer = "ok ";
    for (uint8_t b : bytes) {
        answer += kHex[b >> 4];
        answer += kHex[b & 15];
    }
    return answer;
}

// "ok P1 P2 ...": the pages written to the box, in the order the writes arrived.
std::string writes_answer(const Box& box) {
    std::string answer = "ok";
    for (uint16_t page : box.page_writes) answer += " " + std::to_string(page);
    return answer;
}

void write_answer(const std::string& answer) {
    std::fputs(answer.c_str(), stdout);
    std::fputc('\n', stdout);
    // Standard output to a pipe is buffered in blocks, so without the flush a program waiting for
    // its answer could wait forever.
    std::fflush(stdout);
}

}  // namespace

std::string run_control_line(std::vector<Box>& boxes, std::string_view line, bool& quit) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view rest = line;
    std::string_view verb = next_word(rest);
    if (verb == "quit") {
        quit = true;
        return "ok";
    }
    // Checked before the box is looked up, so a misspelt verb is reported as such even without an
    // index.
    if (verb != "set" && verb != "get" && verb != "page" && verb != "writes")
        return verb.empty() ? "err empty line" : "err unknown command";
    std::string_view index = next_word(rest);
    Box* box = find_box(boxes, index);
    if (!box) return "err no such box";
    if (verb == "get") return "ok " + describe_box(*box);
    if (verb == "page") return page_answer(*box, next_word(rest));
    if (verb == "writes") return writes_answer(*box);
    std::string_view key = next_word(rest);
    if (key.empty()) return "err missing key";
    // The value is the rest of the line, so an alias may hold spaces or be empty.
    std::string why = set_box_key(*box, key, rest);
    return why.empty() ? "ok" : "err " + why;
}

ControlChannel::ControlChannel(EventLoop& loop, std::vector<Box>& boxes,
                               std::function<void()> on_quit)
    : loop_(loop), boxes_(boxes), on_quit_(std::move(on_quit)) {}

ControlChannel::~ControlChannel() {
    if (watching_) loop_.remove(STDIN_FILENO);
    // Standard input may be shared with the shell that started us.
    if (stdin_flags_ >= 0) fcntl(STDIN_FILENO, F_SETFL, stdin_flags_);
}

void ControlChannel::start() {
    int flags = fcntl(STDIN_FILENO, F_GETFL);
    if (flags < 0) return;  // no standard input at all
    // Epoll refuses regular files, for example; when the watch fails, the input is read to its end
    // right here with the flags unchanged. Under the loop, reads must not block, since
    // read_available goes on until EAGAIN.
    if (loop_.add(STDIN_FILENO, EPOLLIN, [this](uint32_t) { read_available(); })) {
        fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);
        stdin_flags_ = flags;
        watching_ = true;
        return;
    }
    read_available();
}

void ControlChannel::read_available() {
    while (!quit_) {
        char buf[4096];
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // Read errors are handled like end of input. The watch must go, as a descriptor at its end
        // stays readable and would keep waking the loop.
        if (n <= 0) {
            // End of input alone does not end the simulator.
            if (watching_) loop_.remove(STDIN_FILENO);
            watching_ = false;
            return;
        }
        pending_.append(buf, static_cast<size_t>(n));
        take_lines();
    }
}

void ControlChannel::take_lines() {
    size_t nl;
    while (!quit_ && (nl = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (overlong_) {
            // The end of a line already answered as too long.
            overlong_ = false;
            continue;
        }
        write_answer(run_control_line(boxes_, line, quit_));
    }
    // The limit applies to the unfinished tail. After 5000 bytes without a newline the tail is
    // dropped and answered once; overlong_ then makes the loop above discard the rest up to the
    // next newline.
    if (pending_.size() > kMaxLine) {
        pending_.clear();
        if (!overlong_) write_answer("err line too long");
        overlong_ = true;
    }
    // Runs after the answer to quit is written; lines behind it stay unread in pending_.
    if (quit_) on_quit_();
}

}  // namespace boxsim
