/*
 * Turns an Error record into an English sentence, a short window text or a script token.
 * error_sentence() sorts the step into one of three groups (box, driver, management), and that
 * group's helper fills its wording from the fields the step gives a meaning to. Some driver
 * refusals are really about the box, so the plug-in helper rewrites the step and passes the record
 * back to the box helper, which keeps one wording for one cause. error_part_text() and
 * error_token() switch on the step independently, so a change to a step has to be carried through
 * all three.
 */
#include "platform/error.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net/tcp.h"

namespace platform {

namespace {

// Kept as text because the port is only pasted into sentences here.
constexpr const char* kService = "3240";
constexpr const char* kDriversGroup = "talverinoksum";

// Copies the text into a string at once, since a later strerror() call may overwrite the buffer it
// returned.
std::string errno_text(int code) {
    return std::strerror(code);
}

// The installer's own words follow the sentence, as it wrote them.
std::string installer_sentence(const Error& e) {
    std::string sentence;
    // Tested before the exit status, because on a time-out `number` holds the wait in ms and would
    // otherwise be printed as a status.
    if (e.code == ETIMEDOUT) {
        // Rounded up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, while an exact 2000
        // ms stays 2.
        sentence =
            "the installer did not finish within " + std::to_string((e.number + 999) / 1000) + " s";
    } else if (e.number < 0) {
        sentence = "the installer was ended by a signal";
    } else {
        sentence = "the installer failed (exit status " + std::to_string(e.number) + ")";
    }
    return e.detail.empty() ? sentence : sentence + ":\n" + e.detail;
}

std::string device_from_box(const Error& e) {
    return e.busid + " from " + e.host;
}

// Any value but Older reads as the newer driver, ErrorDriver::None included, so a record for the
// older driver has to set the field.
const char* driver_name(const Error& e) {
    return e.driver == ErrorDriver::Older ? "the older driver" : "the newer driver";
}

// Who runs this program, as the group's member list names users.
std::string user_name() {
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r() stores the strings of `entry` in here, so the name has to be copied into the
    // returned string before this function ends.
    char buffer[1024];
    // A user without an entry gives a result of 0 with a null `found`, hence both tests. That
    // case, and an entry too long for the buffer, end in the neutral "your user", which still fits
    // the sentences built around it.
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return found->pw_name;
    return "your user";
}

std::string not_installed(const Error& e) {
    return std::string(driver_name(e)) +
           " is not installed or its service is not running: install the package "
           "talverinoksum-drivers, or start the service (systemctl start " +
           (e.driver == ErrorDriver::Older ? "talverinoksum-vhci" : "talverinoksum-ude") + ")";
}

// The drivers' folder or the daemon refused this user.
std::string not_allowed(const Error& e) {
    return std::string("you may not use ") + driver_name(e) + ": add " + user_name() +
           " to the group " + kDriversGroup + " and log in again";
}

// polkit refused the action the request needs.
std::string not_authorised(const Error& e) {
    // `detail` continues the phrase "not authorised to", so it has to start with a verb, as in
    // "attach devices (...)".
    return "not authorised to " + e.detail +
           ": act from the active local session, give an administrator's password when "
           "asked, or add " +
           user_name() + " to the group " + kDriversGroup + " and log in again";
}

// The newer driver's request a failure names.
std::string newer_request(const Error& e) {
    // driver_step_sentence() asks for the list and the unplug only; the default words any other
    // step as a plug-in, which needs `busid` and `host` filled in.
    switch (e.step) {
        case ErrorStep::DriverList:
            return "the request for its devices";
        case ErrorStep::DriverUnplug:
            return "the detach of port " + std::to_string(e.port);
        default:
            return "the plug-in of " + device_from_box(e);
    }
}

std::string box_step_sentence(const Error& e) {
    const std::string box = "the box at " + e.host;
    switch (e.step) {
        case ErrorStep::Resolve:
            // `code` is a resolver code at this step, not an errno value, so errno_text() would
            // give the wrong words. A non-empty `detail` is joined on after ", and ".
            return "cannot resolve '" + e.host + "': " + net::resolver_error_text(e.code) +
                   (e.detail.empty() ? "" : ", and " + e.detail);
        case ErrorStep::Connect:
            // The time is left out while `number` has its default of -1; with 3000 the sentence
            // ends in " within 3000 ms".
            return "no USB/IP service answers at " + e.host + ":" + kService +
                   (e.number >= 0 ? " within " + std::to_string(e.number) + " ms" : "");
        case ErrorStep::DeviceList:
            // 0 is a valid device index, so only a negative number means that no device can be
            // named and the whole request went unanswered.
            if (e.number >= 0) {
                return "the box's device list broke off at device " + std::to_string(e.number);
            }
            return box + " did not answer the device list request";
        case ErrorStep::NotListed:
            return box + " does not list " + e.busid;
        case ErrorStep::ImportClosed:
            return box + " closed the connection during the import of " + e.busid;
        case ErrorStep::ImportRefused:
            return box + " refused to hand over " + e.busid +
                   " (it does not export it, or another client holds it)";
        case ErrorStep::ImportOtherBusid:
            return box + " answered the import of " + e.busid + " with another device";
        case ErrorStep::ImportBadReply:
            // Names whichever side read the reply: newer_plugin_sentence() sends the newer
            // driver's EPROTO here, and then it was the driver that could not make sense of it.
            return box + " answered the import of " + e.busid + " with something " +
                   (e.driver == ErrorDriver::Newer ? "the driver" : "this program") +
                   " does not understand";
        default:
            return "";
    }
}

std::string open_sentence(const Error& e) {
    // When there is a `detail`, it is used as the whole sentence. Without one, EPROTONOSUPPORT
    // falls through to the general "cannot open" line with its errno text.
    if (e.code == EPROTONOSUPPORT && !e.detail.empty()) return e.detail;
    if (e.code == EACCES) return not_allowed(e);
    // Only for the older driver does ENOENT count as not installed; for the newer one it is
    // reported as a failed open. error_token() makes the same split and has to stay in step with
    // this.
    if (e.driver == ErrorDriver::Older && e.code == ENOENT) return not_installed(e);
    return std::string("cannot open ") + driver_name(e) + " (" + errno_text(e.code) + ")";
}

// The newer driver's refusal of a plug-in, by the error it gave.
std::string newer_plugin_sentence(Error e) {
    // The record is taken by value because some cases below change its step before they pass it
    // on; the caller's record keeps the step it failed at.
    const std::string what = device_from_box(e);
    switch (e.code) {
        case ENOSPC:
            return "no free port for " + what +
                   ": every vhci_hcd port of the device's speed is in use on all controllers "
                   "(detach a device), or the driver holds as many devices as it can";
        // This case and EINVAL also serve older_plugin_sentence(), so their wording must not name
        // the newer driver.
        case EBUSY:
            return "the kernel refused to attach " + what +
                   ": the port was taken meanwhile (EBUSY); try again";
        case EINVAL:
            return "the driver or the kernel refused to attach " + what +
                   " as invalid (EINVAL); the driver's log says which";
        case ENXIO:
            return "the driver cannot read vhci_hcd's ports: the kernel module vhci-hcd is not "
                   "loaded any more (modprobe vhci-hcd, then restart the driver)";
        case ENODEV:
            // With the step rewritten, box_step_sentence() picks the sentence for a refused
            // import, the same one a refusal met outside the driver gets. `host` and `busid` stay
            // as they were, and that sentence uses both.
            e.step = ErrorStep::ImportRefused;
            return box_step_sentence(e);
        // The driver leaves nothing attached when the plug-in times out, whichever side's
        // limit ran out.
        case EHOSTDOWN:
            return "the newer driver timed out attaching " + e.host + " " + e.busid +
                   " (the box did not answer in time)";
        case ECONNREFUSED:
            return "no USB/IP service answers the driver at " + e.host + ":" + kService;
        case ECONNRESET:
            e.step = ErrorStep::ImportClosed;
            return box_step_sentence(e);
        case EPROTO:
            e.step = ErrorStep::ImportBadReply;
            return box_step_sentence(e);
        case EHOSTUNREACH:
            return "the driver cannot resolve '" + e.host + "'";
        // These two codes concern access to the driver and its version rather than the device, so
        // they share the wording of a failed open: EACCES leads to the advice about the group.
        case EACCES:
        case EPROTONOSUPPORT:
            return open_sentence(e);
        // Here the driver was silent, whereas under EHOSTDOWN it was the box; the bracketed ends
        // of the two sentences are what tells them apart.
        case ETIMEDOUT:
            return "the newer driver timed out attaching " + e.host + " " + e.busid +
                   " (the driver did not answer in time)";
        // 0 is no error number. driver_step_sentence() sets it for a reply of the wrong length,
        // and a plug-in failure recorded without a code ends here too.
        case 0:
            return "the newer driver gave no answer to the plug-in of " + what;
        default:
            return "the newer driver refused " + e.host + " " + e.busid + " (" +
                   errno_text(e.code) + ")";
    }
}

// Only the two codes whose wording fits both drivers are passed on. The rest are worded here,
// because newer_plugin_sentence() would blame the newer driver, for example on ETIMEDOUT.
std::string older_plugin_sentence(const Error& e) {
    const std::string what = device_from_box(e);
    switch (e.code) {
        case EBUSY:
        case EINVAL:
            return newer_plugin_sentence(e);
        case EPIPE:
            return "the older driver went away while attaching " + what;
        case ETIMEDOUT:
            return "the older driver did not answer the plug-in of " + what + " in time";
        default:
            return "the older driver refused to attach " + what + " (" + errno_text(e.code) + ")";
    }
}

std::string driver_step_sentence(const Error& e) {
    const bool older = e.driver == ErrorDriver::Older;
    // Comes before the step, since a polkit refusal reads the same for any request. The remaining
    // branches would describe it by its error number instead.
    if (e.answer == ErrorAnswer::NotAuthorised) return not_authorised(e);
    switch (e.step) {
        case ErrorStep::DriverAbsent:
            return e.code == EACCES ? not_allowed(e) : not_installed(e);
        case ErrorStep::DriverOpen:
            return open_sentence(e);
        case ErrorStep::DriverPlugin:
            if (older) return older_plugin_sentence(e);
            if (e.answer == ErrorAnswer::WrongLength) {
                // The copy has its code cleared, so that a reply of the wrong length reads as no
                // answer, whatever error number the record carries. Without this, a leftover EBUSY
                // would be reported as a port taken meanwhile.
                Error silent = e;
                silent.code = 0;
                return newer_plugin_sentence(silent);
            }
            return newer_plugin_sentence(e);
        case ErrorStep::DriverList:
        case ErrorStep::DriverUnplug:
            if (older) return "the older driver did not report its ports";
            // The length is tested before any code for the same reason: once the reply is
            // malformed, the error number does not describe the failure.
            if (e.answer == ErrorAnswer::WrongLength) {
                return "the newer driver answered " + newer_request(e) +
                       " with a reply of the wrong length";
            }
            if (e.code == ETIMEDOUT) {
                return "the newer driver did not answer " + newer_request(e) + " in time";
            }
            if (e.code == EACCES || e.code == EPROTONOSUPPORT) return open_sentence(e);
            return "the newer driver refused " + newer_request(e) + " (" + errno_text(e.code) + ")";
        case ErrorStep::DriverPorts:
            if (e.code == ENOSPC) {
                return "no free port for " + device_from_box(e) +
                       ": every port of the older driver is in use (detach a device)";
            }
            return "the older driver did not report its ports";
        case ErrorStep::NoFreeSlot:
            return "all " + std::to_string(e.number) +
                   " attach slots of the older driver are taken (detach a device first)";
        case ErrorStep::NotAttached:
            // Two kinds of search end at this step. With `port` -1 and a bus id, the device was
            // looked for by box and bus id; otherwise the sentence names the port or slot, and 0
            // counts as a real one.
            if (e.port < 0 && !e.busid.empty()) {
                return std::string(driver_name(e)) + " holds no device " + device_from_box(e);
            }
            return older ? "the older driver holds nothing in slot " + std::to_string(e.port)
                         : "the newer driver holds no device on port " + std::to_string(e.port);
        case ErrorStep::NotShown:
            return "the newer driver took " + e.busid + " on port " + std::to_string(e.port) +
                   " but did not list it within " + std::to_string(e.number / 1000) +
                   " s (the box or the kernel let it go; the driver's log says which); unplugged "
                   "it";
        case ErrorStep::Install:
            // Gets its own sentence because the errno text alone would not say which name is too
            // long.
            if (e.code == ENAMETOOLONG) {
                return "the program's folder is too long a path to start the installer";
            }
            return "cannot start the installer (" + errno_text(e.code) + ")";
        case ErrorStep::InstallerFailed:
            return installer_sentence(e);
        default:
            return "";
    }
}

std::string management_sentence(const Error& e) {
    switch (e.step) {
        case ErrorStep::Adapter:
            // An empty `host` means that no particular adapter was named, so there is no name to
            // quote. For a named one, `detail` follows "usable:" directly, with no space added
            // here.
            if (e.host.empty()) return "no network adapter is up with an IPv4 address";
            return "no usable adapter '" + e.host + "'; usable:" + e.detail;
        case ErrorStep::Socket:
            if (e.number < 0) return "cannot open a UDP socket";
            return "cannot use UDP port " + std::to_string(e.number) + " on " + e.host +
                   " (is another program using it?)";
        case ErrorStep::NoSuchBox:
            // Rounded up as for the installer, so a wait of 300 ms reads as 1 s and not as 0 s.
            return "no box '" + e.host + "' answered on " + e.detail + " within " +
                   std::to_string((e.number + 999) / 1000) + " s";
        case ErrorStep::AliasShared:
            return "more than one box is called '" + e.host + "' (" + e.detail +
                   "); name one by its IP or MAC";
        case ErrorStep::TransferRunning:
            return "a file-area transfer is running; try again when it has ended";
        case ErrorStep::NoBoxSelected:
            return "no box is selected";
        case ErrorStep::PasswordsDiffer:
            return "the new password and its repetition differ";
        case ErrorStep::PasswordTooLong:
            return "the new password is longer than 15 bytes";
        case ErrorStep::BadAddress:
            // Shown as it stands, so whoever fills the record has to make `detail` readable on its
            // own.
            return e.detail;
        case ErrorStep::Send:
            return "the request could not be sent on " + e.detail;
        case ErrorStep::BoxRefused:
            return "box " + e.host + " refused the request: wrong password?";
        case ErrorStep::ReplyUnreadable:
            return "the reply of box " + e.host + " does not open with this password";
        case ErrorStep::NoReply:
            return "box " + e.host + " did not answer within " + std::to_string(e.number / 1000) +
                   " s";
        default:
            return "";
    }
}

}  // namespace

std::string error_sentence(const Error& e) {
    switch (e.step) {
        // None is a result and not a failure; `answer` separates a changed password from any other
        // success. The window text and the token make the same distinction.
        case ErrorStep::None:
            return e.answer == ErrorAnswer::PasswordChanged ? "password changed" : "done";
        case ErrorStep::Resolve:
        case ErrorStep::Connect:
        case ErrorStep::DeviceList:
        case ErrorStep::NotListed:
        case ErrorStep::ImportClosed:
        case ErrorStep::ImportRefused:
        case ErrorStep::ImportOtherBusid:
        case ErrorStep::ImportBadReply:
            return box_step_sentence(e);
        case ErrorStep::DriverAbsent:
        case ErrorStep::DriverOpen:
        case ErrorStep::DriverList:
        case ErrorStep::DriverPlugin:
        case ErrorStep::DriverUnplug:
        case ErrorStep::DriverPorts:
        case ErrorStep::NoFreeSlot:
        case ErrorStep::NotAttached:
        case ErrorStep::NotShown:
        case ErrorStep::Install:
        case ErrorStep::InstallerFailed:
            return driver_step_sentence(e);
        // A step added to ErrorStep but to none of the lists above also lands here, and
        // management_sentence() returns an empty string for it. A new step therefore needs a case
        // both here, unless it belongs to the management group, and in its helper.
        default:
            return management_sentence(e);
    }
}

// The pointers returned refer to constants with static lifetime, so callers may keep them and must
// not free them.
const char* error_part_text(const Error& e) {
    switch (e.step) {
        case ErrorStep::None:
            return e.answer == ErrorAnswer::PasswordChanged ? kTextPasswordChanged : kTextSucceeded;
        case ErrorStep::TransferRunning:
            return kTextTransferRunning;
        case ErrorStep::NoBoxSelected:
            return kTextNoBoxSelected;
        case ErrorStep::PasswordsDiffer:
            return kTextPasswordsDiffer;
        case ErrorStep::PasswordTooLong:
            return kTextPasswordTooLong;
        case ErrorStep::BoxRefused:
            return kTextRefused;
        case ErrorStep::ReplyUnreadable:
            return kTextReplyUnreadable;
        case ErrorStep::NoReply:
            return "";
        // Every box and driver step ends here, as do the management steps without a text of their
        // own, such as Adapter or Send. What sets them apart is left to error_sentence().
        default:
            return kTextFailed;
    }
}

namespace {

// `answer` outranks `code`: a reply of the wrong length gives "driver-unreadable-reply" even if
// the record also holds EACCES.
const char* driver_answer_token(const Error& e) {
    if (e.answer == ErrorAnswer::WrongLength) return "driver-unreadable-reply";
    if (e.answer == ErrorAnswer::NotAuthorised) return "not-authorised";
    switch (e.code) {
        case EACCES:
            return "not-allowed";
        case EPROTONOSUPPORT:
            return "driver-version";
        case ETIMEDOUT:
            return "driver-timeout";
        // Codes that newer_plugin_sentence() tells apart, such as EBUSY and EINVAL, share one
        // token, so a script sees only that the driver said no.
        default:
            return "driver-refused";
    }
}

}  // namespace

// Scripts match these words, so changing one breaks them even where the sentence stays the same.
// The switch has no default, which lets the compiler warn about a step without a case.
const char* error_token(const Error& e) {
    switch (e.step) {
        case ErrorStep::None:
            return e.answer == ErrorAnswer::PasswordChanged ? "password-changed" : "ok";
        case ErrorStep::Resolve:
            return "unresolved";
        case ErrorStep::Connect:
            return "no-connection";
        case ErrorStep::DeviceList:
            return "no-device-list";
        case ErrorStep::NotListed:
            return "not-exported";
        case ErrorStep::ImportClosed:
            return "import-closed";
        case ErrorStep::ImportRefused:
            return "import-refused";
        case ErrorStep::ImportOtherBusid:
            return "import-other-device";
        case ErrorStep::ImportBadReply:
            return "import-unreadable";
        case ErrorStep::DriverAbsent:
            return e.code == EACCES ? "not-allowed" : "not-installed";
        case ErrorStep::DriverOpen:
            // Gives the same token as DriverAbsent, matching open_sentence(), which words this
            // case as not installed.
            if (e.driver == ErrorDriver::Older && e.code == ENOENT) return "not-installed";
            return e.code == EACCES            ? "not-allowed"
                   : e.code == EPROTONOSUPPORT ? "driver-version"
                                               : "driver-unavailable";
        case ErrorStep::DriverList:
        case ErrorStep::DriverPlugin:
        case ErrorStep::DriverUnplug:
            return driver_answer_token(e);
        case ErrorStep::DriverPorts:
            // Tested before the code, so a polkit refusal is not reported as a full or refusing
            // driver; driver_step_sentence() keeps the same order.
            if (e.answer == ErrorAnswer::NotAuthorised) return "not-authorised";
            return e.code == ENOSPC ? "no-free-port" : "driver-refused";
        case ErrorStep::NoFreeSlot:
            return "no-free-slot";
        case ErrorStep::NotAttached:
            return "not-attached";
        case ErrorStep::NotShown:
            return "not-shown";
        case ErrorStep::Install:
            return "install-failed";
        case ErrorStep::InstallerFailed:
            return e.code == ETIMEDOUT ? "installer-timed-out" : "installer-failed";
        case ErrorStep::Adapter:
            return "no-adapter";
        case ErrorStep::Socket:
            return "socket-unavailable";
        case ErrorStep::NoSuchBox:
            return "no-such-box";
        case ErrorStep::AliasShared:
            return "alias-shared";
        case ErrorStep::TransferRunning:
            return "transfer-running";
        case ErrorStep::NoBoxSelected:
            return "no-box-selected";
        case ErrorStep::PasswordsDiffer:
            return "passwords-differ";
        case ErrorStep::PasswordTooLong:
            return "password-too-long";
        case ErrorStep::BadAddress:
            return "bad-address";
        case ErrorStep::Send:
            return "send-failed";
        case ErrorStep::BoxRefused:
            return "refused";
        case ErrorStep::ReplyUnreadable:
            return "unreadable-reply";
        case ErrorStep::NoReply:
            return "no-reply";
    }
    // Reached only by a step value that has no case above, so the caller still gets a word and
    // never a null pointer.
    return "failed";
}

}  // namespace platform
