// How a request of the attach or the management core ended: the step where it stopped,
// the error number or the answer behind it, and what it was about (box, device, port).
// One record for every caller: the command line prints its English sentence and its
// token, the window shows its short text (the one the window has always shown for it)
// with the sentence as the detail.
//
// It lives below both cores (they share nothing else), so it names their steps without
// including either; the cores fill it where they know the cause.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

enum class ErrorStep : std::int32_t {
    None,  // nothing failed (`answer` may say how the box took it)

    // A box's USB/IP service (host, bus id).
    Resolve,           // the box's name did not resolve (`code`: the resolver's code;
                       // `detail`: where else it was looked for, if anywhere)
    Connect,           // no connection to port 3240 (`number`: the time allowed, ms)
    DeviceList,        // the device-list exchange failed (`number`: the device it broke at)
    NotListed,         // the box does not list the bus id with an interface
    ImportClosed,      // the box closed the connection (or went silent) during the import
    ImportRefused,     // the box answered the import with a failure status
    ImportOtherBusid,  // the box's import reply names another device
    ImportBadReply,    // the import reply is not one the importing side understands

    // A host controller driver (`driver`; `code`: the errno it gave).
    DriverAbsent,     // no device of the driver's class is present (`code` EACCES: this
                      // user may not read the drivers' folder)
    DriverOpen,       // present, but it could not be opened
    DriverList,       // the request for its devices failed
    DriverPlugin,     // the plug-in failed (for the older driver: the worker's plug-in)
    DriverUnplug,     // the unplug of `port` failed
    DriverPorts,      // older driver: no free port (ENOSPC), or no port status
    NoFreeSlot,       // every attach slot of the older driver is booked (`number`: how many)
    NotAttached,      // the driver holds nothing under `port` (a port or a slot index), or,
                      // with `port` -1, no device `busid` from `host`
    NotShown,         // the newer driver took the device on `port` but did not list it
                      // within `number` ms; it was unplugged again
    Install,          // the installer could not be started (`code`)
    InstallerFailed,  // the installer ran and failed (`number`: its exit status, -1 when a
                      // signal ended it; `detail`: its last words), or did not end within
                      // the wait (`code` ETIMEDOUT, `number`: the wait in ms)

    // The management protocol.
    Adapter,          // no usable adapter, or none named `host` (`detail`: the usable ones)
    Socket,           // the adapter's UDP socket (`number`: the port, -1 for the socket)
    NoSuchBox,        // no box named `host` answered (`detail`: the adapter, `number`: ms)
    AliasShared,      // more than one box answers to the alias `host` (`detail`: which)
    TransferRunning,  // refused: a file-area transfer is running
    NoBoxSelected,    // refused: no box is selected
    PasswordsDiffer,  // refused: the new password and its repetition differ
    PasswordTooLong,  // refused: the new password is longer than 15 bytes
    BadAddress,       // refused: a network setting is not usable (`detail`: the field)
    Send,             // the request could not be sent (`detail`: the adapter)
    BoxRefused,       // the box refused the request (as with a wrong password)
    ReplyUnreadable,  // the box's reply is sealed under another password
    NoReply,          // the box did not answer within `number` ms
};

enum class ErrorDriver : std::int32_t { None, Newer, Older };

// What the other side answered, where the step and the error number do not say it.
enum class ErrorAnswer : std::int32_t {
    None,
    WrongLength,      // a driver answered with a reply of another length
    PasswordChanged,  // the box's password page's echo opened under the new password
    // A driver refused because polkit did not allow the action (`number`) its request
    // needs; `detail` says what the action allows and names it ("attach devices
    // (org.talverinoksum.attach)").
    NotAuthorised,
};

struct Error {
    Error() = default;
    // A step alone (with its error number) reads as that failure.
    Error(ErrorStep failed_step, int error_code = 0) : step(failed_step), code(error_code) {}

    ErrorStep step = ErrorStep::None;
    int code = 0;  // an errno value (device I/O codes are errno values), a resolver code, 0
    ErrorAnswer answer = ErrorAnswer::None;
    ErrorDriver driver = ErrorDriver::None;
    // The detail: what the request was about.
    std::string host;   // the box (address or name), or what the user named
    std::string busid;  // the device
    int port = -1;      // a driver's port, or a slot index
    int number = -1;    // a count, an index or a time, as the step says
    std::string detail;

    bool failed() const { return step != ErrorStep::None; }
};

// The English sentence, for the command line and as the window's detail.
std::string error_sentence(const Error& error);
// The short text the window shows (UTF-8): the management texts the result field and the
// refusals have always had, "操作失败！" for any other failure; empty for a box that did
// not answer (the result field stays empty then).
const char* error_part_text(const Error& error);
// A stable word for scripts: "ok", "password-changed", "refused", "no-reply", ...
const char* error_token(const Error& error);

// The short texts, for callers that show one without a record.
inline constexpr char kTextSucceeded[] = "操作成功";
inline constexpr char kTextFailed[] = "操作失败！";
inline constexpr char kTextRefused[] = "操作失败，可能密码错误";
inline constexpr char kTextPasswordChanged[] = "密码修改成功!";
inline constexpr char kTextReplyUnreadable[] = "接受数据失败!";
inline constexpr char kTextTransferRunning[] = "正在写入文件，请稍后！";
inline constexpr char kTextNoBoxSelected[] = "请先选中需要保存设置的设备！";
inline constexpr char kTextPasswordsDiffer[] = "两次输入的密码不相同！";
inline constexpr char kTextPasswordTooLong[] = "密码长度不能超过15！";

}  // namespace platform
