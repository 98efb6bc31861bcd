// talv_lan_relay: the wire between the two sides of a test network when the kernel has
// no netem queue. It makes one tap interface in each namespace and carries Ethernet
// frames between them, losing, delaying and reordering them as asked:
//
//   talv_lan_relay PC_NS LAN_NS PC_IF LAN_IF [loss P%] [delay D[ms] [J[ms]]] [reorder P%]
//
// Words as tc netem takes them: each frame is lost with probability P; the others wait
// D plus or minus up to J milliseconds (so jitter reorders them too), except that a
// frame picked with the reorder probability goes at once. It prints "ready" once both
// interfaces exist, and runs until killed or until an interface goes away.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Impairment {
    double loss = 0;
    double delay_ms = 0;
    double jitter_ms = 0;
    double reorder = 0;
};

struct Frame {
    Clock::time_point due;
    std::uint64_t order;
    std::vector<std::uint8_t> bytes;
    bool operator>(const Frame& other) const {
        return due != other.due ? due > other.due : order > other.order;
    }
};

using FrameQueue = std::priority_queue<Frame, std::vector<Frame>, std::greater<>>;

// "5%" -> 0.05, "20ms" or "20" -> 20.
bool number(const char* text, const char* unit, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    if (end == text) return false;
    return *end == 0 || std::strcmp(end, unit) == 0;
}

bool parse_impairment(int argc, char** argv, int first, Impairment& out) {
    for (int i = first; i < argc; ++i) {
        const std::string word = argv[i];
        auto next = [&](const char* unit, double& value) {
            return i + 1 < argc && number(argv[i + 1], unit, value) && (++i, true);
        };
        if (word == "loss" && next("%", out.loss)) {
            out.loss /= 100;
        } else if (word == "reorder" && next("%", out.reorder)) {
            out.reorder /= 100;
        } else if (word == "delay" && next("ms", out.delay_ms)) {
            double jitter = 0;
            if (i + 1 < argc && number(argv[i + 1], "ms", jitter)) {
                out.jitter_ms = jitter;
                ++i;
            }
        } else {
            std::fprintf(stderr, "talv_lan_relay: cannot use '%s'\n", word.c_str());
            return false;
        }
    }
    return true;
}

// A tap interface named `name` in network namespace `ns`; the calling thread stays in
// that namespace.
int open_tap(const std::string& ns, const std::string& name) {
    const std::string path = "/run/netns/" + ns;
    const int ns_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0 || setns(ns_fd, CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "talv_lan_relay: namespace %s: %s\n", ns.c_str(),
                     std::strerror(errno));
        if (ns_fd >= 0) close(ns_fd);
        return -1;
    }
    close(ns_fd);
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ifreq request{};
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name.c_str());
    if (fd < 0 || ioctl(fd, TUNSETIFF, &request) != 0) {
        std::fprintf(stderr, "talv_lan_relay: tap %s: %s\n", name.c_str(), std::strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

class Relay {
  public:
    Relay(const Impairment& impairment, int pc, int lan)
        : impairment_(impairment), fds_{pc, lan}, random_(std::random_device{}()) {}

    int run() {
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
            pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
            if (poll(p, 2, wait_ms()) < 0 && errno != EINTR) return 1;
            for (int side = 0; side < 2; ++side) {
                if ((p[side].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return 0;
                if ((p[side].revents & POLLIN) == 0) continue;
                const ssize_t n = read(fds_[side], buffer.data(), buffer.size());
                if (n < 0 && errno != EAGAIN && errno != EINTR) return 0;
                if (n > 0) take(side, {buffer.begin(), buffer.begin() + n});
            }
            deliver();
        }
    }

  private:
    double uniform() { return std::uniform_real_distribution<double>(0, 1)(random_); }

    void take(int from, std::vector<std::uint8_t> bytes) {
        if (uniform() < impairment_.loss) return;
        double delay = impairment_.delay_ms;
        if (impairment_.jitter_ms > 0) delay += (2 * uniform() - 1) * impairment_.jitter_ms;
        if (impairment_.reorder > 0 && uniform() < impairment_.reorder) delay = 0;
        const auto due = Clock::now() + std::chrono::microseconds(
                                            static_cast<long long>(std::max(delay, 0.0) * 1000));
        queues_[1 - from].push(Frame{due, order_++, std::move(bytes)});
    }

    // Frames whose time has come; one an interface cannot take (it is down) is lost.
    void deliver() {
        const Clock::time_point now = Clock::now();
        for (int to = 0; to < 2; ++to) {
            FrameQueue& queue = queues_[to];
            while (!queue.empty() && queue.top().due <= now) {
                const std::vector<std::uint8_t>& bytes = queue.top().bytes;
                [[maybe_unused]] ssize_t n = write(fds_[to], bytes.data(), bytes.size());
                queue.pop();
            }
        }
    }

    int wait_ms() const {
        Clock::time_point next = Clock::time_point::max();
        for (const FrameQueue& queue : queues_) {
            if (!queue.empty()) next = std::min(next, queue.top().due);
        }
        if (next == Clock::time_point::max()) return 1000;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left + 1, 0, 1000));
    }

    Impairment impairment_;
    int fds_[2];
    FrameQueue queues_[2];
    std::uint64_t order_ = 0;
    std::mt19937_64 random_;
};

}  // namespace

int main(int argc, char** argv) {
    Impairment impairment;
    if (argc < 5 || !parse_impairment(argc, argv, 5, impairment)) {
        std::fprintf(stderr,
                     "usage: talv_lan_relay PC_NS LAN_NS PC_IF LAN_IF [loss P%%] "
                     "[delay Dms [Jms]] [reorder P%%]\n");
        return 2;
    }
    // The lan side last: the relay then belongs to that namespace, whose removal ends it.
    const int pc = open_tap(argv[1], argv[3]);
    const int lan = pc >= 0 ? open_tap(argv[2], argv[4]) : -1;
    if (lan < 0) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    return Relay(impairment, pc, lan).run();
}
