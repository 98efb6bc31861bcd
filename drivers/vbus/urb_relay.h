// Carries the URB traffic of the older driver's ports between their hosts and the
// handles that plugged them in. A host writes requests (USB/IP wire form) on its end of
// a socket pair; each read of the owning handle returns one of them, unchanged apart
// from the sequence number, which the relay replaces with one unique across all ports of
// the daemon. Each write of the handle hands back one reply in host byte order (header
// and iso descriptors); the relay turns it back into wire form, restores the host's
// sequence number and gives it to the host of the port the request came from.
//
// A host's unlink never reaches the handle: the relay answers it at once and drops the
// late reply to the request it cancelled, so the reader only ever sees submits.
//
// Requests and replies carry up to 16 MiB of data (kMaxMessage). A submit that is larger,
// or whose reply could be, is answered to its host at once with the status -EOVERFLOW
// and its bytes are skipped; the port goes on. A message larger than a read asks for is
// kept for a read with room for it (the read ends with EMSGSIZE).
//
// Nothing toward a host ever blocks: what its socket does not take at once waits in the
// port's own queue (host_queue.h) and goes out when the host makes room, so a host that
// stops reading holds up none of the other ports and none of the daemon's clients. Past
// RelayLimits::queue_pause bytes queued the relay stops taking that host's requests, so
// no new replies pile up behind the old; it takes them again once half has drained. A
// host that takes no byte for RelayLimits::stall, or leaves more than queue_ceiling
// bytes queued (the replies to requests it had sent before the pause), ends its path.
//
// A reply the reader writes must fit the request it answers: the request's direction (or
// none, as servers leave it), at most the request's transfer length, the request's iso
// packet count. One that does not is refused and ends its port, logged, as below.
//
// When a port's path ends on the relay's side (its host hung up or sent what is not a
// request sequence, or takes nothing as above, or its reader answered out of bounds), the
// relay reports the port to its owner at once, which unplugs it, so the host fails
// whatever is outstanding. However a port goes (that, an unplug, the daemon letting it
// go), a handle left without ports has its reads end with ENODEV at once, so its reader
// never waits on a port that is gone.
//
// Every call runs on the device I/O server's loop thread, so nothing here is locked. The
// relay watches its ports' sockets and its stall timer through an epoll set of its own,
// which the server's loop watches as one descriptor.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "devio/server/devio_server.h"
#include "drivers/vbus/byte_buffer.h"
#include "drivers/vbus/host_queue.h"
#include "usbip/usbip_codec.h"

namespace drivers::vbus {

struct RelayLimits {
    // Bytes queued toward one host at which the relay stops taking its requests.
    std::size_t queue_pause = 16u << 20;
    // Bytes queued toward one host past which its path ends.
    std::size_t queue_ceiling = 64u << 20;
    // How long a host with bytes queued toward it may take none before its path ends.
    std::chrono::milliseconds stall{5000};
};

class UrbRelay {
  public:
    using HandleId = devio::HandleId;
    using ReadId = devio::ReadId;

    // The largest request or reply, header, data and iso descriptors together.
    static constexpr std::size_t kMaxMessage = 48 + (16u << 20) + 1024 * 16;

    // `port_ended` is called on the loop thread, outside any other call of the relay,
    // for a port whose path has ended; it is expected to unplug the port.
    UrbRelay(devio::Server& server, std::function<void(int port)> port_ended,
             RelayLimits limits = {})
        : server_(server), port_ended_(std::move(port_ended)), limits_(limits) {}
    // Call with the server's loop ended (or from it).
    ~UrbRelay();
    UrbRelay(const UrbRelay&) = delete;
    UrbRelay& operator=(const UrbRelay&) = delete;

    // Starts relaying `fd` (the daemon's end of the port's socket pair; the caller keeps
    // owning it) for `owner`. 0 or an errno value.
    int add_port(int port, HandleId owner, int fd);
    // Stops relaying the port and forgets its requests, delivered or not. When its owner
    // holds no other port, the owner's reads end with ENODEV.
    void remove_port(int port);

    void on_read(HandleId handle, ReadId read, std::size_t capacity);
    void on_cancel(HandleId handle, ReadId read);
    // Takes one reply and sends it on to its host. Only the header is read from the
    // message's own copy; the data goes out from where it lies, and iso descriptors are
    // copied out to be put in wire form.
    int on_write(HandleId handle, const devio::WrittenMessage& message);
    void handle_closed(HandleId handle);

