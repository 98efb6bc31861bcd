// kernel_box: a box made of real USB devices of the machine it runs on. It hands the
// devices named on its command line to the kernel's usbip-host driver, answers the
// device list and the import on TCP port 3240, and lets the kernel carry an imported
// device's URBs on the connection. On exit every device goes back to its own driver.
//
// It binds devices of this machine to usbip-host, so it runs only where that is wanted:
// in the test virtual machine (its kernel command line carries "talv.vm=1", which
// scripts/vm sets) or with --allow-host-devices.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "sim/box/wire_bytes.h"
#include "sim/kernel_box/client_request.h"
#include "sim/kernel_box/kernel_device.h"
#include "sim/kernel_box/usbip_host.h"

namespace {

using boxsim::put_be16;
using boxsim::put_be32;
using kernelbox::kBusidFieldSize;
using kernelbox::KernelDevice;
using kernelbox::kOpCommonSize;
using kernelbox::kReqDevlist;
using kernelbox::kReqImport;
using kernelbox::kUsbipVersion;
using kernelbox::UsbipHost;

// A reply code is its request code without the top bit: 0x8005 is answered by 0x0005, 0x8003 by
// 0x0003.
constexpr uint16_t kRepDevlist = 0x0005;
constexpr uint16_t kRepImport = 0x0003;
constexpr uint32_t kStatusError = 1;
// A client gets this long for its request, and for taking the reply.
constexpr int kRequestTimeoutMs = 3000;

// Set by the signal handler and read by the accept loop and recv_exact. A handler may do little
// more than write a flag of this type, so the cleanup is left to main.
volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

struct Options {
    std::vector<std::string> busids;
    std::string listen = "127.0.0.1";
    uint16_t port = 3240;
    std::string sysfs = "/sys";
    bool allow_host = false;
};

void usage() {
    std::fprintf(stderr,
                 "usage: kernel_box --export-kernel BUSID[,BUSID...] [--listen ADDR] [--port N]\n"
                 "                  [--sysfs-root DIR] [--allow-host-devices]\n");
}

// Empty pieces are dropped, so "1-1,,1-2," gives two ids. After the last piece start becomes size
// + 1, which ends the loop.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) parts.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return parts;
}

// Returns false for anything unknown and when no device is named. A repeated option replaces the
// earlier value, including the whole device list.
bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it. When there is none, the option's branch
        // fails and the chain falls through to the final else, which rejects the command line.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--export-kernel" && value(v)) {
            o.busids = split(v);
        } else if (a == "--listen" && value(o.listen)) {
        } else if (a == "--port" && value(v)) {
            char* end = nullptr;
            unsigned long p = std::strtoul(v.c_str(), &end, 10);
            // Zero also covers an empty value, for which strtoul returns 0.
            if (*end != '\0' || p == 0 || p > 65535) return false;
            o.port = static_cast<uint16_t>(p);
        } else if (a == "--sysfs-root" && value(o.sysfs)) {
        } else if (a == "--allow-host-devices") {
            o.allow_host = true;
        } else {
            return false;
        }
    }
    return !o.busids.empty();
}

// Sends all of `bytes`, waiting at most the request time-out for room.
bool send_all(int fd, const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        pollfd p{fd, POLLOUT, 0};
        // Each wait gets the full time-out again, unlike recv_exact with its single deadline.
        if (poll(&p, 1, kRequestTimeoutMs) <= 0) return false;
        // MSG_DONTWAIT keeps a large reply from blocking in send once the free room is used up;
        // the loop goes back to poll for the rest.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Fills `out` completely or returns false on time-out, stop, error or a closed connection. The
// deadline covers the whole read, so a client sending one byte at a time cannot stretch it.
bool recv_exact(int fd, uint8_t* out, size_t size) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
    size_t got = 0;
    while (got < size) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || g_stop) return false;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        // A stop signal interrupts poll; going round again lets the g_stop test above see it.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t n = recv(fd, out + got, size - got, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Appends the 8-byte header; a successful device list starts 01 11 00 05 00 00 00 00.
void append_op_common(std::vector<uint8_t>& out, uint16_t code, uint32_t status) {
    uint8_t h[kOpCommonSize];
    put_be16(h, kUsbipVersion);
    put_be16(h + 2, code);
    put_be32(h + 4, status);
    out.insert(out.end(), h, h + sizeof h);
}

// True in the virtual machine of scripts/vm: its kernel was started with "talv.vm=1".
bool in_test_vm() {
    std::ifstream in("/proc/cmdline");
    std::string word;
    // Compares whole words, so "talv.vm=10" does not count. An unreadable file yields no words and
    // so false.
    while (in >> word)
        if (word == "talv.vm=1") return true;
    return false;
}

// Binds the devices, answers requests for them and releases them. bound_ ties these together: it
// holds the ids bound so far, and the device list, the import and the release all work from it.
class KernelBox {
  public:
    // Keeps a reference to the options, so they must outlive this object.
    KernelBox(const Options& o) : options_(o), host_(o.sysfs) {}

    // Stops at the first failure and leaves the earlier devices in bound_, so the caller must
    // still call release_devices. Reading the device first rejects a bad or absent id before any
    // driver is touched.
    bool export_devices() {
        for (const std::string& busid : options_.busids) {
            std::string error;
            if (!kernelbox::read_kernel_device(options_.sysfs, busid, error) ||
                !host_.bind(busid, error)) {
                std::fprintf(stderr, "kernel_box: %s\n", error.c_str());
                return false;
            }
            bound_.push_back(busid);
        }
        return true;
    }

