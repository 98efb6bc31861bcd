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
// When a port's path ends on the relay's side (its host hung up or sent what is not a
// request sequence, a reply could not be handed to it), the relay reports the port to
// its owner at once, which unplugs it, so the host fails whatever is outstanding. A
// handle left without ports then has its reads end with ENODEV.
//
// Every call runs on the device I/O server's loop thread, so nothing here is locked.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <unordered_set>
#include <vector>

#include "platform/devio/devio_server.h"

namespace drivers::vbus {

class UrbRelay {
  public:
    using HandleId = platform::devio::HandleId;
    using ReadId = platform::devio::ReadId;

    // The largest request or reply, header, data and iso descriptors together.
    static constexpr std::size_t kMaxMessage = 48 + (16u << 20) + 1024 * 16;

    // `port_ended` is called on the loop thread, outside any other call of the relay,
    // for a port whose path has ended; it is expected to unplug the port.
    UrbRelay(platform::devio::Server& server, std::function<void(int port)> port_ended)
        : server_(server), port_ended_(std::move(port_ended)) {}

    // Starts relaying `fd` (the daemon's end of the port's socket pair; the caller keeps
    // owning it) for `owner`. 0 or an errno value.
    int add_port(int port, HandleId owner, int fd);
    // Stops relaying the port and forgets its requests, delivered or not.
    void remove_port(int port);

    void on_read(HandleId handle, ReadId read, std::size_t capacity);
    void on_cancel(HandleId handle, ReadId read);
    // Takes one reply; its bytes are changed into wire form in place.
    int on_write(HandleId handle, std::span<std::uint8_t> data);
    void handle_closed(HandleId handle);

  private:
    struct Link {
        HandleId owner = 0;
        int fd = -1;
        bool open = true;
        std::uint64_t generation = 0;
        std::vector<std::uint8_t> input;  // bytes of an incomplete request
        std::size_t skip = 0;             // bytes of a refused request still to come
    };
    struct Route {
        int port = 0;
        std::uint32_t host_seqnum = 0;
        bool in = false;
    };
    struct Message {
        int port = 0;
        std::vector<std::uint8_t> bytes;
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

    void on_readable(int port);
    void close_link(int port);
    // Stops reading the port and has its owner unplug it as soon as this call is done.
    void end_port(int port);
    void port_gone(int port, std::uint64_t generation);
    // Answers a submit at once with a failure status, without the reader seeing it.
    void fail_request(int port, Link& link, const std::uint8_t* header, std::int32_t status);
    // Takes every whole request from the front of the link's input. False when the
    // host's stream cannot be a request sequence.
    bool take_requests(int port, Link& link);
    void route_request(int port, Link& link, std::vector<std::uint8_t> bytes);
    // Answers a host's unlink and forgets the request it names.
    void answer_unlink(int port, Link& link, const std::vector<std::uint8_t>& bytes);
    void send_to_host(int port, Link& link, const std::uint8_t* data, std::size_t size);
    void deliver(HandleId handle);
    // Message buffers handed out are kept for the next messages, so that requests up to
    // about a megabyte allocate nothing once the relay has run a while.
    std::vector<std::uint8_t> take_spare();
    void keep_spare(std::vector<std::uint8_t> bytes);
    std::uint32_t next_seqnum();

    platform::devio::Server& server_;
    std::function<void(int)> port_ended_;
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
    std::vector<std::vector<std::uint8_t>> spare_;
};

}  // namespace drivers::vbus
