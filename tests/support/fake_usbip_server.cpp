/*
 * Builds device-list replies in network byte order and plays them to clients from a background
 * thread. The thread takes one connection at a time, reads an eight-byte request, copies the
 * current script under the mutex, sends the reply and then closes, holds or trickles. The test
 * changes the script and reads the last request under that same mutex. Waits are cut into short
 * polls so that the thread notices stopping_.
 */
#include "tests/support/fake_usbip_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace listing_test {

// The defaults give the eight bytes 01 11 00 05 00 00 00 00.
std::vector<unsigned char> reply_header(std::uint16_t version, std::uint16_t code,
                                        std::uint32_t status) {
    std::vector<unsigned char> out = {
        static_cast<unsigned char>(version >> 8), static_cast<unsigned char>(version),
        static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
    append_u32(out, status);
    return out;
}

// The highest byte goes first: 0x01020304 is appended as 01 02 03 04.
void append_u32(std::vector<unsigned char>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
}

namespace {
void append_u16(std::vector<unsigned char>& out, std::uint16_t value) {
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value));
}
}  // namespace

// A record is 312 bytes: 256 of path, 32 of bus id, three 32-bit numbers, three 16-bit numbers and
// six single bytes. The fields have no tags, so the order of the appends is the format.
void append_device(std::vector<unsigned char>& out, const DeviceSpec& d) {
    std::vector<unsigned char> record(288, 0);
    std::string path = "/sys/devices/platform/usb/" + d.busid;
    // Stopping at 255 keeps a zero at the end of the path; a bus id of 32 bytes fills its field
    // without one.
    std::memcpy(record.data(), path.data(), std::min<std::size_t>(path.size(), 255));
    std::memcpy(record.data() + 256, d.busid.data(), std::min<std::size_t>(d.busid.size(), 32));
    append_u32(record, 1);  // busnum
    append_u32(record, 2);  // devnum
    append_u32(record, d.speed);
    append_u16(record, d.vendor);
    append_u16(record, d.product);
    append_u16(record, 0x0100);  // bcdDevice
    const unsigned char tail[6] = {0, 0, 0, 1, 1, static_cast<unsigned char>(d.interfaces)};
    record.insert(record.end(), tail, tail + 6);
    out.insert(out.end(), record.begin(), record.end());
    // With interfaces 2 and interfaces_sent 1, the record announces two but only four bytes
    // follow, which makes a reply that ends early or runs into the next device.
    int sent = d.interfaces_sent < 0 ? d.interfaces : d.interfaces_sent;
    for (int j = 0; j < sent; ++j) {
        const unsigned char iface[4] = {0x03, 0x01, 0x02, 0x00};
        out.insert(out.end(), iface, iface + 4);
    }
}

// One device with one interface gives 8 + 4 + 312 + 4 = 328 bytes.
std::vector<unsigned char> devlist_reply(const std::vector<DeviceSpec>& devices) {
    std::vector<unsigned char> out = reply_header();
    append_u32(out, static_cast<std::uint32_t>(devices.size()));
    for (const DeviceSpec& d : devices) append_device(out, d);
    return out;
}

FakeUsbipServer::FakeUsbipServer(const std::string& address) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(3240);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    // On failure fd_ stays -1 and no thread starts, so listening() tells the test whether the port
    // was free.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return;
    }
    // Set before the thread starts, since serve() polls it without a lock.
    fd_ = fd;
    thread_ = std::thread([this] { serve(); });
}

// The join must come before the close, because the thread uses fd_ until it ends.
FakeUsbipServer::~FakeUsbipServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
}

// Stays in force for later connections until replaced; one whose reply has begun keeps its own
// copy.
void FakeUsbipServer::script(std::vector<unsigned char> reply, Ending ending) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = std::move(reply);
    ending_ = ending;
}

// Sets only the record and period; script() must also choose Ending::Trickle. Do both before the
// client connects, as each takes the lock separately.
void FakeUsbipServer::trickle(std::vector<unsigned char> record, int period_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    trickle_record_ = std::move(record);
    trickle_period_ms_ = period_ms;
}

std::vector<unsigned char> FakeUsbipServer::last_request() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_request_;
}

void FakeUsbipServer::serve() {
    while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        // Counted on accept, so the count can rise before last_request() changes.
        ++connections_;
        serve_one(conn);
        close(conn);
    }
}

void FakeUsbipServer::serve_one(int conn) {
    std::vector<unsigned char> request(8);
    std::size_t got = 0;
    while (got < request.size() && !stopping_) {
        pollfd p{conn, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        ssize_t n = recv(conn, request.data() + got, request.size() - got, 0);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
    }
    std::vector<unsigned char> reply;
    std::vector<unsigned char> record;
    int period_ms = 0;
    Ending ending;
    {
        // Held only for the copying, so a long send or hold never blocks script().
        std::lock_guard<std::mutex> lock(mutex_);
        last_request_ = request;
        reply = reply_;
        ending = ending_;
        record = trickle_record_;
        period_ms = trickle_period_ms_;
    }
    std::size_t sent = 0;
    while (sent < reply.size()) {
        // MSG_NOSIGNAL turns a client that has gone into an error here; otherwise SIGPIPE could
        // end the test process.
        ssize_t n = send(conn, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
    if (ending == Ending::Close) return;
    if (ending == Ending::Trickle) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stopping_ && std::chrono::steady_clock::now() < give_up) {
            pollfd p{conn, POLLIN, 0};
            // The poll is also the pause between records, so the first goes out one period after
            // the reply. A long period delays the destructor equally, since stopping_ is checked
            // only between polls.
            if (poll(&p, 1, period_ms) == 1) return;  // the client closed
            // An empty record ends the trickle, as send returns 0.
            if (send(conn, record.data(), record.size(), MSG_NOSIGNAL) <= 0) return;
        }
        return;
    }
    // Hold: silent until the client goes away.
    while (!stopping_) {
        pollfd p{conn, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        char sink[256];
        // Bytes the client still sends are thrown away; only its close or an error ends the hold
        // early.
        if (recv(conn, sink, sizeof sink, 0) <= 0) return;
    }
}

}  // namespace listing_test