    // Clearing the list makes a second call do nothing.
    void release_devices() {
        for (const std::string& busid : bound_) host_.release(busid);
        bound_.clear();
    }

    // Handles one request and leaves closing fd to the caller. A foreign protocol version or
    // unknown code matches neither branch and gets no reply.
    void serve(int fd) {
        uint8_t request[kOpCommonSize];
        if (!recv_exact(fd, request, sizeof request)) return;
        const std::optional<uint16_t> code = kernelbox::request_code(request);
        if (code == kReqDevlist) {
            send_all(fd, devlist());
        } else if (code == kReqImport) {
            uint8_t field[kBusidFieldSize];
            if (!recv_exact(fd, field, sizeof field)) return;
            import(fd, kernelbox::import_busid(field));
        }
    }

  private:
    // Reads each device again for every request, so a changed device number or configuration shows
    // up. One that is unreadable or unavailable is left out without failing the list.
    std::vector<uint8_t> devlist() {
        std::vector<KernelDevice> devices;
        for (const std::string& busid : bound_) {
            std::string error;
            auto dev = kernelbox::read_kernel_device(options_.sysfs, busid, error);
            if (dev && host_.available(busid)) devices.push_back(*dev);
        }
        std::vector<uint8_t> out;
        append_op_common(out, kRepDevlist, 0);
        uint8_t count[4];
        // Counts the devices that passed the filter, not bound_, because the client uses it to
        // know how many records follow.
        put_be32(count, static_cast<uint32_t>(devices.size()));
        out.insert(out.end(), count, count + 4);
        for (const KernelDevice& dev : devices) {
            auto record = kernelbox::encode_device(dev);
            out.insert(out.end(), record.begin(), record.end());
            // Stops at 255 like the count byte in the device record. A client finds the next
            // device by that count, so the two limits must change together.
            for (size_t i = 0; i < dev.interfaces.size() && i < 255; ++i) {
                auto intf = kernelbox::encode_interface(dev.interfaces[i]);
                out.insert(out.end(), intf.begin(), intf.end());
            }
        }
        return out;
    }

    void import(int fd, const std::string& busid) {
        std::vector<uint8_t> out;
        std::string error;
        bool exported = false;
        // The client's text must equal an exported id before it reaches sysfs or the driver. An
        // empty id matches nothing, since split drops empty pieces.
        for (const std::string& b : bound_) exported = exported || b == busid;
        std::optional<KernelDevice> dev;
        if (exported && host_.available(busid))
            dev = kernelbox::read_kernel_device(options_.sysfs, busid, error);
        // Covers an id that is not exported, a device not available and a failed read alike. The
        // reply is then the header alone, with no device record.
        if (!dev) {
            std::fprintf(stderr, "kernel_box: import of '%s' refused\n", busid.c_str());
            append_op_common(out, kRepImport, kStatusError);
            send_all(fd, out);
            return;
        }
        append_op_common(out, kRepImport, 0);
        auto record = kernelbox::encode_device(*dev);
        out.insert(out.end(), record.begin(), record.end());
        // The reply has to go out before the socket is handed over: afterwards the kernel carries
        // URBs on the same stream, and the client expects the record first.
        if (!send_all(fd, out)) return;
        if (!host_.hand_socket(busid, fd, error)) {
            std::fprintf(stderr, "kernel_box: %s\n", error.c_str());
            return;
        }
        std::fprintf(stderr, "kernel_box: %s imported\n", busid.c_str());
    }

    const Options& options_;
    UsbipHost host_;
    std::vector<std::string> bound_;
};

// Returns a listening socket, or -1 after closing what it opened.
int open_listener(const Options& o) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // Lets a restarted process bind the port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(o.port);
    // inet_pton accepts numeric IPv4 addresses only, so a host name such as "localhost" fails
    // here.
    if (inet_pton(AF_INET, o.listen.c_str(), &addr.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        // Reported before close, which may overwrite errno.
        std::fprintf(stderr, "kernel_box: tcp %s:%u: %s\n", o.listen.c_str(), o.port,
                     std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        usage();
        return 2;
    }
    // Comes before any device is touched, so a refused run changes nothing on the machine.
    if (!options.allow_host && !in_test_vm()) {
        std::fprintf(
            stderr,
            "kernel_box: this hands devices of this machine to usbip-host; it runs in the test "
            "virtual machine (scripts/vm) or with --allow-host-devices\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Opened before the devices leave their drivers, so a port already in use ends the run with
    // nothing to undo. Clients that connect early wait in the backlog until the loop starts.
    const int listener = open_listener(options);
    if (listener < 0) return 1;
    KernelBox box(options);
    // A failure may come after some devices were bound, so those are released before leaving.
    if (!box.export_devices()) {
        box.release_devices();
        close(listener);
        return 1;
    }
    // Printed once the port listens and the devices are bound, so a waiting process can connect.
    // The flush matters when stdout is a pipe, where the line would otherwise stay buffered.
    std::printf("ready\n");
    std::fflush(stdout);
    while (!g_stop) {
        pollfd p{listener, POLLIN, 0};
        // A signal landing between the g_stop test and poll does not interrupt the wait; the 200
        // ms limit makes the loop notice it anyway.
        if (poll(&p, 1, 200) <= 0) continue;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Clients are served one after another; a silent one holds up the next for at most the
        // request time-out.
        box.serve(fd);
        // The kernel keeps its own reference to an imported connection.
        close(fd);
    }
    box.release_devices();
    close(listener);
    return 0;
}
