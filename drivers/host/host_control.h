// Private control requests that both driver daemons serve on their interface beside the
// tool's own codes, so that tests and benchmarks can see what the host made of a plugged
// device and have it move data. The tool never sends them.
//
// Records are little-endian with fixed offsets and begin with a u32 size word.
//
// Query port (in: kQueryIn bytes, out: kPortStateSize bytes)
//   in   0 u32 port: the daemon's port (ude: as its listing reports it; vbus: 1..127)
//   out  0 u32 size = 64
//        4 u32 host: 1 kernel, 2 emulated
//        8 u32 state: 0 empty port, 1 enumerating, 2 enumerated (configuration set),
//                     3 enumeration failed, 4 disconnected (the connection ended)
//       12 u32 descriptors seen: bit 0 device, bit 1 configuration (9 bytes),
//                     bit 2 whole configuration, bit 3 SET_CONFIGURATION accepted
//       16 u16 idVendor, 18 u16 idProduct (from the device descriptor)
//       20 u8  configuration value, 21 u8 interfaces,
//       22 u8  first bulk IN endpoint address (0 none), 23 u8 first bulk OUT (0 none)
//       24 u32 workload state: 0 none yet, 1 running, 2 done, 3 failed
//       28 i32 workload result: 0, or the failing URB status / negative errno
//       32 u64 bytes moved by the last workload
//       40 u32 Checksum (below) of those bytes in transfer order
//       44 u32 URBs completed since plug-in (enumeration included)
//       48 u64 microseconds the last workload took
//       56 u64 data bytes moved since plug-in, both directions
//   The kernel host fills size, host and state (2 while its port is in use, else 4).
//
// Run workload (in: kWorkloadSize bytes, no output): starts at once and runs on; follow
// it with the query. Refused with EBUSY while one runs, ENODEV for an empty port,
// ENOTSUP on the kernel host or for a device without the endpoint.
//    0 u32 size = 24, or 28 with the field below
//    4 u32 port
//    8 u32 kind: 1 read from the first bulk IN endpoint, 2 write to the first bulk OUT
//   12 u32 bytes per URB (0: 65536; at most 32 MiB, more than a driver carries, so that
//          a URB too large for it can be asked for)
//   16 u64 total bytes
//   24 u32 URBs kept in flight (0 or absent: 4; at most kMaxDepth)
//   Written data: byte k of the workload (k from 0) is k % 251.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/byte_order.h"

namespace drivers::host_control {

inline constexpr std::uint32_t kUdeQueryPort = 0x22E400;     // device type 0x22, function 0x900
inline constexpr std::uint32_t kUdeRunWorkload = 0x22E404;   // function 0x901
inline constexpr std::uint32_t kVbusQueryPort = 0x2A6400;    // device type 0x2A, function 0x900
inline constexpr std::uint32_t kVbusRunWorkload = 0x2A6404;  // function 0x901

inline constexpr std::size_t kQueryIn = 4;
inline constexpr std::size_t kPortStateSize = 64;
inline constexpr std::size_t kWorkloadSize = 24;
inline constexpr std::size_t kWorkloadSizeWithDepth = 28;

enum HostKind : std::uint32_t { kHostKernel = 1, kHostEmulated = 2 };
enum PortStateCode : std::uint32_t {
    kPortEmpty = 0,
    kPortEnumerating = 1,
    kPortEnumerated = 2,
    kPortFailed = 3,
    kPortDisconnected = 4,
};
enum SeenBits : std::uint32_t {
    kSeenDevice = 1,
    kSeenConfigHeader = 2,
    kSeenConfigWhole = 4,
    kSeenConfigurationSet = 8,
};
enum WorkloadKind : std::uint32_t { kBulkRead = 1, kBulkWrite = 2 };
enum WorkloadState : std::uint32_t {
    kWorkNone = 0,
    kWorkRunning = 1,
    kWorkDone = 2,
    kWorkFailed = 3,
};

inline constexpr std::uint32_t kDefaultChunk = 65536;
inline constexpr std::uint32_t kDefaultDepth = 4;
inline constexpr std::uint32_t kMaxDepth = 64;
inline constexpr std::uint32_t kMaxChunk = 32u << 20;

// A checksum of a byte stream that does not depend on how the stream is cut into
// pieces: four lanes of 64-bit words, each lane x -> (x ^ word) * odd, which keeps any
// two different streams of one length apart word by word, and fast enough not to
// weigh on a workload moving hundreds of megabytes a second.
class Checksum {
  public:
    void add(const std::uint8_t* data, std::size_t size) {
        total_ += size;
        while (size > 0 && held_ > 0) {
            block_[held_++] = *data++;
            --size;
            if (held_ == kBlock) {
                mix(block_);
                held_ = 0;
            }
        }
        for (; size >= kBlock; data += kBlock, size -= kBlock) mix(data);
        for (; size > 0; --size) block_[held_++] = *data++;
    }

    std::uint32_t value() const {
        std::uint64_t h = total_ * kOdd;
        for (std::size_t i = 0; i < kLanes; ++i) h = (h ^ lanes_[i]) * kOdd;
        for (std::size_t i = 0; i < held_; ++i) h = (h ^ block_[i]) * kOdd;
        return static_cast<std::uint32_t>(h ^ (h >> 32));
    }

  private:
    static constexpr std::size_t kLanes = 4;
    static constexpr std::size_t kBlock = 8 * kLanes;
    static constexpr std::uint64_t kOdd = 0x100000001B3ull;  // the 64-bit FNV prime

    void mix(const std::uint8_t* block) {
        for (std::size_t i = 0; i < kLanes; ++i) {
            lanes_[i] = (lanes_[i] ^ platform::load_le64(block + 8 * i)) * kOdd;
        }
    }

    std::uint64_t lanes_[kLanes] = {0xCBF29CE484222325ull, 1, 2, 3};
    std::uint8_t block_[kBlock] = {};
    std::size_t held_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace drivers::host_control
