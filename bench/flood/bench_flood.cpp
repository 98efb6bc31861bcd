// One member of the drivers' group against the older driver's daemon, as root watches:
//
//   memory   the member opens every handle it may and sends the largest frame the
//            daemon takes on each, then large-output control requests, then the same
//            frame again left one byte short, and never finishes; the daemon's resident
//            memory is sampled throughout. A frame larger than the daemon takes is
//            refused at its header, so this is the worst one uid can do.
//   unread   the member opens every handle it may on each daemon and sends requests
//            with the largest output a frame may name without pause, never taking an
//            answer; the daemon's resident memory and root's requests meanwhile.
//   latency  eight of the member's handles send port-status requests with the largest
//            output size a frame may name, as fast as the daemon takes them, while root
//            times its own port-status requests (a fresh handle each, as the tool).
//
// Needs root (the member is uid 65534, in the group of gid 65534). Prints figures; it
// asserts nothing.
//   bench_flood [DRIVER_DIR]   (default $TALV_DRIVER_DIR)
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "devio/wire/frame.h"
#include "tests/support/driver_test_support.h"

namespace {

namespace frame = devio::frame;
using Clock = std::chrono::steady_clock;
using talv_test::control;

constexpr char kVbusClass[] = "{D35F7840-6A0C-11D2-B841-00C04FAD5171}";
constexpr char kUdeClass[] = "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}";
constexpr std::uint32_t kStatus = 0x2A400C;
constexpr std::uint32_t kList = 0x22E008;
constexpr std::size_t kListBuffer = 4436;
constexpr uid_t kMember = 65534;
// The largest frame the daemon takes: one URB message of 16 MiB with its header and iso
// descriptors.
constexpr std::uint32_t kLargestFrame = 48 + (16u << 20) + 16 * 1024;

long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

int connect_raw(const std::string& path) {
    const int fd = talv_test::connect_unix(path);
    if (fd < 0) return -1;
    std::uint8_t welcome[frame::kHeaderSize];
    pollfd p{fd, POLLIN, 0};
    frame::Header h;
    if (::poll(&p, 1, 5000) != 1 || ::recv(fd, welcome, sizeof welcome, MSG_WAITALL) != 24 ||
        !frame::decode(welcome, h) || h.type != frame::FrameType::Welcome) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends what the socket takes within a second; the bytes sent.
std::size_t send_some(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t sent = 0;
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (sent < size && Clock::now() < until) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 50);
        } else {
            break;
        }
    }
    return sent;
}

void become_member() {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kMember) != 0 || ::setuid(kMember) != 0) {
        std::perror("bench_flood: cannot become uid 65534");
        _exit(2);
    }
}

// Sends all of it, waiting as long as the daemon takes it; false when it hangs up.
bool send_whole(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The member's memory flood; runs in a child until killed. Every handle it may open, each
// on a thread of its own: one whole frame of the largest size the daemon takes (a
// request it refuses), then large-output requests, then the same frame again left one
// byte short. The handles stay open.
[[noreturn]] void flood_memory(const std::string& path) {
    become_member();
    std::vector<std::uint8_t> whole(frame::kHeaderSize + kLargestFrame, 0x5A);
    const auto head = frame::encode({kLargestFrame, frame::FrameType::Control, 1, 0x2A4FFC, 0});
    std::copy(head.begin(), head.end(), whole.begin());
    std::vector<int> fds;
    for (int i = 0; i < 256; ++i) {
        const int fd = connect_raw(path);
        if (fd < 0) break;
        fds.push_back(fd);
    }
    std::printf("  member: %zu handles opened\n", fds.size());
    std::fflush(stdout);
    std::vector<std::thread> threads;
    for (const int fd : fds) {
        threads.emplace_back([fd, &whole] {
            if (!send_whole(fd, whole.data(), whole.size())) return;
            for (std::uint64_t id = 2; id <= 64; ++id) {
                const auto request =
                    frame::encode({0, frame::FrameType::Control, id, kStatus, frame::kMaxPayload});
                if (!send_whole(fd, request.data(), request.size())) return;
            }
            send_whole(fd, whole.data(), whole.size() - 1);
        });
    }
    for (auto& t : threads) t.join();
    for (;;) ::pause();
}

// The member's request flood on eight handles; runs in a child until killed.
[[noreturn]] void flood_requests(const std::string& path) {
    become_member();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&path] {
            std::vector<std::uint8_t> sink(1 << 20);
            for (;;) {
                const int fd = connect_raw(path);
                if (fd < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                std::vector<std::uint8_t> burst;
                for (std::uint64_t id = 1; id <= 256; ++id) {
                    const auto r = frame::encode(
                        {0, frame::FrameType::Control, id, kStatus, frame::kMaxPayload});
                    burst.insert(burst.end(), r.begin(), r.end());
                }
                for (;;) {
                    if (send_some(fd, burst.data(), burst.size()) == 0) break;
                    while (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
                    }
                }
                ::close(fd);
            }
        });
    }
    for (auto& t : threads) t.join();
    _exit(0);
}

// The member's unread answers: every handle it may open sends requests of `code` with the
// largest output a frame may name and never reads; runs in a child until killed.
[[noreturn]] void flood_unread(const std::string& path, std::uint32_t code,
                               const std::vector<std::uint8_t>& in) {
    become_member();
    std::vector<std::uint8_t> burst;
    for (std::uint64_t id = 1; id <= 4096; ++id) {
        const auto r = frame::encode({static_cast<std::uint32_t>(in.size()),
                                      frame::FrameType::Control, id, code, frame::kMaxPayload});
        burst.insert(burst.end(), r.begin(), r.end());
        burst.insert(burst.end(), in.begin(), in.end());
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 256; ++i) {
        const int fd = connect_raw(path);
        if (fd < 0) break;
        threads.emplace_back([fd, &burst] {
            while (send_whole(fd, burst.data(), burst.size())) {
            }
        });
    }
    for (auto& t : threads) t.join();
    for (;;) ::pause();
}

