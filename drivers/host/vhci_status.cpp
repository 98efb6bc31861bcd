/*
 * Turns the status text into port entries: read_vhci_ports reads "nports", derives from it the
 * file names to try, and passes each file's text through parse_vhci_status to parse_line. Reading
 * stops quietly at the first later file that cannot be opened, so the count in "nports" is an
 * upper bound and not a promise.
 */
#include "drivers/host/vhci_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <sstream>

namespace drivers {
namespace {

// A status file of 65536 ports is still below this.
constexpr std::size_t kStatusLimit = 4u << 20;
// Controllers the kernel module allows at most are far fewer.
constexpr int kMaxControllers = 128;

// strtoull alone would accept a sign, trailing text or nothing at all, so these are refused around
// it. Leading zeros are fine: "004" in base 10 gives 4, and "00010002" in base 16 gives 0x10002.
// `out` may be changed even when the result is false.
bool parse_number(const std::string& text, int base, unsigned long long limit,
                  unsigned long long& out) {
    if (text.empty() || text.size() > 16) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(text.c_str(), &end, base);
    return errno == 0 && end != nullptr && *end == 0 && out <= limit && text[0] != '-' &&
           text[0] != '+';
}

bool parse_line(const std::string& line, VhciPort& out) {
    std::istringstream fields(line);
    std::string hub, port, state, speed, dev, sockfd;
    // Six fields are required and whatever follows, such as local_busid, is ignored. The line of
    // column names gets past this test but fails the next, as its first word is "hub".
    if (!(fields >> hub >> port >> state >> speed >> dev >> sockfd)) return false;
    if (hub != "hs" && hub != "ss") return false;
    unsigned long long p = 0, st = 0, sp = 0, d = 0, fd = 0;
    if (!parse_number(port, 10, 0xFFFF, p) || !parse_number(state, 10, 999, st) ||
        !parse_number(speed, 10, 999, sp) || !parse_number(dev, 16, 0xFFFFFFFF, d) ||
        !parse_number(sockfd, 10, 0x7FFFFFFF, fd))
        return false;
    out.super_speed = hub == "ss";
    out.port = static_cast<int>(p);
    out.state = static_cast<int>(st);
    out.speed = static_cast<std::uint32_t>(sp);
    out.devid = static_cast<std::uint32_t>(d);
    out.sockfd = static_cast<long>(fd);
    return true;
}

}  // namespace

std::vector<VhciPort> parse_vhci_status(std::string_view text) {
    std::vector<VhciPort> out;
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        VhciPort p;
        if (parse_line(line, p)) out.push_back(p);
    }
    return out;
}

std::vector<std::string> vhci_status_names(int nports) {
    // At two ports per controller, 16 ports give 8 names, "status" to "status.7". Zero, one or a
    // negative count still gives "status".
    int controllers = nports >= 2 ? nports / 2 : 1;
    if (controllers > kMaxControllers) controllers = kMaxControllers;
    std::vector<std::string> names{"status"};
    for (int i = 1; i < controllers; ++i) names.push_back("status." + std::to_string(i));
    return names;
}

bool read_small_file(const std::string& path, std::size_t limit, std::string& out) {
    out.clear();
    // O_NONBLOCK keeps the open from hanging should the path be a FIFO without a writer.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    char buffer[4096];
    while (out.size() < limit) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    // The last chunk can overshoot: with a limit of 64 a single read may bring up to 4096 bytes. A
    // read error ends the loop like the end of the file, and what came before it is still returned
    // as success.
    if (out.size() > limit) out.resize(limit);
    close(fd);
    return true;
}

bool read_vhci_ports(const std::string& dir, std::vector<VhciPort>& out) {
    out.clear();
    std::string text;
    int nports = 0;
    // A number that does not parse leaves nports at 0: only "status" is read then.
    if (read_small_file(dir + "/nports", 64, text))
        std::from_chars(text.data(), text.data() + text.size(), nports);
    bool first = true;
    for (const std::string& name : vhci_status_names(nports)) {
        if (!read_small_file(dir + "/" + name, kStatusLimit, text)) {
            if (first) return false;
            break;  // fewer controllers than nports allows
        }
        first = false;
        for (const VhciPort& p : parse_vhci_status(text)) out.push_back(p);
    }
    return true;
}

}  // namespace drivers
