// The service manager's notification helper against a real datagram socket, bound by
// path and by abstract name as a manager binds it.
#include "platform/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "tests/support/driver_test_support.h"
#include "tests/support/notify_listener.h"

namespace {

namespace notify = platform::notify;

using talv_test::NotifyListener;

// Sends state strings to a listening datagram socket and checks both what arrives and what the
// sender returns: 1 when sent, 0 when no manager is named, a negative errno on failure. The
// listener has to be bound before the send, since a name nobody holds refuses it. Abstract
// addresses are written with a leading '@'.
std::string abstract_name(const char* what) {
    return talv_test::own_abstract_name(what);
}

TEST(Notify, ReachesAManagerBoundByPathOrByAbstractName) {
    talv_test::TempDir dir;
    for (const std::string& address : {dir.path() + "/notify", abstract_name("both")}) {
        NotifyListener manager(address);
        ASSERT_TRUE(manager.bound()) << address;
        EXPECT_EQ(notify::notify_to(address, "READY=1\nSTATUS=no devices attached"), 1);
        EXPECT_EQ(manager.next(), "READY=1\nSTATUS=no devices attached") << address;
        // Each state goes as one datagram of its own.
        EXPECT_EQ(notify::notify_to(address, "STATUS=3 devices attached"), 1);
        // Two sends before the next read: the datagrams queue up, and must come out in order
        // without running together.
        EXPECT_EQ(notify::notify_to(address, "STOPPING=1"), 1);
        EXPECT_EQ(manager.next(), "STATUS=3 devices attached");
        EXPECT_EQ(manager.next(), "STOPPING=1");
    }
}

TEST(Notify, FollowsNotifySocketAndIsSilentWithoutIt) {
    const std::string address = abstract_name("env");
    NotifyListener manager(address);
    ASSERT_TRUE(manager.bound());
    // A NOTIFY_SOCKET inherited from the environment would turn the expected 0 into a real send.
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(notify::notify("READY=1"), 0) << "no manager: nothing to do, no failure";
    setenv("NOTIFY_SOCKET", "", 1);
    EXPECT_EQ(notify::notify("READY=1"), 0);
    setenv("NOTIFY_SOCKET", address.c_str(), 1);
    EXPECT_EQ(notify::notify("READY=1"), 1);
    EXPECT_EQ(manager.next(), "READY=1");
    unsetenv("NOTIFY_SOCKET");
}

TEST(Notify, AddressesItCannotReachAreErrorsNotCrashes) {
    talv_test::TempDir dir;
    struct Case {
        std::string address;
        int expected;
    };
    // The long rows are one byte over: sun_path has 108 bytes on Linux, and a '/' or '@' plus 108
    // letters makes 109.
    const Case cases[] = {
        {"relative/notify", -EAFNOSUPPORT},
        {"vsock:2:1234", -EAFNOSUPPORT},
        {"", -EAFNOSUPPORT},
        {"/" + std::string(sizeof(sockaddr_un::sun_path), 'x'), -EINVAL},
        {"@" + std::string(sizeof(sockaddr_un::sun_path), 'x'), -EINVAL},
        {dir.path() + "/nobody-listens", -ENOENT},
    };
    for (const Case& c : cases)
        EXPECT_EQ(notify::notify_to(c.address, "READY=1"), c.expected) << c.address;
    // A socket that was bound and has gone refuses.
    const std::string gone = abstract_name("gone");
    { NotifyListener manager(gone); }
    // An abstract name has no file, so the kernel answers ECONNREFUSED here and not the ENOENT of
    // a missing path.
    EXPECT_EQ(notify::notify_to(gone, "READY=1"), -ECONNREFUSED);
}

TEST(Notify, AnAbstractNameFillingTheWholeAddressFits) {
    // sun_path's every byte is the name's: its leading zero stands for the '@'.
    std::string longest = abstract_name("longest");
    // Pads to 108 bytes on Linux, '@' plus 107 more: one less than the length refused above.
    longest.resize(sizeof(sockaddr_un::sun_path), 'n');
    NotifyListener manager(longest);
    ASSERT_TRUE(manager.bound());
    EXPECT_EQ(notify::notify_to(longest, "READY=1"), 1);
    EXPECT_EQ(manager.next(), "READY=1");
}

}  // namespace