pid_t spawn(void (*fn)(const std::string&), const std::string& path) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) fn(path);
    return pid;
}

void end(pid_t child) {
    if (child <= 0) return;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_flood: needs root (the member is uid 65534)\n");
        return 2;
    }
    const group* g = ::getgrgid(kMember);
    if (g == nullptr) {
        std::fprintf(stderr, "bench_flood: no group of gid 65534\n");
        return 2;
    }
    ::setenv("TALV_DEVIO_GROUP", g->gr_name, 1);
    const std::string drivers = argc > 1 ? argv[1] : talv_test::driver_dir();
    talv_test::DevioRegistry registry;
    ::chmod(registry.path().c_str(), 0755);
    talv_test::DriverProcess daemon;
    if (!daemon.start(drivers + "/vhci/usbip_vbus_driver", {"--host=emulated"}, kVbusClass)) {
        std::fprintf(stderr, "bench_flood: the daemon did not start\n");
        return 1;
    }
    const std::string path = talv_test::interface_path(kVbusClass);
    control(path, kStatus, {}, 128);
    const long baseline = rss_kib(daemon.pid());

    std::printf("memory: one member's every handle with unfinished frames\n");
    const pid_t memory = spawn(flood_memory, path);
    long worst = baseline;
    std::vector<double> during;
    const auto until = Clock::now() + std::chrono::seconds(8);
    while (Clock::now() < until) {
        worst = std::max(worst, rss_kib(daemon.pid()));
        const auto start = Clock::now();
        const bool ok = control(path, kStatus, {}, 128).ok;
        during.push_back(ok ? ms(Clock::now() - start) : -1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    end(memory);
    std::sort(during.begin(), during.end());
    std::printf("  daemon RSS: %.1f MiB before, %.1f MiB at worst (+%.1f MiB)\n", baseline / 1024.0,
                worst / 1024.0, (worst - baseline) / 1024.0);
    std::printf("  root's port status meanwhile: %zu requests, %s, median %.1f ms\n", during.size(),
                during.empty() || during.front() >= 0 ? "all answered" : "SOME FAILED",
                during.empty() ? 0.0 : during[during.size() / 2]);

    const auto unread = [](const char* name, pid_t daemon, const std::string& path,
                           std::uint32_t code, const std::vector<std::uint8_t>& in,
                           std::size_t out) {
        std::printf("unread: one member's every handle on the %s daemon, answers never taken\n",
                    name);
        const long before = rss_kib(daemon);
        std::fflush(stdout);
        const pid_t flood = ::fork();
        if (flood == 0) flood_unread(path, code, in);
        long worst = before;
        std::vector<double> times;
        int failed = 0;
        const auto until = Clock::now() + std::chrono::seconds(6);
        while (Clock::now() < until) {
            worst = std::max(worst, rss_kib(daemon));
            const auto start = Clock::now();
            if (control(path, code, in, out).ok) {
                times.push_back(ms(Clock::now() - start));
            } else {
                ++failed;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        end(flood);
        std::sort(times.begin(), times.end());
        std::printf("  daemon RSS: %.1f MiB before, %.1f MiB at worst (+%.1f MiB)\n",
                    before / 1024.0, worst / 1024.0, (worst - before) / 1024.0);
        std::printf("  root's requests meanwhile: median %.1f ms, max %.1f ms, %d failed\n",
                    times.empty() ? 0.0 : times[times.size() / 2],
                    times.empty() ? 0.0 : times.back(), failed);
    };
    unread("older driver's", daemon.pid(), path, kStatus, {}, 128);
    {
        talv_test::DriverProcess ude;
        if (ude.start(drivers + "/ude/usbip_ude_driver", {"--host=emulated"}, kUdeClass)) {
            const std::string ude_path = talv_test::interface_path(kUdeClass);
            // The request word: the header and one record.
            const std::vector<std::uint8_t> word = {0x58, 0x04, 0, 0};  // le32 1112
            control(ude_path, kList, word, kListBuffer);
            unread("newer driver's", ude.pid(), ude_path, kList, word, kListBuffer);
        } else {
            std::printf("unread: the newer driver's daemon did not start\n");
        }
    }

    std::printf("latency: eight member handles flooding large-output requests\n");
    const pid_t requests = spawn(flood_requests, path);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> times;
    int failed = 0;
    for (int i = 0; i < 60; ++i) {
        const auto start = Clock::now();
        if (control(path, kStatus, {}, 128).ok) {
            times.push_back(ms(Clock::now() - start));
        } else {
            ++failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const long flood_rss = rss_kib(daemon.pid());
    end(requests);
    std::sort(times.begin(), times.end());
    if (!times.empty()) {
        std::printf("  root's port status: median %.1f ms, p90 %.1f ms, max %.1f ms, %d failed\n",
                    times[times.size() / 2], times[times.size() * 9 / 10], times.back(), failed);
    } else {
        std::printf("  root's port status: all %d failed\n", failed);
    }
    std::printf("  daemon RSS under the flood: %.1f MiB\n", flood_rss / 1024.0);
    return 0;
}
