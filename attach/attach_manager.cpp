/*
 * Attaches and detaches USB devices through the driver that use_ude_driver selects. The newer
 * driver is called directly; for the older one book_vbus_slot fills a slot and sets its active
 * flag, and the slot's worker thread then makes the attempts. Callers and workers share
 * attach_slots, where the slot's lock guards the driver handle and the last failure.
 * attach_manager_start must run before a slot is booked, since it clears them all. The stop flag
 * carries the shutdown both ways: 1 asks a worker to end, and the worker sets it back to 0 when
 * done.
 */
#include "attach/attach_manager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "names/usb_ids.h"
#include "platform/net/tcp.h"
#include "platform/sysinfo.h"
#include "platform/text.h"
#include "usbip/usbip_network.h"

namespace net = platform::net;

std::int32_t use_ude_driver = 1;
std::string module_dir;

AttachDriver chosen_driver() {
    // Any nonzero value selects the newer driver, not just 1.
    return use_ude_driver != 0 ? AttachDriver::Ude : AttachDriver::Vbus;
}

// ---- lifecycle ------------------------------------------------------------------------
std::unique_ptr<devio::Event> attach_event;
AttachSlot attach_slots[ATTACH_SLOT_COUNT];

namespace {

using platform::text::copy_to_field;
using platform::text::field_text;

// Also the step at which attach_manager_stop looks whether the workers are done.
constexpr int kIdleLookMs = 50;
// Giving up after the 21st failure means 20 waits between attempts, 20 x 3000 ms = 60 s, plus the
// time of the attempts themselves.
constexpr int kRetryMs = 3000;
constexpr std::size_t kIdsPathSize = 4096;
// The stop waits this long for the workers at most: the program ends in time whatever a
// box or a driver does; a worker still busy then is left to the end of the process.
constexpr int kStopWithinMs = 2500;

// The workers' threads, kept so that the stop can also join them once each has said it
// is done; a slot whose thread could not start has none and is never waited for.
std::thread slot_threads[ATTACH_SLOT_COUNT];

// Puts a slot into its idle state. It runs before the slot's worker exists; with a live worker it
// would wipe the texts and the socket number under a running attempt.
void reset_slot(AttachSlot& slot) {
    slot.stop.store(0);
    slot.active.store(0);
    slot.port.store(-1);
    slot.failure_count.store(0);
    std::memset(slot.host, 0, sizeof slot.host);
    std::memset(slot.service, 0, sizeof slot.service);
    std::memset(slot.busid, 0, sizeof slot.busid);
    // -1 means no connection; the stop shuts down only numbers from 0 up.
    slot.socket = -1;
    {
        platform::MutexGuard guard(slot.lock);
        slot.driver = devio::Device();
        slot.last_failure = {};
    }
    slot.socket_read_pending.store(0);
    slot.imported = usbip_usb_device{};
    slot.first_interface_codes = 0;
    slot.attempt_running.store(0);
}

// Means something only after the stop has raised the flags, because a running worker's flag is 0
// too. A slot without a worker never has its flag raised and so counts as done.
bool every_worker_done() {
    for (const AttachSlot& slot : attach_slots) {
        if (slot.stop.load() != 0) return false;
    }
    return true;
}

}  // namespace

int attach_slot_thread(AttachSlot& slot) {
    while (slot.stop.load() == 0) {
        if (slot.active.load() != 0) {
            // While this is 1, slot_is_free refuses the slot, so a detach during an attempt cannot
            // lead to another device's texts being written over those in use.
            slot.attempt_running.store(1);
            attach_device_thd_ext(slot);
            slot.attempt_running.store(0);
        }
        // Read again because a detach may have cleared it during the attempt; the worker then goes
        // back to the short idle wait.
        if (slot.active.load() != 0) {
            // A count of 20 still leads to another attempt, 21 gives up. The count is cleared
            // along with the flag, while last_failure stays for slot_state to report.
            if (slot.failure_count.load() > ATTACH_FAILURE_LIMIT) {
                slot.active.store(0);
                slot.failure_count.store(0);
            }
            attach_event->wait(kRetryMs);
        } else {
            attach_event->wait(kIdleLookMs);
        }
    }
    // The worker's last act on the slot: the stop takes this 0 as leave to join the thread.
    slot.stop.store(0);
    return 0;
}

void attach_allow_password_prompt(bool allowed) {
    devio::set_interaction_allowed(allowed);
}

