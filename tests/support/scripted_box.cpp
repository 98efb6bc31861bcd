/*
 * Plays a USB/IP server on loopback from one thread, which accepts a connection, reads its request
 * and replies before it takes the next. Tests set the device list and the import answer from their
 * own thread; both are copied under the mutex for each request, so a change applies from the next
 * request on. An accepted import leaves its connection open in a queue, from which take_imported()
 * passes it to the test. The request counters are atomic because they are read without the mutex.
 */
#include "tests/support/scripted_box.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/byte_order.h"

namespace forward_test {
namespace {

void put_be16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    std::uint8_t b[2];
    platform::store_be16(b, v);
    out.insert(out.end(), b, b + 2);
}
void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::uint8_t b[4];
    platform::store_be32(b, v);
    out.insert(out.end(), b, b + 4);
}

// Every reply starts with these 8 bytes in network order: version, reply code, status. A status
// other than 0 ends the reply there, with no device record after it.
void put_op_common(std::vector<std::uint8_t>& out, std::uint16_t code, std::uint32_t status) {
    put_be16(out, 0x0111);
    put_be16(out, code);
    put_be32(out, status);
}

// Appends the fixed 312-byte device record: 256 for the path, 32 for the bus id, 12 for three
// 32-bit numbers, 6 for three 16-bit ones and 6 single bytes. The bus id is passed apart from the
// device so that an import reply can name a different one.
void put_device(std::vector<std::uint8_t>& out, const BoxDevice& d, const std::string& busid) {
    std::uint8_t path[256] = {};
    std::snprintf(reinterpret_cast<char*>(path), sizeof path, "/sys/devices/box/%s", busid.c_str());
    out.insert(out.end(), path, path + sizeof path);
    std::uint8_t id[32] = {};
    // Copying at most 31 bytes keeps the last one zero, so the field is always terminated.
    std::memcpy(id, busid.data(), std::min<std::size_t>(busid.size(), 31));
    out.insert(out.end(), id, id + sizeof id);
    put_be32(out, d.busnum);
    put_be32(out, d.devnum);
    put_be32(out, d.speed);
    put_be16(out, d.vendor);
    put_be16(out, d.product);
    put_be16(out, 0x0100);
    out.push_back(0);  // class, subclass, protocol
    out.push_back(0);
    out.push_back(0);
    out.push_back(1);  // configuration value, configurations
    out.push_back(1);
    out.push_back(static_cast<std::uint8_t>(d.interfaces));
}

// Collects exactly n bytes however the stream splits them. The 3 second limit applies to each
// wait, not to the whole read, and a timeout, an error or a closed peer all give false.
bool read_exact(int fd, void* buffer, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    std::size_t have = 0;
    while (have < n) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 3000) != 1) return false;
        long got = recv(fd, p + have, n - have, 0);
        if (got <= 0) return false;
        have += static_cast<std::size_t>(got);
    }
    return true;
}

void send_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Without MSG_NOSIGNAL, a client that has already hung up would end the test process with
        // SIGPIPE.
        long n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

ScriptedBox::ScriptedBox(std::uint16_t port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // On failure no thread starts and port_ stays 0. On success getsockname fills in the port the
    // system chose when 0 was asked for.
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 64) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return;
    }
    port_ = ntohs(addr.sin_port);
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
}

// The thread is woken and joined before any descriptor is closed, because until then it may still
// poll them or queue another import. Connections the test never took are closed here.
ScriptedBox::~ScriptedBox() {
    if (wake_fd_ >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : imported_) close(fd);
    if (listen_fd_ >= 0) close(listen_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
}

void ScriptedBox::set_devices(std::vector<BoxDevice> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
}

void ScriptedBox::set_import_answer(ImportAnswer answer) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
}

std::string ScriptedBox::last_import_busid() const {
    std::lock_guard lock(mutex_);
    return last_busid_;
}

int ScriptedBox::take_imported(int timeout_ms) {
    std::unique_lock lock(mutex_);
    if (!imported_ready_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [this] { return !imported_.empty(); })) {
        return -1;
    }
    int fd = imported_.front();
    imported_.pop_front();
    return fd;
}

void ScriptedBox::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, is simply tried again.
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0) serve_one(conn);
    }
}

void ScriptedBox::serve_one(int conn) {
    std::uint8_t request[8];
    if (!read_exact(conn, request, sizeof request)) {
        close(conn);
        return;
    }
    std::uint16_t code = platform::load_be16(request + 2);
    std::vector<BoxDevice> devices;
    ImportAnswer answer;
    {
        std::lock_guard lock(mutex_);
        devices = devices_;
        answer = answer_;
    }
    std::vector<std::uint8_t> reply;
    if (code == 0x8005) {
        ++devlist_requests_;
        put_op_common(reply, 0x0005, 0);
        put_be32(reply, static_cast<std::uint32_t>(devices.size()));
        for (const BoxDevice& d : devices) {
            put_device(reply, d, d.busid);
            for (int i = 0; i < d.interfaces; ++i) {
                reply.push_back(i == 0 ? d.int0_class : 0);
                reply.push_back(i == 0 ? d.int0_subclass : 0);
                reply.push_back(i == 0 ? d.int0_protocol : 0);
                reply.push_back(0);
            }
        }
        send_all(conn, reply);
        close(conn);
        return;
    }
    // The 33rd byte stays zero, so a bus id filling all 32 bytes still compares as a string.
    char busid[33] = {};
    if (code != 0x8003 || !read_exact(conn, busid, 32)) {
        close(conn);
        return;
    }
    ++import_requests_;
    const BoxDevice* wanted = nullptr;
    for (const BoxDevice& d : devices) {
        if (d.busid == busid) wanted = &d;
    }
    {
        // Recorded before the answer is chosen, so a test can see the requested id even when the
        // import is refused or dropped.
        std::lock_guard lock(mutex_);
        last_busid_ = busid;
    }
    if (answer == ImportAnswer::CloseAtOnce) {
        close(conn);
        return;
    }
    if (wanted == nullptr || answer == ImportAnswer::Refuse) {
        put_op_common(reply, 0x0003, 1);
        send_all(conn, reply);
        close(conn);
        return;
    }
    put_op_common(reply, 0x0003, 0);
    put_device(reply, *wanted, answer == ImportAnswer::OtherBusid ? "9-9" : wanted->busid);
    send_all(conn, reply);
    if (answer == ImportAnswer::OtherBusid) {
        close(conn);
        return;
    }
    // The connection is not closed on this path: the queue owns it until take_imported() or the
    // destructor.
    std::lock_guard lock(mutex_);
    imported_.push_back(conn);
    imported_ready_.notify_all();
}

}  // namespace forward_test
