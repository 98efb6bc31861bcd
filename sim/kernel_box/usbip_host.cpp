/*
 * Moves a USB device between its own driver and usbip-host by writing bus ids to sysfs attributes,
 * then reads the driver link back to learn what the kernel really did. The object keeps no record
 * of devices: answers come from sysfs each time, so a change made by another process is seen too.
 * When a step of bind fails after the match entry is in place, release undoes the earlier ones.
 */
#include "sim/kernel_box/usbip_host.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace kernelbox {
namespace {

constexpr const char* kDriver = "usbip-host";
// usbip_status of a device usbip-host holds and nobody has imported.
constexpr int kStatusAvailable = 1;

}  // namespace

std::string UsbipHost::driver_of(const std::string& busid) const {
    const std::string link = sysfs_ + "/bus/usb/devices/" + busid + "/driver";
    char target[PATH_MAX];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    // A device without a driver has no link, so readlink fails and the empty result means unbound.
    if (n <= 0) return {};
    std::string t(target, static_cast<size_t>(n));
    size_t slash = t.rfind('/');
    return slash == std::string::npos ? t : t.substr(slash + 1);
}

bool UsbipHost::write_attribute(const std::string& path, const std::string& value,
                                std::string& error) const {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    ssize_t n = write(fd, value.data(), value.size());
    // close may change errno, so the write's value is kept first; a short write is told as EIO.
    int saved = errno;
    close(fd);
    if (n != static_cast<ssize_t>(value.size())) {
        error = "write '" + value + "' to " + path + ": " + std::strerror(n < 0 ? saved : EIO);
        return false;
    }
    return true;
}

bool UsbipHost::bind(const std::string& busid, std::string& error) {
    const std::string drivers = sysfs_ + "/bus/usb/drivers/";
    if (driver_of(busid) == kDriver) return true;
    // usbip-host accepts only listed bus ids, so the entry must come before the bind.
    if (!write_attribute(drivers + kDriver + "/match_busid", "add " + busid, error)) return false;
    const std::string current = driver_of(busid);
    if (!current.empty() && !write_attribute(drivers + current + "/unbind", busid, error)) {
        release(busid);
        return false;
    }
    if (!write_attribute(drivers + kDriver + "/bind", busid, error) ||
        driver_of(busid) != kDriver) {
        if (error.empty()) error = busid + " was not taken by " + kDriver;
        release(busid);
        return false;
    }
    return true;
}

void UsbipHost::release(const std::string& busid) {
    const std::string drivers = sysfs_ + "/bus/usb/drivers/";
    std::string ignored;
    if (driver_of(busid) == kDriver) write_attribute(drivers + kDriver + "/unbind", busid, ignored);
    // Unlisted before the probe below, or usbip-host could claim the device again.
    write_attribute(drivers + kDriver + "/match_busid", "del " + busid, ignored);
    if (driver_of(busid).empty())
        write_attribute(sysfs_ + "/bus/usb/drivers_probe", busid, ignored);
}

bool UsbipHost::available(const std::string& busid) const {
    if (driver_of(busid) != kDriver) return false;
    std::ifstream in(sysfs_ + "/bus/usb/devices/" + busid + "/usbip_status");
    int status = 0;
    return static_cast<bool>(in >> status) && status == kStatusAvailable;
}

bool UsbipHost::hand_socket(const std::string& busid, int fd, std::string& error) {
    // The kernel looks the number up among the writing process's descriptors.
    return write_attribute(sysfs_ + "/bus/usb/devices/" + busid + "/usbip_sockfd",
                           std::to_string(fd), error);
}

}  // namespace kernelbox
