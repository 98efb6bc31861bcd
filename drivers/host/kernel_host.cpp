/*
 * Puts imported devices on vhci_hcd ports by writing text to the controller's sysfs files, and
 * judges from the status read back, together with the port's record where records are kept,
 * whether a port is still its own. held_ maps each kernel port to its descriptor and record:
 * attaching and the constructor's reconcile() fill it, releasing and forget_unclaimed() empty it.
 * Where both locks are needed, mutex_ is taken before the records' lock. A descriptor handed over
 * stays open here until its port is released, so its number cannot come up again for another
 * attach meanwhile.
 */
#include "drivers/host/kernel_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "drivers/host/daemon_log.h"
#include "drivers/host/host_control.h"

namespace drivers {
namespace {

// A port the kernel refuses as taken is passed over; this many refusals end the attempt.
constexpr int kAttachTries = 4;

bool wants_super_speed(std::uint32_t speed) {
    return speed >= usbip::kSpeedSuper;
}

usbip::ImportedDevice device_of(const PortRecord& r) {
    usbip::ImportedDevice d;
    d.busid = r.busid;
    // A devid carries the bus number in its upper 16 bits and the device number in the lower:
    // 65538 (0x10002) gives bus 1, device 2.
    d.busnum = r.devid >> 16;
    d.devnum = r.devid & 0xFFFF;
    d.speed = r.speed;
    d.vendor = r.vendor;
    d.product = r.product;
    return d;
}

}  // namespace

KernelHost::KernelHost(std::string sysfs_root, std::string owner, std::string records_dir)
    : dir_(controller_dir(sysfs_root)), owner_(std::move(owner)) {
    // With records_ left closed, here or after a failed open, the status alone decides whose a
    // port is, and nothing is recovered.
    if (owner_.empty() || records_dir.empty()) return;
    if (int e = records_.open(records_dir)) {
        drivers::log_line(drivers::LogLevel::Warning, "no records of attached ports in %s: %s",
                          records_dir.c_str(), std::strerror(e));
        return;
    }
    platform::MutexGuard lock(mutex_);
    reconcile();
}

KernelHost::~KernelHost() {
    // Recovered ports that no driver claimed are in held_ too, so they are let go here as well.
    // Each release erases its entry first, so the loop ends even if the status cannot be read.
    platform::MutexGuard lock(mutex_);
    while (!held_.empty()) release_locked(held_.begin()->first);
}

std::uint32_t KernelHost::kind() const {
    return host_control::kHostKernel;
}

std::string KernelHost::controller_dir(const std::string& sysfs_root) {
    return sysfs_root + "/devices/platform/vhci_hcd.0";
}

bool KernelHost::loaded(const std::string& sysfs_root) {
    struct stat st {};
    return stat(controller_dir(sysfs_root).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool KernelHost::read_status(std::vector<VhciPort>& out) const {
    return read_vhci_ports(dir_, out);
}

const VhciPort* KernelHost::find_port(const std::vector<VhciPort>& ports, int port) {
    for (const VhciPort& p : ports)
        if (p.port == port) return &p;
    return nullptr;
}

// Not only "in use": between the attach and the device's enumeration the kernel may show
// another state, and the port is ours as long as it is not free and carries our number.
bool KernelHost::shows_ours(const VhciPort* line, long sockfd) {
    return line != nullptr && line->state != kVhciPortFree && line->sockfd == sockfd;
}

bool KernelHost::record_names_us(int port, long sockfd) const {
    if (!records_.is_open()) return true;
    PortRecord r;
    return records_.read(port, r) && r.owner == owner_ && r.sockfd == sockfd;
}

bool KernelHost::is_ours(const std::vector<VhciPort>& ports, int port, long sockfd) const {
    return shows_ours(find_port(ports, port), sockfd) && record_names_us(port, sockfd);
}

int KernelHost::write_file(const char* name, const std::string& text) const {
    int fd = open((dir_ + "/" + name).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    ssize_t n = write(fd, text.data(), text.size());
    // A short write counts as a failure, because the kernel takes the text of one write as a whole
    // request. errno is saved before close() can change it.
    int error = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
    close(fd);
    return error;
}

// Under the records' lock, so that the other daemon is not attaching meanwhile: a record
// whose port the kernel no longer holds with its descriptor is dropped, whoever wrote it;
// our own that the kernel still holds are taken back.
void KernelHost::reconcile() {
    PortRecords::Lock files(records_);
    std::vector<VhciPort> ports;
    // An unreadable status proves no record stale, so all of them stay.
    if (!read_status(ports)) return;
    for (int port : records_.ports()) {
        PortRecord r;
        if (!records_.read(port, r)) {
            records_.remove(port);
            continue;
        }
        const VhciPort* line = find_port(ports, port);
        // Descriptor numbers recur easily, so the devid must match as well before the port is
        // taken for the recorded attach.
        if (!shows_ours(line, r.sockfd) || line->devid != r.devid) {
            records_.remove(port);
            continue;
        }
        if (r.owner != owner_) continue;
        // The descriptor belonged to the earlier process, hence -1. The port was just seen as
        // ours, so it gets no grace period later, and it stays unclaimed until recovered() hands
        // it over.
        Held held{-1, r, std::chrono::steady_clock::now(), true, false};
        held_[port] = held;
        recovered_.push_back(
            RecoveredDevice{port, r.owner_port, r.host, r.service, r.attached_by, device_of(r)});
        drivers::log_line(drivers::LogLevel::Info,
                          "vhci_hcd port %d still holds %s from %s: taken back", port,
                          r.busid.c_str(), r.host.c_str());
    }
}

int KernelHost::attach(int fd, const usbip::ImportedDevice& device) {
    platform::MutexGuard lock(mutex_);
    // Held from the status read to the written record, so that the other daemon cannot pick the
    // same free port in between.
    PortRecords::Lock files(records_);
    return attach_locked(fd, device);
}

int KernelHost::attach_locked(int fd, const usbip::ImportedDevice& device) {
    const bool super = wants_super_speed(device.speed);
    std::set<int> refused;
    for (int tries = 0; tries < kAttachTries; ++tries) {
        std::vector<VhciPort> ports;
        if (!read_status(ports)) return -ENXIO;
        // Runs before the choice, since a stale recovered entry in held_ would keep its freed port
        // from being chosen.
        forget_unclaimed(ports);
        const VhciPort* chosen = nullptr;
        for (const VhciPort& p : ports) {
            // A port still in held_ is passed over even if the status shows it free: a new entry
            // would overwrite the old one, whose descriptor is yet to be closed.
            if (p.super_speed != super || p.state != kVhciPortFree || held_.count(p.port) ||
                refused.count(p.port))
                continue;
            chosen = &p;
            break;
        }
        // ENOSPC means no port was on offer from the start; EBUSY means those tried were refused.
        if (chosen == nullptr) return refused.empty() ? -ENOSPC : -EBUSY;
        const int port = chosen->port;
        // Port 3, descriptor 7, devid 65538 and speed 3 give "3 7 65538 3".
        std::string text = std::to_string(port) + " " + std::to_string(fd) + " " +
                           std::to_string(device.devid()) + " " + std::to_string(device.speed);
        if (int e = write_file("attach", text)) {
            // Somebody outside these daemons took the port after we read the status.
            if (e == EBUSY) {
                refused.insert(port);
                continue;
            }
            return -e;
        }
        PortRecord r;
        r.owner = owner_;
        r.port = port;
        r.sockfd = fd;
        r.devid = device.devid();
        r.speed = device.speed;
        r.vendor = device.vendor;
        r.product = device.product;
        r.busid = device.busid;
        // Unrecorded, the port would not count as ours: it is given back at once.
        if (int e = records_.is_open() ? records_.write(r) : 0) {
            write_file("detach", std::to_string(port));
            drivers::log_line(drivers::LogLevel::Warning,
                              "vhci_hcd port %d given back: its record cannot be written: %s", port,
                              std::strerror(e));
            return -e;
        }
        // Only from here on does the host own `fd`; every error return above leaves it to the
        // caller.
        held_[port] = Held{fd, r, std::chrono::steady_clock::now(), false, true};
        return port;
    }
    return -EBUSY;
}

void KernelHost::release_locked(int id) {
    auto it = held_.find(id);
    if (it == held_.end()) return;
    Held held = it->second;
    held_.erase(it);
    {
        PortRecords::Lock files(records_);
        std::vector<VhciPort> ports;
        // The port may be somebody else's by now, and the record with it.
        const bool ours = read_status(ports) && is_ours(ports, id, held.record.sockfd);
        if (ours) write_file("detach", std::to_string(id));
        if (records_.is_open() && record_names_us(id, held.record.sockfd)) records_.remove(id);
    }
    // Closed after the checks, so that the number stays taken while status and record are compared
    // with it.
    if (held.fd >= 0) close(held.fd);
}

// Claimed entries stay even when their port is gone, because a driver still knows the id and will
// detach it. The caller holds the records' lock.
void KernelHost::forget_unclaimed(const std::vector<VhciPort>& ports) {
    for (auto it = held_.begin(); it != held_.end();) {
        const bool drop =
            !it->second.claimed && !is_ours(ports, it->first, it->second.record.sockfd);
        if (!drop) {
            ++it;
            continue;
        }
        PortRecord r;
        if (records_.read(it->first, r) && r.owner == owner_ &&
            r.sockfd == it->second.record.sockfd)
            records_.remove(it->first);
        const int port = it->first;
        // Dropped here too, or recovered() would hand out a port number that may since carry a new
        // device.
        std::erase_if(recovered_, [port](const RecoveredDevice& d) { return d.id == port; });
        it = held_.erase(it);
    }
}

void KernelHost::detach(int id) {
    platform::MutexGuard lock(mutex_);
    release_locked(id);
}

bool KernelHost::gone(int id) {
    return !gone_among({id}).empty();
}

std::vector<int> KernelHost::gone_among(const std::vector<int>& ids) {
    platform::MutexGuard lock(mutex_);
    std::vector<VhciPort> ports;
    const bool read = read_status(ports);
    std::vector<int> out;
    for (int id : ids)
        if (gone_locked(id, read ? &ports : nullptr)) out.push_back(id);
    return out;
}

bool KernelHost::gone_locked(int id, const std::vector<VhciPort>* status) {
    auto it = held_.find(id);
    if (it == held_.end()) return true;
    if (status != nullptr && shows_ours(find_port(*status, id), it->second.record.sockfd)) {
        // Our number on a port recorded as the other daemon's: ours went, and the other
        // took the port with the same number.
        if (!record_names_us(id, it->second.record.sockfd)) return true;
        it->second.seen = true;
        return false;
    }
    // A port never seen as ours is still there 400 ms after the attach and gone from 1000 ms on;
    // one seen before is gone as soon as the status stops showing it.
    return it->second.seen || std::chrono::steady_clock::now() - it->second.since >= kAttachGrace;
}

void KernelHost::describe(int id, int owner_port, const std::string& host,
                          const std::string& service, std::uint32_t attached_by) {
    platform::MutexGuard lock(mutex_);
    auto it = held_.find(id);
    if (it == held_.end()) return;
    PortRecord& r = it->second.record;
    r.owner_port = owner_port;
    r.host = host;
    r.service = service;
    r.attached_by = attached_by;
    PortRecords::Lock files(records_);
    // The record on disk is rewritten only while it still names this attach, so that another
    // daemon's record for the port is not overwritten.
    PortRecord written;
    if (records_.read(id, written) && written.owner == owner_ && written.sockfd == r.sockfd)
        records_.write(r);
}

std::vector<RecoveredDevice> KernelHost::recovered() {
    platform::MutexGuard lock(mutex_);
    // Once claimed, an entry is left alone by forget_unclaimed() and goes only through a release.
    // The list is handed over once; a second call returns it empty.
    for (const RecoveredDevice& r : recovered_) {
        auto it = held_.find(r.id);
        if (it != held_.end()) it->second.claimed = true;
    }
    return std::exchange(recovered_, {});
}

bool KernelHost::query(int id, PortState& out) {
    out = PortState{};
    out.host = host_control::kHostKernel;
    long sockfd = -1;
    {
        platform::MutexGuard lock(mutex_);
        auto it = held_.find(id);
        if (it == held_.end()) return false;
        // Copied out so that the status and record are read without holding mutex_.
        sockfd = it->second.record.sockfd;
    }
    std::vector<VhciPort> ports;
    out.state = read_status(ports) && is_ours(ports, id, sockfd) ? host_control::kPortEnumerated
                                                                 : host_control::kPortDisconnected;
    return true;
}

int KernelHost::run_workload(int, const Workload&) {
    return ENOTSUP;
}

}  // namespace drivers
