// The bytes on their way to one port's host, written without ever blocking the loop.
//
// A message goes out with one non-blocking sendmsg straight from where its pieces lie
// (a header built on the stack, the data where the caller has it), so the common case
// copies nothing of ours. Only what the socket does not take at once is copied into the
// queue, and the queue then goes out in order as the host makes room. Nothing here
// watches the socket: the owner asks for writability while the queue is not empty and
// calls flush() when it comes.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace drivers::vbus {

class HostQueue {
  public:
    // Sends one message made of `pieces` after whatever is queued. 0, or the errno
    // value of a socket that takes nothing more (the host has gone).
    int send(int fd, std::span<const iovec> pieces);
    // Sends as much of the queue as the socket takes now. 0, or an errno value as above.
    // `moved` tells whether any byte went out.
    int flush(int fd, bool& moved);

    bool empty() const { return bytes_ == 0; }
    std::size_t bytes() const { return bytes_; }
    void clear();

  private:
    void keep(std::span<const iovec> pieces, std::size_t skip);

    std::deque<std::vector<std::uint8_t>> chunks_;
    std::size_t front_sent_ = 0;  // bytes of the first chunk already out
    std::size_t bytes_ = 0;       // bytes queued, not counting those already out
};

}  // namespace drivers::vbus