void attach_manager_start() {
    attach_event = std::make_unique<devio::Event>(devio::Event::Reset::Manual, true);
    // Must be unsignalled before the workers start, or their timed waits would return at once and
    // the loops would spin.
    attach_event->reset();

    module_dir = platform::sysinfo::program_files_dir();
    // A directory too long for the path buffer gives no names rather than a cut path.
    const std::string ids_path = module_dir + "usb.ids";
    if (ids_path.size() < kIdsPathSize) load_usb_ids(ids_path);

    // All slots are reset before the first thread starts, so no worker sees values from before the
    // reset.
    for (AttachSlot& slot : attach_slots) reset_slot(slot);
    for (int i = 0; i < ATTACH_SLOT_COUNT; ++i) {
        AttachSlot& slot = attach_slots[i];
        try {
            slot_threads[i] = std::thread([&slot] { attach_slot_thread(slot); });
        } catch (const std::system_error&) {
            // Leaves the entry not joinable, which is how the stop recognises a slot without a
            // worker.
            slot_threads[i] = std::thread();
        }
    }
}

void attach_manager_stop() {
    for (int i = 0; i < ATTACH_SLOT_COUNT; ++i) {
        AttachSlot& slot = attach_slots[i];
        {
            platform::MutexGuard guard(slot.lock);
            unplug_slot_port(slot);
            // Wakes a worker blocked on its connection, whatever the box does.
            if (slot.socket >= 0) net::shutdown_socket(slot.socket);
        }
        // Raised only where a worker exists to clear it; otherwise the wait below would run to its
        // deadline. It also precedes the event's set, since a worker woken with the flag still 0
        // would go round its loop again.
        if (slot_threads[i].joinable()) slot.stop.store(1);
        slot.active.store(0);
    }
    // The event is manual-reset, so it stays set and also cuts short the wait of a worker that
    // reaches it later.
    if (attach_event) attach_event->set();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWithinMs);
    // Sleeps before the first look, so a stop takes at least 50 ms; the steady clock keeps the
    // limit right when the system time is changed.
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdleLookMs));
    } while (!every_worker_done() && std::chrono::steady_clock::now() < deadline);
    const bool all_done = every_worker_done();
    // Each joinable thread must be joined or detached here, because destroying a joinable
    // std::thread ends the program through std::terminate.
    for (int i = 0; i < ATTACH_SLOT_COUNT; ++i) {
        std::thread& thread = slot_threads[i];
        if (!thread.joinable()) continue;
        if (attach_slots[i].stop.load() == 0) {
            thread.join();
        } else {
            // Its slots, the names and the event live on until the process ends.
            thread.detach();
        }
    }
    // A worker that was still busy may yet use the names or the event, so both are kept.
    if (!all_done) {
        usbip_err("attach workers still busy at stop\n");
        return;
    }
    release_usb_ids();
    attach_event.reset();
}

// ---- attach slots ---------------------------------------------------------------------
void unplug_slot_port(AttachSlot& slot) {
    // The port becomes -1 even when no unplug was sent, so the slot no longer counts as attached.
    std::int32_t port = slot.port.load();
    if (slot.driver.valid() && port >= 0) vbus_unplug(slot.driver, port);
    slot.port.store(-1);
}

namespace {

// All three texts must agree: the same bus id on two hosts is two devices.
bool slot_holds(const AttachSlot& slot, const std::string& host, const std::string& service,
                const std::string& busid) {
    return host == slot.host && service == slot.service && busid == slot.busid;
}

// Free for a new device: not wanted, not plugged, and no attempt of its worker still
// reading the texts.
bool slot_is_free(const AttachSlot& slot) {
    return slot.active.load() == 0 && slot.port.load() == -1 && slot.attempt_running.load() == 0;
}

void clear_last_failure(AttachSlot& slot) {
    platform::MutexGuard guard(slot.lock);
    slot.last_failure = {};
}

int detach_vbus(std::intptr_t item) {
    // The cast turns a negative item into a huge number, so one comparison rejects both -1 and 8.
    if (static_cast<std::uintptr_t>(item) >= ATTACH_SLOT_COUNT) return -1;
    AttachSlot& slot = attach_slots[item];
    {
        platform::MutexGuard guard(slot.lock);
        unplug_slot_port(slot);
    }
    slot.active.store(0);
    return 0;
}

}  // namespace

int book_vbus_slot(const std::string& host, const std::string& service, const std::string& busid,
                   platform::Error& why) {
    // Filled in before anything can fail, so each failure below already names the driver, host and
    // device.
    why = {};
    why.driver = platform::ErrorDriver::Older;
    why.host = host;
    why.busid = busid;
    std::string path;
    if (driver_dev_path_of(AttachDriver::Vbus, path) < 0) {
        why.step = platform::ErrorStep::DriverAbsent;
        why.code = driver_folder_refusal();
        return -1;
    }
    // Every slot is checked for the device before a free one is taken, so booking it twice gives
    // the same index. Texts outlive a detach, so an idle slot that last held the device matches
    // too.
    for (int i = 0; i < ATTACH_SLOT_COUNT; ++i) {
        AttachSlot& slot = attach_slots[i];
        if (!slot_holds(slot, host, service, busid)) continue;
        // A fresh booking gets the full number of attempts; with an old count of 20 the next
        // failure would be the last.
        slot.failure_count.store(0);
        clear_last_failure(slot);
        slot.active.store(1);
        return i;
    }
    for (int i = 0; i < ATTACH_SLOT_COUNT; ++i) {
        AttachSlot& slot = attach_slots[i];
        if (!slot_is_free(slot)) continue;
        copy_to_field(slot.host, sizeof slot.host, host);
        copy_to_field(slot.service, sizeof slot.service, service);
        copy_to_field(slot.busid, sizeof slot.busid, busid);
        slot.failure_count.store(0);
        clear_last_failure(slot);
        // Set last, because the worker may start as soon as it sees the flag and needs the texts
        // and a zero count by then.
        slot.active.store(1);
        return i;
    }
    why.step = platform::ErrorStep::NoFreeSlot;
    why.number = ATTACH_SLOT_COUNT;
    return -1;
}

