// The attach manager's core: which driver, attach and detach through either one, the older
// driver's attach slots with their workers, and the manager's life cycle. No window
// here: the window and the command line both drive attach through these entry points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "attach/ude_client.h"
#include "devio/client/devio.h"
#include "platform/error.h"
#include "platform/thread_annotations.h"
#include "usbip/usbip_windows.h"

// 1 for the newer driver, 0 for the older virtual bus driver; 1 at start.
extern std::int32_t use_ude_driver;
// The program's directory with a trailing '/', or "./" when the program's path is
// unavailable. Set by attach_manager_start.
extern std::string module_dir;

enum class AttachDriver { Ude, Vbus };
// The driver use_ude_driver chooses.
AttachDriver chosen_driver();

// Starts the attach machinery: module_dir, usb.ids, attach_event and one worker thread
// per attach slot. Stops it: unplugs what the older driver holds for the slots, stops
// the workers and waits for them, frees the names and closes the event. Each is called
// once, around the main window's run; neither throws.
void attach_manager_start();
void attach_manager_stop();

// Whether a driver that asks polkit about an attach or a detach may have an
// authentication agent ask this program's user for a password (the window, whose
// desktop has an agent; the command line when it has started one). Off by default.
void attach_allow_password_prompt(bool allowed);

// Set only by the stop, so that it wakes every worker at once; the workers' timed sleep.
extern std::unique_ptr<devio::Event> attach_event;
// A slot's worker gives up when its failure count grows above this, that is after the
// 21st failed attempt since the slot was last booked. With 3000 ms between attempts that
// is about a minute of trying: enough to ride out a box that reboots or a cable plugged
// again, while a device that is gone for good frees its slot and its worker.
inline constexpr std::uint32_t ATTACH_FAILURE_LIMIT = 20;
// A slot's worker: attaches while the slot is active, retrying after 3000 ms and giving
// up after the 21st failed attempt; looks at an idle slot every 50 ms. Ends when the
// slot's stop flag is set, and clears it to say so. 0.
int attach_slot_thread(AttachSlot& slot);

// ---- attach slots of the older driver ---------------------------------------------------
// AttachSlot and its sizes are in usbip/usbip_windows.h (the attach worker works on it).

// The process's eight slots; never freed or moved.
extern AttachSlot attach_slots[ATTACH_SLOT_COUNT];

// Unplugs the slot's port on its own handle when both are there, and sets the port to
// -1. The caller holds the slot's lock.
void unplug_slot_port(AttachSlot& slot) TALV_REQUIRES(slot.lock);

// Books the slot that already holds the device, or else a free one, for its worker to
// attach: the slot's index, or -1 with `why` (driver absent, every slot booked).
int book_vbus_slot(const std::string& host, const std::string& service, const std::string& busid,
                   platform::Error& why);
// What a slot holds now: each field read on its own, the imported device and the last
// failure under the slot's lock.
struct SlotState {
    bool active = false;
    std::int32_t port = -1;
    std::uint32_t failures = 0;
    usbip_usb_device imported{};
    platform::Error last_failure;  // the cause of the latest failed attempt, if any
};
SlotState slot_state(int index);
// The slots the older driver holds a port for, in slot order.
std::vector<AttachedRow> vbus_attached_rows();

// ---- attach and detach ----------------------------------------------------------------
// The chosen driver's device path: 0 with `path` set, or -1 (absent).
int driver_dev_path_of(AttachDriver driver, std::string& path);
int driver_dev_path(std::string& path);

// 0 when the attach was handed on (plug-in accepted, or slot booked), with `why.port` the
// item detach_device takes for it (the newer driver's port, the older driver's slot); -1
// with `why`.
int attach_device(AttachDriver driver, const std::string& host, const std::string& service,
                  const std::string& busid, platform::Error& why);
// `item`: the newer driver's port, or the slot index. 0, or -1 with `why`.
int detach_device(AttachDriver driver, std::intptr_t item, platform::Error& why);
// The devices the driver holds: 0, or -1 with `why`.
int attached_rows(AttachDriver driver, std::vector<AttachedRow>& rows, platform::Error& why);

// The same through use_ude_driver. attach_port: 0 when the attach was handed on,
// negative on failure; detach_port: 0, or nonzero on failure (the newer driver's error
// code, or -1).
int attach_port(const std::string& host, const std::string& service, const std::string& busid);
int detach_port(std::intptr_t item);

// Why the latest attach_port, detach_port or install_driver of this process failed, or a
// record that failed() says false for when it succeeded (after an attach, with `port` as
// attach_device gives it): what the window shows beside its
// short text. An older driver's attach that was booked and failed later is told by its
// slot (slot_state), not here.
platform::Error last_attach_error();
// Records the outcome of one of those three; theirs to call.
void set_last_attach_error(const platform::Error& error);
