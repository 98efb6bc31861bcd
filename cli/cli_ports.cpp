/*
 * Gets device lists from a box over TCP and from either driver, and turns them all into CliDevice
 * rows. Calls that fail return -1 with a platform::Error filled in. On top of these sit two
 * blocking loops that hold a device until a stop callback answers true. The older driver's loop
 * only watches and books a slot that the attach manager's worker serves, so that manager must be
 * running. The newer driver's loop does the plugging in itself and compares the driver's listing
 * with the port it was given. Both report changes through CliHoldEvents and pace their retries
 * with CliBackoff.
 */
#include "cli/cli_ports.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "attach/attach_manager.h"
#include "names/usb_ids.h"
#include "platform/net/tcp.h"
#include "platform/text.h"
#include "usbip/usbip_network.h"
#include "usbip/usbip_windows.h"

namespace net = platform::net;

namespace {

using platform::text::field_text;
using platform::text::hex4;

using Clock = std::chrono::steady_clock;
// The step of every wait here, so it bounds how late a sleeping loop notices a stop request.
// Network and driver calls made between sleeps add their own time.
constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr const char* kService = "3240";

platform::Error box_error(platform::ErrorStep step, const std::string& host) {
    platform::Error error{step};
    error.host = host;
    return error;
}

// Resolving first gives the resolver's own reason for a bad name.
int connect_box(const std::string& host, const std::atomic<std::int32_t>& stop,
                platform::Error& error) {
    // Only the resolver's code is wanted: the addresses are dropped, and tcp_connect is given the
    // host name again.
    std::vector<net::StreamAddress> addresses;
    if (const int code = net::resolve_stream(host, kService, addresses); code != 0) {
        error = box_error(platform::ErrorStep::Resolve, host);
        error.code = code;
        return -1;
    }
    // A negative socket covers refusal, timeout and stop alike, so the error carries the time
    // limit rather than a system code.
    const int sock = tcp_connect(host, kService, kCliConnectMs, &stop);
    if (sock < 0) {
        error = box_error(platform::ErrorStep::Connect, host);
        error.number = kCliConnectMs;
        return -1;
    }
    // The exchange that follows gets a blocking socket, whatever mode the connect left it in.
    net::set_nonblocking(sock, false);
    return sock;
}

// The device-list exchange shared with the window, with its bounds on what a box may
// make it read.
int query_devices(int sock, const std::string& host, const std::atomic<std::int32_t>& stop,
                  std::vector<CliDevice>& out, platform::Error& error) {
    usbip_devlist list;
    if (usbip_query_devlist(sock, stop, list) != 0) {
        error = box_error(platform::ErrorStep::DeviceList, host);
        return -1;
    }
    // One device that could not be read fails the whole listing, and its index goes into the
    // error. Since this comes before the copy loop, `out` gains no partial list.
    if (list.failed_device >= 0) {
        error = box_error(platform::ErrorStep::DeviceList, host);
        error.number = list.failed_device;
        return -1;
    }
    for (const usbip_exported_device& d : list.devices) {
        out.push_back(CliDevice{-1, field_text(d.udev.busid), d.udev.speed, d.udev.idVendor,
                                d.udev.idProduct, host});
    }
    return 0;
}

}  // namespace

// A null name means the loaded list does not know the id, which is then shown as digits: 0x0012
// gives "0012".
std::string vendor_text(std::uint16_t vendor) {
    const char* name = lookup_vendor_name(vendor);
    return name != nullptr ? std::string(name) : hex4(vendor);
}

// Product ids are only unique within a vendor, so the lookup needs both, while the fallback shows
// the product id alone.
std::string product_text(std::uint16_t vendor, std::uint16_t product) {
    const char* name = lookup_product_name(vendor, product);
    return name != nullptr ? std::string(name) : hex4(product);
}

int list_box_devices(const std::string& host, std::vector<CliDevice>& out, platform::Error& error) {
    out.clear();
    // Nothing can raise this flag, so a listing once begun ends by its own result or time limits.
    // The hold loops call this through box_lists and ask their stop callback only before and
    // after.
    const std::atomic<std::int32_t> stop{0};
    const int sock = connect_box(host, stop, error);
    if (sock < 0) return -1;
    // The result is kept so that the socket is closed on success and failure alike.
    const int result = query_devices(sock, host, stop, out, error);
    net::close_socket(sock);
    return result;
}