SlotState slot_state(int index) {
    // An index out of range gives the defaults: inactive, port -1, no failures.
    if (index < 0 || index >= ATTACH_SLOT_COUNT) return {};
    AttachSlot& slot = attach_slots[index];
    // The count first: its cause was stored before it grew.
    const std::uint32_t failures = slot.failure_count.load();
    SlotState state{slot.active.load() != 0, slot.port.load(), failures, {}, {}};
    platform::MutexGuard guard(slot.lock);
    state.imported = slot.imported;
    state.last_failure = slot.last_failure;
    return state;
}

std::vector<AttachedRow> vbus_attached_rows() {
    std::vector<AttachedRow> rows;
    for (int i = 0; i < ATTACH_SLOT_COUNT; ++i) {
        AttachSlot& slot = attach_slots[i];
        // A slot that is booked but not yet plugged in has port -1 and is left out.
        if (slot.active.load() == 0 || slot.port.load() < 0) continue;
        usbip_usb_device device;
        {
            platform::MutexGuard guard(slot.lock);
            device = slot.imported;
        }
        rows.push_back(AttachedRow{i, field_text(slot.busid), device.speed, device.idVendor,
                                   device.idProduct, field_text(slot.host)});
    }
    return rows;
}

// ---- attach and detach ----------------------------------------------------------------
int driver_dev_path_of(AttachDriver driver, std::string& path) {
    path.clear();
    if (driver == AttachDriver::Ude) return ude_dev_interface_path(path);
    char buffer[1024] = {};
    // The buffer starts zeroed and the call is given one byte less, so the text stays terminated
    // even when it fills all 1023.
    if (usbip_vbus_dev_node_name(buffer, sizeof buffer - 1) == nullptr) return -1;
    path = buffer;
    return 0;
}

int driver_dev_path(std::string& path) {
    return driver_dev_path_of(chosen_driver(), path);
}

int attach_device(AttachDriver driver, const std::string& host, const std::string& service,
                  const std::string& busid, platform::Error& why) {
    if (driver == AttachDriver::Ude) {
        std::int32_t port = -1;
        // The port is copied to the record only after the plug-in was accepted.
        if (ude_plugin_device(host, service, busid, port, why) < 0) return -1;
        why.port = port;
        return 0;
    }
    const int slot = book_vbus_slot(host, service, busid, why);
    if (slot < 0) return -1;
    why.port = slot;
    return 0;
}

int detach_device(AttachDriver driver, std::intptr_t item, platform::Error& why) {
    why = {};
    if (driver == AttachDriver::Ude) return ude_unplug_device(static_cast<int>(item), why);
    if (detach_vbus(item) == 0) return 0;
    why.step = platform::ErrorStep::NotAttached;
    why.driver = platform::ErrorDriver::Older;
    why.port = static_cast<int>(item);
    return -1;
}

int attached_rows(AttachDriver driver, std::vector<AttachedRow>& rows, platform::Error& why) {
    why = {};
    if (driver == AttachDriver::Ude) return ude_attached_rows(rows, why);
    rows = vbus_attached_rows();
    return 0;
}

namespace {

platform::Mutex last_error_lock;
platform::Error last_error TALV_GUARDED_BY(last_error_lock);

}  // namespace

// Returns a copy made under the lock, so the caller can read it while another thread records a new
// outcome.
platform::Error last_attach_error() {
    platform::MutexGuard guard(last_error_lock);
    return last_error;
}

void set_last_attach_error(const platform::Error& error) {
    platform::MutexGuard guard(last_error_lock);
    last_error = error;
}

int attach_port(const std::string& host, const std::string& service, const std::string& busid) {
    platform::Error why;
    const int result = attach_device(chosen_driver(), host, service, busid, why);
    // Stored on success too, so that the port reaches last_attach_error.
    set_last_attach_error(why);
    return result;
}

int detach_port(std::intptr_t item) {
    platform::Error why;
    if (detach_device(chosen_driver(), item, why) == 0) {
        set_last_attach_error({});
        return 0;
    }
    set_last_attach_error(why);
    // The newer driver's error code, as the Part gives it back.
    return why.driver == platform::ErrorDriver::Newer && why.code != 0 ? why.code : -1;
}