  private:
    struct Link {
        HandleId owner = 0;
        int fd = -1;
        bool open = true;
        std::uint64_t generation = 0;
        ByteBuffer input;            // bytes of an incomplete request
        std::size_t skip = 0;        // bytes of a refused request still to come
        HostQueue out;               // bytes the host has not taken yet
        bool paused = false;         // its requests are not taken while `out` is this full
        std::uint32_t interest = 0;  // what the relay's epoll set waits for on `fd`
        std::chrono::steady_clock::time_point last_taken;  // the host last took a byte
    };
    // What the reader was handed, so that its answer is held to what the request allowed.
    struct Route {
        int port = 0;
        std::uint32_t host_seqnum = 0;
        bool in = false;
        std::uint32_t transfer_length = 0;
        std::uint32_t iso_packets = 0;  // 0: not an iso request
    };
    struct Message {
        int port = 0;
        ByteBuffer bytes;
    };
    struct PendingRead {
        ReadId read = 0;
        std::size_t capacity = 0;
    };
    struct HandleQueue {
        std::deque<Message> messages;
        std::deque<PendingRead> reads;
        bool ended = false;  // its ports ended on the relay's side and it holds none
        // Reads in `reads` cancelled since: skipped when their turn comes, and taken out
        // all at once when they are many, so that a cancel never scans the queue.
        std::unordered_set<ReadId> cancelled;
    };

    // Creates the relay's epoll set and stall timer and has the server watch them.
    int start_polling();
    void on_poll_ready();
    void on_port_event(int port, std::uint32_t events);
    void on_readable(int port, Link& link);
    void on_writable(int port, Link& link);
    // How much the next read of the host's stream asks for.
    static std::size_t read_size(const Link& link);
    // Waits for what the link needs now: requests unless paused, room while queued.
    void update_interest(int port, Link& link);
    void check_stalls();
    void arm_stall_timer(std::chrono::steady_clock::time_point when);
    void close_link(int port);
    // Stops reading the port and has its owner unplug it as soon as this call is done.
    void end_port(int port);
    void port_gone(int port, std::uint64_t generation);
    void end_reads_if_portless(HandleId owner);
    // Answers a host's request on the relay's own (a submit that fails, an unlink).
    void answer_host(int port, Link& link, const usbip::UrbHeader& request, std::uint32_t command,
                     std::int32_t status);
    // Takes every whole request from the front of the link's input. False when the
    // host's stream cannot be a request sequence.
    bool take_requests(int port, Link& link);
    void route_request(int port, Link& link, ByteBuffer bytes);
    // Answers a host's unlink and forgets the request it names.
    void answer_unlink(int port, Link& link, const usbip::UrbHeader& unlink);
    void send_to_host(int port, Link& link, std::span<const iovec> pieces);
    // Why a reply cannot answer its request (its direction, a longer actual_length than
    // the request's transfer length, another iso packet count), or null when it can.
    static const char* reply_fault(const Route& route, const usbip::UrbHeader& reply);
    void deliver(HandleId handle);
    // Message buffers handed out are kept for the next messages, so that requests up to
    // about a megabyte allocate nothing once the relay has run a while.
    ByteBuffer take_spare();
    void keep_spare(ByteBuffer bytes);
    std::uint32_t next_seqnum();

    devio::Server& server_;
    std::function<void(int)> port_ended_;
    const RelayLimits limits_;
    int poll_fd_ = -1;
    int timer_fd_ = -1;
    std::chrono::steady_clock::time_point timer_due_{};  // when armed, else the epoch
    std::map<int, Link> links_;
    std::map<std::uint32_t, Route> routes_;  // by the daemon's sequence number
    // Requests handed to the reader whose host will never see the answer (unlinked, or
    // the port went): their late replies are taken and dropped. By the daemon's
    // sequence number, with the handle that owns the answer.
    std::map<std::uint32_t, HandleId> dropped_;
    std::map<HandleId, HandleQueue> handles_;
    std::uint32_t last_seqnum_ = 0;
    std::uint64_t last_generation_ = 0;
    static constexpr std::size_t kSpares = 16;
    static constexpr std::size_t kSpareCapacity = 1100000;
    std::vector<ByteBuffer> spare_;
    std::vector<std::uint8_t> iso_wire_;  // a reply's iso descriptors, in wire form
};

}  // namespace drivers::vbus
