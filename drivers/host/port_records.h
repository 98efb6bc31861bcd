// What a driver daemon noted about each vhci_hcd port it attached, kept beside the device
// I/O registry so that a daemon started again finds the devices it attached before: one
// small file per kernel port ("port-N") in a folder only root (the daemon's user) may
// enter, written whole (a temporary file renamed into place), read without following
// links and up to a bounded size. A lock file in the same folder keeps the two driver
// daemons from choosing the same free port at once.
//
// A record is "key=value" lines; texts are kept with '%XX' for bytes outside the
// printable range and for '%' and '=', so a text can never start a line of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace drivers {

struct PortRecord {
    std::string owner;  // the daemon that attached it
    int port = -1;      // the kernel's port number
    long sockfd = -1;   // as the status file shows it
    std::uint32_t devid = 0;
    std::uint32_t speed = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::string busid;
    // What the owner told about it (its own port number, where it imported it from).
    int owner_port = -1;
    std::string host;
    std::string service;
    // The uid whose request attached it (who may detach it besides root); 0 when the
    // record does not say.
    std::uint32_t attached_by = 0;
};

std::string format_port_record(const PortRecord& r);
// False for a text that is not a whole record.
bool parse_port_record(const std::string& text, PortRecord& out);

class PortRecords {
  public:
    PortRecords() = default;
    ~PortRecords();
    PortRecords(const PortRecords&) = delete;
    PortRecords& operator=(const PortRecords&) = delete;

    // Opens (creating it when missing) the folder `dir`, which must be a real directory of
    // this user that nobody else may write into; a folder of this user with looser modes
    // is closed down to 0700. 0, or an errno value (EPERM for a folder refused).
    int open(const std::string& dir);
    bool is_open() const { return dir_fd_ >= 0; }

    // 0, or an errno value.
    int write(const PortRecord& r) const;
    // The record of `port`; false when there is none or it does not parse.
    bool read(int port, PortRecord& out) const;
    void remove(int port) const;
    // The ports that have a record file, at most kMaxRecords of them.
    std::vector<int> ports() const;

    // Holds the folder's lock for the two daemons' attach and detach. Gives up after about
    // a second (then the caller goes on unlocked: a port taken meanwhile is refused by the
    // kernel and chosen again). Unlocks on destruction.
    class Lock {
      public:
        explicit Lock(const PortRecords& records);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        int fd_ = -1;
    };

    static constexpr std::size_t kMaxRecordBytes = 8192;
    static constexpr std::size_t kMaxRecords = 4096;

  private:
    int dir_fd_ = -1;
};

}  // namespace drivers
