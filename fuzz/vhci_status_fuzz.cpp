// The kernel host's reading of vhci_hcd's status files from arbitrary text: the column
// line, port lines of either hub kind, and anything a changed kernel might print.
//
// Beyond "no crash, no stray access" it checks what the daemon relies on for every
// input: at most one port per line, each port number and field within the range its
// parse allows, and a text made only of the ports read back parses to the same ports.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/host/vhci_status.h"

namespace {

std::string line_of(const drivers::VhciPort& p) {
    char line[96];
    std::snprintf(line, sizeof line, "%s %04d %03d %03u %08x %06ld 0-0\n",
                  p.super_speed ? "ss" : "hs", p.port, p.state, p.speed, p.devid, p.sockfd);
    return line;
}

bool same(const drivers::VhciPort& a, const drivers::VhciPort& b) {
    return a.super_speed == b.super_speed && a.port == b.port && a.state == b.state &&
           a.speed == b.speed && a.devid == b.devid && a.sockfd == b.sockfd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<drivers::VhciPort> ports = drivers::parse_vhci_status(text);

    std::size_t lines = 0;
    for (char c : text) lines += c == '\n' ? 1 : 0;
    if (ports.size() > lines + 1) std::abort();
    std::string again = "hub port sta spd dev      sockfd local_busid\n";
    for (const drivers::VhciPort& p : ports) {
        if (p.port < 0 || p.port > 0xFFFF) std::abort();
        if (p.state < 0 || p.state > 999 || p.speed > 999) std::abort();
        if (p.sockfd < 0 || p.sockfd > 0x7FFFFFFF) std::abort();
        again += line_of(p);
    }
    const std::vector<drivers::VhciPort> reread = drivers::parse_vhci_status(again);
    if (reread.size() != ports.size()) std::abort();
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (!same(ports[i], reread[i])) std::abort();
    }

    // The first bytes as the nports number: the names always start with "status" and
    // stay within the controllers the module allows.
    if (size >= 4) {
        int nports = 0;
        for (int i = 0; i < 4; ++i)
            nports = static_cast<int>(static_cast<unsigned>(nports) << 8 | data[i]);
        const std::vector<std::string> names = drivers::vhci_status_names(nports);
        if (names.empty() || names.size() > 128 || names[0] != "status") std::abort();
    }
    return 0;
}
