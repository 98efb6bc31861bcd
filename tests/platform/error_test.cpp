// The one failure record: each step's sentence names what the user needs (box, device,
// port, the cause), its short text is the window's, its token stays what scripts match.
#include "platform/error.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

using platform::Error;
using platform::ErrorAnswer;
using platform::ErrorDriver;
using platform::ErrorStep;

// Builds error records and checks three renderings of each: the sentence, the window's short text
// and the token. The helper fills step, code, driver, box and device; the test then sets port,
// number, answer or detail where a record needs them, and a table pairs each finished record with
// its expected texts. Records are copied into that table, so they must be complete before it is
// built. One loop renders every row, and a second test checks which records count as failed.
Error on(ErrorStep step, int code, ErrorDriver driver, const std::string& host = "10.0.0.7",
         const std::string& busid = "1-2") {
    // Port, number, answer and detail keep the defaults of Error until the caller sets them.
    Error e{step, code};
    e.driver = driver;
    e.host = host;
    e.busid = busid;
    return e;
}

TEST(Error, SentenceShortTextAndTokenOfEachStep) {
    Error cut = on(ErrorStep::DeviceList, 0, ErrorDriver::None);
    // The meaning of number depends on the step: here it is the device at which the list stopped,
    // so 3 gives "broke off at device 3".
    cut.number = 3;
    Error slots = on(ErrorStep::NoFreeSlot, 0, ErrorDriver::Older);
    // Here number is the count of slots, giving "all 8 attach slots".
    slots.number = 8;
    Error unplug = on(ErrorStep::DriverUnplug, ETIMEDOUT, ErrorDriver::Newer);
    unplug.port = 4;
    Error short_list = on(ErrorStep::DriverList, 0, ErrorDriver::Newer);
    // The same answer reads differently by step: for DriverList a reply of the wrong length, for
    // DriverPlugin no answer to the plug-in. Both share the token driver-unreadable-reply.
    short_list.answer = ErrorAnswer::WrongLength;
    Error silent_plugin = on(ErrorStep::DriverPlugin, 0, ErrorDriver::Newer);
    silent_plugin.answer = ErrorAnswer::WrongLength;
    Error no_reply = on(ErrorStep::NoReply, 0, ErrorDriver::None);
    // Milliseconds, which the sentence turns into seconds: 3000 becomes "within 3 s".
    no_reply.number = 3000;
    Error changed;
    // The step stays at its default, so the answer alone picks the texts of a success.
    changed.answer = ErrorAnswer::PasswordChanged;
    Error refused = on(ErrorStep::DriverPlugin, EACCES, ErrorDriver::Newer);
    // This answer separates a refused authorisation from a closed driver: the same step with
    // EACCES alone gives the token not-allowed, with the answer not-authorised.
    refused.answer = ErrorAnswer::NotAuthorised;
    refused.number = 1;
    refused.detail = "attach devices (org.talverinoksum.attach)";
    // The older driver asks polkit at the attach worker's first request, its port status.
    Error refused_ports = on(ErrorStep::DriverPorts, EACCES, ErrorDriver::Older);
    refused_ports.answer = ErrorAnswer::NotAuthorised;
    refused_ports.number = 1;
    refused_ports.detail = "attach devices (org.talverinoksum.attach)";
    Error by_busid = on(ErrorStep::NotAttached, 0, ErrorDriver::Newer);
    Error by_port = on(ErrorStep::NotAttached, 0, ErrorDriver::Newer);
    by_port.port = 5;
    Error unknown_name = on(ErrorStep::Resolve, -2, ErrorDriver::None, "LAB");
    // The sentence joins the detail on after ", and", so it is worded as a clause that can follow
    // there.
    unknown_name.detail = "no box of that alias answered on eth0 (10.0.0.1) within 2 s";
    Error shared = on(ErrorStep::AliasShared, 0, ErrorDriver::None, "LAB");
    shared.detail = "10.0.0.5 (MAC 02:00:00:00:00:01); 10.0.0.6 (MAC 02:00:00:00:00:02)";
    // For DriverOpen the errno chooses the case: EPROTONOSUPPORT gives driver-version, ENOENT
    // not-installed and EACCES not-allowed.
    Error version = on(ErrorStep::DriverOpen, EPROTONOSUPPORT, ErrorDriver::Older);
    version.detail = "the driver speaks device protocol version 9";
    // Some sentences name the account to add to the group, so the expected text depends on who
    // runs the test. The name is copied because getpwuid returns storage that a later lookup may
    // overwrite.
    const std::string user = getpwuid(geteuid())->pw_name;
    // The sentence is matched as a substring, so its wording may change around the part given
    // here; the short text and the token must match whole.
    struct Case {
        Error error;
        std::string sentence;  // a part of it
        const char* part_text;
        const char* token;
    };
    // The DriverPlugin rows show the errno at work: EPROTO, ENODEV and EPIPE give driver-refused,
    // ETIMEDOUT driver-timeout, EACCES not-allowed.
    const Case cases[] = {
        {Error{}, "done", "操作成功", "ok"},
        {changed, "password changed", "密码修改成功!", "password-changed"},
        {on(ErrorStep::Connect, 0, ErrorDriver::Older),
         "no USB/IP service answers at 10.0.0.7:3240", "操作失败！", "no-connection"},
        {cut, "broke off at device 3", "操作失败！", "no-device-list"},
        {on(ErrorStep::NotListed, 0, ErrorDriver::Older), "the box at 10.0.0.7 does not list 1-2",
         "操作失败！", "not-exported"},
        {on(ErrorStep::ImportRefused, ENODEV, ErrorDriver::Older),
         "the box at 10.0.0.7 refused to hand over 1-2", "操作失败！", "import-refused"},
        {on(ErrorStep::ImportBadReply, EPROTO, ErrorDriver::Older),
         "this program does not understand", "操作失败！", "import-unreadable"},
        {on(ErrorStep::DriverPlugin, EPROTO, ErrorDriver::Newer), "the driver does not understand",
         "操作失败！", "driver-refused"},
        {on(ErrorStep::DriverPlugin, ENODEV, ErrorDriver::Newer), "refused to hand over 1-2",
         "操作失败！", "driver-refused"},
        {on(ErrorStep::DriverPlugin, ETIMEDOUT, ErrorDriver::Newer),
         "timed out attaching 10.0.0.7 1-2 (the driver did not answer in time)", "操作失败！",
         "driver-timeout"},
        {silent_plugin, "gave no answer to the plug-in of 1-2 from 10.0.0.7", "操作失败！",
         "driver-unreadable-reply"},
        {on(ErrorStep::DriverPlugin, EPIPE, ErrorDriver::Older),
         "the older driver went away while attaching 1-2 from 10.0.0.7", "操作失败！",
         "driver-refused"},
        {on(ErrorStep::DriverPorts, ENOSPC, ErrorDriver::Older),
         "every port of the older driver is in use", "操作失败！", "no-free-port"},
        {on(ErrorStep::DriverAbsent, 0, ErrorDriver::Newer),
         "the newer driver is not installed or its service is not running: install the package "
         "talverinoksum-drivers, or start the service (systemctl start talverinoksum-ude)",
         "操作失败！", "not-installed"},
        {on(ErrorStep::DriverAbsent, 0, ErrorDriver::Older),
         "the older driver is not installed or its service is not running: install the package "
         "talverinoksum-drivers, or start the service (systemctl start talverinoksum-vhci)",
         "操作失败！", "not-installed"},
        {refused_ports, "not authorised to attach devices (org.talverinoksum.attach)", "操作失败！",
         "not-authorised"},
        {on(ErrorStep::DriverOpen, ENOENT, ErrorDriver::Older),
         "(systemctl start talverinoksum-vhci)", "操作失败！", "not-installed"},
        // The folder closed to this user, or the daemon's refusal: not a missing driver.
        {on(ErrorStep::DriverAbsent, EACCES, ErrorDriver::Newer),
         "you may not use the newer driver: add " + user +
             " to the group talverinoksum and log "
             "in again",
         "操作失败！", "not-allowed"},
        {on(ErrorStep::DriverAbsent, EACCES, ErrorDriver::Older),
         "you may not use the older driver: add " + user, "操作失败！", "not-allowed"},
        {on(ErrorStep::DriverOpen, EACCES, ErrorDriver::Newer),
         "you may not use the newer driver: add " + user, "操作失败！", "not-allowed"},
        {on(ErrorStep::DriverPlugin, EACCES, ErrorDriver::Newer),
         "you may not use the newer driver", "操作失败！", "not-allowed"},
        {refused,
         "not authorised to attach devices (org.talverinoksum.attach): act from the active "
         "local session, give an administrator's password when asked, or add " +
             user + " to the group talverinoksum",
         "操作失败！", "not-authorised"},
        {version, "protocol version 9", "操作失败！", "driver-version"},
        {by_busid, "the newer driver holds no device 1-2 from 10.0.0.7", "操作失败！",
         "not-attached"},
        {by_port, "the newer driver holds no device on port 5", "操作失败！", "not-attached"},
        {unknown_name, ", and no box of that alias answered on eth0 (10.0.0.1) within 2 s",
         "操作失败！", "unresolved"},
        {shared,
         "more than one box is called 'LAB' (10.0.0.5 (MAC 02:00:00:00:00:01); 10.0.0.6 (MAC "
         "02:00:00:00:00:02)); name one by its IP or MAC",
         "操作失败！", "alias-shared"},
        {unplug, "did not answer the detach of port 4 in time", "操作失败！", "driver-timeout"},
        {short_list, "answered the request for its devices with a reply of the wrong length",
         "操作失败！", "driver-unreadable-reply"},
        {slots, "all 8 attach slots of the older driver are taken", "操作失败！", "no-free-slot"},
        {on(ErrorStep::BoxRefused, 0, ErrorDriver::None), "box 10.0.0.7 refused the request",
         "操作失败，可能密码错误", "refused"},
        {on(ErrorStep::ReplyUnreadable, 0, ErrorDriver::None), "does not open with this password",
         "接受数据失败!", "unreadable-reply"},
        {no_reply, "box 10.0.0.7 did not answer within 3 s", "", "no-reply"},
        {Error{ErrorStep::PasswordsDiffer}, "differ", "两次输入的密码不相同！", "passwords-differ"},
        {Error{ErrorStep::PasswordTooLong}, "longer than 15 bytes", "密码长度不能超过15！",
         "password-too-long"},
        {Error{ErrorStep::TransferRunning}, "transfer is running", "正在写入文件，请稍后！",
         "transfer-running"},
    };
    for (const Case& c : cases) {
        // The rows carry no label, so the rendered sentence doubles as the message that tells
        // which row failed.
        const std::string sentence = platform::error_sentence(c.error);
        EXPECT_NE(sentence.find(c.sentence), std::string::npos) << sentence;
        // Compares the characters; EXPECT_EQ on two C strings would compare their pointers.
        EXPECT_STREQ(platform::error_part_text(c.error), c.part_text) << sentence;
        EXPECT_STREQ(platform::error_token(c.error), c.token) << sentence;
    }
}

TEST(Error, OnlyARecordWithAStepHasFailed) {
    EXPECT_FALSE(Error{}.failed());
    Error changed;
    changed.answer = ErrorAnswer::PasswordChanged;
    EXPECT_FALSE(changed.failed());
    // A step alone is enough, even with no error code given.
    EXPECT_TRUE(Error{ErrorStep::NoReply}.failed());
}

}  // namespace
