// Whole-buffer transfers on a blocking stream socket, retried across interruptions and
// short transfers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace drivers {

// 0 when every byte went out, else an errno value (EPIPE when the peer stopped taking).
int send_all(int fd, const std::uint8_t* data, std::size_t size);
// 0 when every byte came, else an errno value (ECONNRESET when the peer closed first).
int receive_all(int fd, std::uint8_t* data, std::size_t size);

}  // namespace drivers
