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
// Every call runs on the device I/O server's loop thread, so nothing here is locked.
#pragma once

#include <cstdint>
#include <deque>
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

    explicit UrbRelay(platform::devio::Server& server) : server_(server) {}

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
        std::vector<std::uint8_t> input;  // bytes of an incomplete request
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
    struct HandleQueue {
        std::deque<Message> messages;
        std::deque<ReadId> reads;
        // Reads in `reads` cancelled since: skipped when their turn comes, and taken out
        // all at once when they are many, so that a cancel never scans the queue.
        std::unordered_set<ReadId> cancelled;
    };

    void on_readable(int port);
    void close_link(int port);
    // Takes every whole request from the front of the link's input. False when the
    // host's stream cannot be a request sequence.
    bool take_requests(int port, Link& link);
    void route_request(int port, Link& link, std::vector<std::uint8_t> bytes);
    // Answers a host's unlink and forgets the request it names.
    void answer_unlink(int port, Link& link, const std::vector<std::uint8_t>& bytes);
    void send_to_host(int port, Link& link, const std::uint8_t* data, std::size_t size);
    void deliver(HandleId handle);
    std::uint32_t next_seqnum();

    platform::devio::Server& server_;
    std::map<int, Link> links_;
    std::map<std::uint32_t, Route> routes_;  // by the daemon's sequence number
    // Requests handed to the reader and then unlinked by their host: their late replies
    // are taken and dropped. By the daemon's sequence number, with the port.
    std::map<std::uint32_t, int> unlinked_;
    std::map<HandleId, HandleQueue> handles_;
    std::uint32_t last_seqnum_ = 0;
};

}  // namespace drivers::vbus
