/*
 * Lists the machine's network interfaces, one record per interface name, and finds which of them
 * holds a given IPv4 address. The system reports one item per address, so items with the same name
 * are merged first and the records are then sorted by interface index. A replaceable source,
 * guarded by a mutex, can stand in for the system; the address search goes through the same
 * enumeration and follows whichever source is set.
 */
#include "platform/adapters.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>

namespace platform::adapters {
namespace {

std::mutex g_source_mutex;
Source g_source;

// A file that is missing or cannot be read gives an empty string, which callers treat as "no
// value".
std::string read_sys_line(const std::string& ifname, const char* leaf) {
    std::ifstream in("/sys/class/net/" + ifname + "/" + leaf);
    std::string line;
    std::getline(in, line);
    return line;
}

int interface_type(const std::string& ifname, unsigned flags) {
    if (flags & IFF_LOOPBACK) return kIfTypeSoftwareLoopback;
    // ARPHRD_ETHER is 1 in the kernel's link type numbering.
    return read_sys_line(ifname, "type") == "1" ? kIfTypeEthernet : kIfTypeOther;
}

// Finds the record for this name or appends one. list and order grow together, so order[i] is the
// interface index of list[i]. The returned reference lasts only until the next append, which may
// move the records.
Adapter& adapter_named(std::vector<Adapter>& list, std::vector<unsigned>& order, const char* name,
                       unsigned flags) {
    for (auto& a : list) {
        if (a.name == name) return a;
    }
    Adapter a;
    a.name = name;
    std::string alias = read_sys_line(name, "ifalias");
    a.description = alias.empty() ? a.name : alias;
    bool running = (flags & IFF_UP) && (flags & IFF_RUNNING);
    a.oper_status = running ? OperStatus::Up : OperStatus::Down;
    a.if_type = interface_type(a.name, flags);
    list.push_back(std::move(a));
    order.push_back(if_nametoindex(name));
    return list.back();
}

int enumerate_system(std::vector<Adapter>& out) {
    ifaddrs* head = nullptr;
    if (getifaddrs(&head) != 0) return -1;
    std::vector<Adapter> list;
    std::vector<unsigned> index;
    for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
        if (it->ifa_name == nullptr) continue;
        Adapter& a = adapter_named(list, index, it->ifa_name, it->ifa_flags);
        // An interface without an address still keeps the record made above.
        if (it->ifa_addr == nullptr) continue;
        if (it->ifa_addr->sa_family == AF_INET) {
            sockaddr_in sin;
            std::memcpy(&sin, it->ifa_addr, sizeof sin);
            Ipv4 ip;
            std::memcpy(ip.data(), &sin.sin_addr.s_addr, 4);
            a.ipv4.push_back(ip);
            std::uint32_t mask = 0xFFFFFFFFu;
            if (it->ifa_netmask != nullptr) {
                sockaddr_in m;
                std::memcpy(&m, it->ifa_netmask, sizeof m);
                mask = m.sin_addr.s_addr;
            }
            const std::uint32_t bcast = sin.sin_addr.s_addr | ~mask;
            Ipv4 broadcast;
            std::memcpy(broadcast.data(), &bcast, 4);
            a.ipv4_broadcast.push_back(broadcast);
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            a.has_ipv6 = true;
        }
    }
    freeifaddrs(head);
    // The system's order is the interface index order.
    std::vector<size_t> perm(list.size());
    for (size_t i = 0; i < perm.size(); ++i) perm[i] = i;
    // Positions are sorted instead of records, so that index and list stay matched. Equal indexes
    // keep the order in which the system reported them.
    std::stable_sort(perm.begin(), perm.end(),
                     [&](size_t x, size_t y) { return index[x] < index[y]; });
    out.clear();
    for (size_t i : perm) {
        list[i].index = index[i];
        out.push_back(std::move(list[i]));
    }
    return 0;
}

}  // namespace

int enumerate(std::vector<Adapter>& out) {
    out.clear();
    Source source;
    {
        // The source is copied under the lock and called after its release, so a source may itself
        // call set_source without deadlock.
        std::lock_guard lock(g_source_mutex);
        source = g_source;
    }
    int rc = source ? source(out) : enumerate_system(out);
    if (rc != 0) out.clear();
    return rc == 0 ? 0 : -1;
}

int find_ipv4_owner(const Ipv4& address, unsigned& index, Ipv4& broadcast) {
    std::vector<Adapter> adapters;
    if (enumerate(adapters) != 0) return -1;
    for (const Adapter& a : adapters) {
        for (std::size_t i = 0; i < a.ipv4.size(); ++i) {
            if (a.ipv4[i] != address) continue;
            index = a.index;
            broadcast = i < a.ipv4_broadcast.size() ? a.ipv4_broadcast[i] : address;
            return 0;
        }
    }
    return -1;
}

void set_source(Source source) {
    std::lock_guard lock(g_source_mutex);
    g_source = std::move(source);
}

}  // namespace platform::adapters