int list_attached_ude(std::vector<CliDevice>& out, platform::Error& error) {
    out.clear();
    std::vector<AttachedRow> rows;
    if (attached_rows(AttachDriver::Ude, rows, error) != 0) return -1;
    for (AttachedRow& r : rows) {
        out.push_back(CliDevice{static_cast<int>(r.item), std::move(r.busid), r.speed, r.vendor,
                                r.product, std::move(r.host)});
    }
    return 0;
}

// Plugs in first, then polls the driver's listing every 50 ms for the returned port. `out` is
// written only on success. With `wait_ms` at 0 the loop never runs, and the device is unplugged
// again and reported as not shown.
int attach_ude(const std::string& host, const std::string& busid, int wait_ms, CliDevice& out,
               platform::Error& error) {
    std::int32_t port = -1;
    if (ude_plugin_device(host, kService, busid, port, error) < 0) return -1;
    // The port the driver gave this plug-in names the device: another row of the same bus
    // id and host may be a stale one.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    std::vector<CliDevice> attached;
    while (Clock::now() < deadline) {
        // A listing that fails here counts as "not listed yet" and is tried again until the
        // deadline, so its error is dropped.
        platform::Error ignored;
        if (list_attached_ude(attached, ignored) == 0) {
            for (const CliDevice& d : attached) {
                if (d.port != port) continue;
                out = d;
                return 0;
            }
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    // Nothing is left half attached.
    ude_unplug(port);
    // Built after the unplug, so the caller reads about the missing listing and how long it was
    // waited for, not about the cleanup.
    error = platform::Error{platform::ErrorStep::NotShown};
    error.driver = platform::ErrorDriver::Newer;
    error.host = host;
    error.busid = busid;
    error.port = port;
    error.number = wait_ms;
    return -1;
}

int detach_ude(int port, platform::Error& error) {
    // The driver answers ENOENT for a port it does not hold: asking it first for its list
    // would cost every detach a second request.
    if (detach_device(AttachDriver::Ude, port, error) == 0) return 0;
    // Only this step with this code means an empty port. Any other failure reaches the caller as
    // detach_device set it. The fresh Error clears the old fields, so driver and port are filled
    // in again.
    if (error.step == platform::ErrorStep::DriverUnplug && error.code == ENOENT) {
        error = platform::Error{platform::ErrorStep::NotAttached};
        error.driver = platform::ErrorDriver::Newer;
        error.port = port;
    }
    return -1;
}

// Finds the driver's device path, opens it, reads one status byte per port, then asks for details
// of each port in use. The driver field is set at the top, so every failure below already names
// the older driver.
int list_attached_vhci(std::vector<CliDevice>& out, platform::Error& error) {
    out.clear();
    error = {};
    error.driver = platform::ErrorDriver::Older;
    char path[256] = {};
    if (usbip_vbus_dev_node_name(path, sizeof path) == nullptr) {
        error.step = platform::ErrorStep::DriverAbsent;
        error.code = driver_folder_refusal();
        return -1;
    }
    // The open writes its code straight into `error`; the step is added only once the handle
    // proves invalid.
    devio::Device driver = devio::Device::open(path, error.code);
    if (!driver.valid()) {
        error.step = platform::ErrorStep::DriverOpen;
        if (error.code == devio::kErrVersion) {
            error.detail = devio::version_mismatch_text(devio::refused_peer_version());
        }
        return -1;
    }
    std::uint8_t status[VBUS_PORT_STATUS_SIZE] = {};
    std::size_t returned = 0;
    const bool answered = driver.control(IOCTL_USBVBUS_GET_PORTS_STATUS, {}, status, returned);
    // An answer of another size is refused too, since the loop below would read bytes the driver
    // did not fill. That case has no system error behind it, hence code 0.
    if (!answered || returned != sizeof status) {
        error.step = platform::ErrorStep::DriverPorts;
        error.code = answered ? 0 : devio::last_error();
        vbus_name_refusal(error);
        return -1;
    }
    // The index is the port number and ports start at 1, so byte 0 is passed over. A zero byte
    // marks a port not in use.
    for (int port = 1; port < static_cast<int>(sizeof status); ++port) {
        if (status[port] == 0) continue;
        // What the driver kept of the plug-in, so that any process lists the device.
        vbus_port_info info;
        // The details must name the port that was asked for. If port 3 is in use but the answer
        // names another port, the row keeps port 3 and leaves the rest blank, so the port is still
        // listed.
        if (vbus_get_port_info(driver, port, info) != 0 ||
            info.port != static_cast<std::uint32_t>(port)) {
            out.push_back(CliDevice{port, "", 0, 0, 0, ""});
            continue;
        }
        out.push_back(CliDevice{port, field_text(info.busid), info.speed, info.vendor, info.product,
                                field_text(info.host)});
    }
    return 0;
}

namespace {

// How often a held device is looked up in the newer driver's listing. The stop callback is still
// asked at the poll step in between.
constexpr auto kWatchInterval = std::chrono::milliseconds(1000);

std::string where(const std::string& busid, const std::string& host) {
    return busid + " from " + host;
}

// Sleeps `ms` in poll-sized steps; false when `stop` answered true meanwhile.
bool pause_unless_stopped(int ms, const std::function<bool()>& stop) {
    // With `ms` at 0 the loop is skipped, but `stop` is still asked once at the end, so a retry
    // without delay can be interrupted too.
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        if (stop()) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return !stop();
}

// Opens a fresh connection for each question. A box that cannot be reached counts as not listing
// the device, which the retry loops treat as a reason to wait.
bool box_lists(const std::string& host, const std::string& busid) {
    std::vector<CliDevice> exported;
    platform::Error ignored;
    if (list_box_devices(host, exported, ignored) != 0) return false;
    for (const CliDevice& d : exported) {
        if (d.busid == busid) return true;
    }
    return false;
}

// Speed and ids come from what the slot imported; the bus id and host are the caller's own words.
CliDevice slot_device(const SlotState& slot, const std::string& host, const std::string& busid) {
    return CliDevice{
        slot.port, busid, slot.imported.speed, slot.imported.idVendor, slot.imported.idProduct,
        host};
}

// ": " and the cause of a failed attempt, or nothing when none is recorded.
std::string with_cause(const platform::Error& why) {
    return why.failed() ? ": " + platform::error_sentence(why) : "";
}

}  // namespace

// Runs in two phases on one slot index: wait for the first attach or failure, then follow the
// slot's port until stopped. Attaching is the worker's job; this function reads slot_state,
// reports each change once, and books the slot again under `keep`.
CliHoldEnd attach_vhci_until(const std::string& host, const std::string& busid, int wait_ms,
                             bool keep, const std::function<bool()>& stop,
                             const CliHoldEvents& events, std::string& error) {
    platform::Error why;
    const int index = book_vbus_slot(host, kService, busid, why);
    if (index < 0) {
        error = platform::error_sentence(why);
        return CliHoldEnd::NotAttached;
    }
    const auto release = [index] {
        platform::Error ignored;
        detach_device(AttachDriver::Vbus, index, ignored);
    };
    // Attached once the slot holds a port; without keep, failed once its first attempt
    // has failed.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    SlotState slot = slot_state(index);
    for (; slot.port < 0; slot = slot_state(index)) {
        // Asked once per round and remembered, so the decision to release and the message chosen
        // below rest on the same answer.
        const bool stopped = stop();
        const bool failed_once = slot.failures > 0 || Clock::now() >= deadline;
        if (stopped || (!keep && failed_once)) {
            release();
            if (stopped) {
                error = "interrupted before " + where(busid, host) + " was attached";
                return CliHoldEnd::InterruptedLost;
            }
            error = "could not attach " + where(busid, host) + " through the older driver" +
                    with_cause(slot.last_failure);
            return CliHoldEnd::NotAttached;
        }
        // The slot stays booked here, so the worker can go on trying while the second loop
        // watches.
        if (keep && failed_once) break;
        std::this_thread::sleep_for(kPollInterval);
    }
    bool attached = slot.port >= 0;
    if (attached) {
        events.attached(slot_device(slot, host, busid));
    } else {
        events.not_yet("could not attach " + where(busid, host) + " yet" +
                       with_cause(slot.last_failure) + "; trying again");
    }
    bool ever_attached = attached;
    CliBackoff backoff;
    // Starts at the clock's epoch, so the first booking after the worker gives up is tried at
    // once. Failed tries then move it on by 1 s, 2 s, 4 s and so on.
    Clock::time_point next_booking{};
    for (;;) {
        if (stop()) {
            release();
            if (attached) return CliHoldEnd::Detached;
            error = "interrupted while " + where(busid, host) + " was not attached";
            return CliHoldEnd::InterruptedLost;
        }
        slot = slot_state(index);
        const bool holds = slot.port >= 0;
        // Compares the last reported state with the slot's present one, so each loss or return
        // raises one event and not one per poll.
        if (attached && !holds) {
            attached = false;
            events.lost("lost " + where(busid, host) + "; attaching it again");
        } else if (!attached && holds) {
            attached = true;
            backoff.reset();
            if (ever_attached) {
                events.attached_again(slot_device(slot, host, busid));
            } else {
                events.attached(slot_device(slot, host, busid));
            }
            ever_attached = true;
        } else if (!attached && !slot.active) {
            // The worker has given up after its failure limit.
            if (!keep) {
                error = "gave up on " + where(busid, host) + " after " +
                        std::to_string(ATTACH_FAILURE_LIMIT + 1) + " failed attempts" +
                        with_cause(slot.last_failure);
                return CliHoldEnd::GaveUp;
            }
            if (Clock::now() >= next_booking) {
                // The box is asked first, so nothing is booked while it does not offer the device.
                // The booking must return the same index, because `release` and slot_state go on
                // using it. Success leaves the backoff alone; only a real attach resets it.
                if (!box_lists(host, busid) ||
                    book_vbus_slot(host, kService, busid, why) != index) {
                    next_booking = Clock::now() + std::chrono::milliseconds(backoff.next());
                }
            }
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

namespace {

// The driver's listing of the device it holds on `port`: 1 listed (`out` filled), 0 not
// listed, -1 the driver could not be asked.
int ude_lists(int port, CliDevice& out) {
    // Keeps "the driver did not answer" apart from "the port is not listed", so that the loss
    // message can say which it was.
    std::vector<CliDevice> attached;
    platform::Error ignored;
    if (list_attached_ude(attached, ignored) != 0) return -1;
    for (const CliDevice& d : attached) {
        if (d.port != port) continue;
        out = d;
        return 1;
    }
    return 0;
}

}  // namespace

// Alternates between two states: attached, where the listing is checked every second, and lost,
// where the box is asked and the device plugged in again. `device` is meaningful only while
// `attached` is true, and its port can change with every new plug-in.
CliHoldEnd keep_ude_until(const std::string& host, const std::string& busid, int wait_ms,
                          const std::function<bool()>& stop, const CliHoldEvents& events,
                          std::string& error) {
    CliDevice device;
    platform::Error why;
    bool attached = attach_ude(host, busid, wait_ms, device, why) == 0;
    if (attached) {
        events.attached(device);
    } else {
        events.not_yet(platform::error_sentence(why) + "; trying again");
    }
    bool ever_attached = attached;
    CliBackoff backoff;
    // Failing from the start, the waits run 1, 2, 4, 8, 16 and then 30 s: at 16000 the delay is
    // past half the limit, so it goes to 30000 and stays there.
    int wait_before_try = attached ? 0 : backoff.next();
    for (;;) {
        if (attached) {
            if (!pause_unless_stopped(static_cast<int>(kWatchInterval.count()), stop)) break;
            CliDevice now;
            const int listed = ude_lists(device.port, now);
            if (listed == 1) {
                device = now;
                continue;
            }
            attached = false;
            events.lost("lost " + where(busid, host) +
                        (listed < 0 ? " (the newer driver is gone)" : "") +
                        "; attaching it again when the box lists it");
            // The first try after a loss comes without delay; only its failure brings in the
            // backoff.
            wait_before_try = 0;
            continue;
        }
        if (!pause_unless_stopped(wait_before_try, stop)) break;
        if (box_lists(host, busid) && attach_ude(host, busid, wait_ms, device, why) == 0) {
            attached = true;
            backoff.reset();
            if (ever_attached) {
                events.attached_again(device);
            } else {
                events.attached(device);
            }
            ever_attached = true;
        } else {
            wait_before_try = backoff.next();
        }
    }
    // Both breaks come from `stop`, so only the state at that moment decides how the hold ended.
    if (!attached) {
        error = "interrupted while " + where(busid, host) + " was not attached";
        return CliHoldEnd::InterruptedLost;
    }
    detach_ude(device.port, why);
    return CliHoldEnd::Detached;
}
