#include "drivers/vbus/host_queue.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace drivers::vbus {
namespace {

// Small messages queued behind each other share a chunk, so that a burst of short
// answers costs one allocation and one iovec entry rather than one each.
constexpr std::size_t kShareChunk = 64 * 1024;
// Chunks handed to one sendmsg.
constexpr std::size_t kFlushPieces = 64;

// Bytes sent, 0 when the socket has no room, or -1 with errno set.
ssize_t send_pieces(int fd, const iovec* pieces, std::size_t count) {
    msghdr m{};
    m.msg_iov = const_cast<iovec*>(pieces);
    m.msg_iovlen = count;
    for (;;) {
        const ssize_t n = sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

}  // namespace

int HostQueue::send(int fd, std::span<const iovec> pieces) {
    // Behind a queue the message waits its turn: the socket was full a moment ago and
    // the owner is waiting for room, so trying now would find none.
    if (!empty()) {
        keep(pieces, 0);
        return 0;
    }
    std::size_t total = 0;
    for (const iovec& p : pieces) total += p.iov_len;
    const ssize_t n = send_pieces(fd, pieces.data(), pieces.size());
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) < total) keep(pieces, static_cast<std::size_t>(n));
    return 0;
}

void HostQueue::keep(std::span<const iovec> pieces, std::size_t skip) {
    std::size_t size = 0;
    for (const iovec& p : pieces) size += p.iov_len;
    size -= skip;
    const bool share =
        !chunks_.empty() && size < kShareChunk && chunks_.back().size() < kShareChunk;
    if (!share) chunks_.emplace_back().reserve(size);
    std::vector<std::uint8_t>& chunk = chunks_.back();
    for (const iovec& p : pieces) {
        const auto* data = static_cast<const std::uint8_t*>(p.iov_base);
        const std::size_t passed = std::min(skip, p.iov_len);
        skip -= passed;
        chunk.insert(chunk.end(), data + passed, data + p.iov_len);
    }
    bytes_ += size;
}

int HostQueue::flush(int fd, bool& moved) {
    moved = false;
    while (!empty()) {
        iovec pieces[kFlushPieces];
        std::size_t count = 0;
        std::size_t offered = 0;
        for (auto it = chunks_.begin(); it != chunks_.end() && count < kFlushPieces; ++it) {
            const std::size_t skip = count == 0 ? front_sent_ : 0;
            pieces[count].iov_base = it->data() + skip;
            pieces[count].iov_len = it->size() - skip;
            offered += pieces[count].iov_len;
            ++count;
        }
        const ssize_t n = send_pieces(fd, pieces, count);
        if (n < 0) return errno;
        if (n == 0) return 0;
        moved = true;
        std::size_t sent = static_cast<std::size_t>(n);
        bytes_ -= sent;
        while (sent > 0) {
            const std::size_t left = chunks_.front().size() - front_sent_;
            if (sent < left) {
                front_sent_ += sent;
                break;
            }
            sent -= left;
            chunks_.pop_front();
            front_sent_ = 0;
        }
        // A short send means the socket is full: asking again now would find no room.
        if (static_cast<std::size_t>(n) < offered) return 0;
    }
    return 0;
}

void HostQueue::clear() {
    chunks_.clear();
    front_sent_ = 0;
    bytes_ = 0;
}

}  // namespace drivers::vbus
