// The boxes' management agent on UDP port 50000: discovery replies, sealed settings
// queries and writes, page writes (page 16 sets the password) and reboots.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sim/box/box.h"
#include "sim/box/event_loop.h"
#include "sim/box/seal.h"

namespace boxsim {

inline constexpr uint16_t kMgmtPort = 50000;
inline constexpr uint16_t kPcPort = 60000;

class MgmtAgent {
  public:
    MgmtAgent(EventLoop& loop, std::vector<Box>& boxes, const Sealer& sealer,
              int reboot_silence_ms);
    ~MgmtAgent();
    MgmtAgent(const MgmtAgent&) = delete;
    MgmtAgent& operator=(const MgmtAgent&) = delete;

    // Binds 0.0.0.0:50000; false with the reason in `error`.
    bool open(std::string& error);

  private:
    using Packet = std::array<uint8_t, kPacketSize>;
    struct Outgoing {
        sockaddr_in to;
        in_addr from;
        Packet data;
    };

    void on_pacing_tick();
    void refill();
    void arm_pacing(bool on);
    void receive_all();
    void handle_request(const Packet& request, const sockaddr_in& sender);
    void answer_discovery(Box& box, const sockaddr_in& sender);
    void answer_addressed(Box& box, const Packet& request, const sockaddr_in& sender);
    enum class Outcome { reply, refuse, silence };
    // Builds the sealed reply to an opened request.
    Outcome carry_out(Box& box, const Packet& request, Packet& reply);
    void send_reply(const Box& box, const Packet& reply, const sockaddr_in& sender);
    bool send_now(const Outgoing& out);

    EventLoop& loop_;
    std::vector<Box>& boxes_;
    const Sealer& sealer_;
    int reboot_silence_ms_;
    int fd_ = -1;
    int timer_fd_ = -1;
    std::deque<Outgoing> queue_;  // replies waiting for their turn
    double tokens_ = 0;
    Clock::time_point refilled_{};
};

}  // namespace boxsim
