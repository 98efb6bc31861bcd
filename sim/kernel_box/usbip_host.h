// Handing devices of this machine to the kernel's usbip-host driver and back, through
// its sysfs files.
#pragma once

#include <string>

namespace kernelbox {

class UsbipHost {
  public:
    explicit UsbipHost(std::string sysfs) : sysfs_(std::move(sysfs)) {}

    // Moves BUSID from its driver to usbip-host.
    bool bind(const std::string& busid, std::string& error);
    // Gives BUSID back to the driver the kernel picks for it; ends any attachment.
    void release(const std::string& busid);
    // True when BUSID is held by usbip-host and not attached anywhere.
    bool available(const std::string& busid) const;
    // Lets the kernel carry BUSID's URBs on the connected socket `fd` of this process.
    bool hand_socket(const std::string& busid, int fd, std::string& error);

  private:
    std::string driver_of(const std::string& busid) const;
    bool write_attribute(const std::string& path, const std::string& value,
                         std::string& error) const;

    std::string sysfs_;
};

}  // namespace kernelbox
