// The system services under the tool: text conversion, system facts, the adapter list
// and UDP sockets. Runs in a network namespace of its own (only loopback).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/adapters.h"
#include "platform/net/socket_library.h"
#include "platform/net/udp.h"
#include "platform/sysinfo.h"
#include "platform/text.h"

namespace {

using platform::net::Ipv4;
using platform::net::UdpSocket;

// ---- text -------------------------------------------------------------------------------

TEST(Text, ChineseTextsTravelInCodePage936) {
    ASSERT_EQ(platform::text::ansi_code_page(), 936);
    const std::string ansi = platform::text::to_ansi("操作成功");
    EXPECT_EQ(ansi, "\xB2\xD9\xD7\xF7\xB3\xC9\xB9\xA6");
    EXPECT_EQ(platform::text::from_ansi(ansi), "操作成功");
    EXPECT_EQ(platform::text::to_ansi("BOX-1"), "BOX-1");
}

TEST(Text, WhatTheCodePageCannotHoldIsReplaced) {
    EXPECT_EQ(platform::text::to_ansi("a\xF0\x9F\x98\x80z"), "a?z");   // an emoji
    EXPECT_EQ(platform::text::from_ansi("a\xFFz"), "a\xEF\xBF\xBDz");  // no such byte
    EXPECT_EQ(platform::text::from_ansi("ab\xB2"), "ab\xEF\xBF\xBD");  // cut in half
    EXPECT_EQ(platform::text::from_ansi(std::string("a\0b", 3)), std::string("a\0b", 3));
}

// ---- system facts and the socket library ------------------------------------------------

TEST(Text, CodePageSettingNamesAConvertibleCodePageOrNone) {
    struct Case {
        const char* value;
        int code_page;
    };
    for (Case c : {Case{nullptr, 936}, Case{"", 936}, Case{"936", 936}, Case{"1252", 1252},
                   Case{"65001", 65001}, Case{"abc", -1}, Case{"936x", -1}, Case{"-936", -1},
                   Case{" 936", -1}, Case{"0", -1}, Case{"70000", -1}, Case{"12345", -1}}) {
        SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
        EXPECT_EQ(platform::text::parse_code_page(c.value), c.code_page);
    }
    unsetenv("TALV_ANSI_CODEPAGE");
    EXPECT_EQ(platform::text::ansi_code_page_problem(), "");
    setenv("TALV_ANSI_CODEPAGE", "utf8", 1);
    EXPECT_NE(platform::text::ansi_code_page_problem().find("\"utf8\""), std::string::npos);
    unsetenv("TALV_ANSI_CODEPAGE");
}

TEST(SystemFacts, VersionQueryAnswersAsTold) {
    using platform::sysinfo::VersionAnswer;
    platform::sysinfo::Version v;
    ASSERT_TRUE(platform::sysinfo::query_version(v));
    EXPECT_EQ(v.major, 10u);
    platform::sysinfo::set_version_answer(VersionAnswer::Legacy6);
    ASSERT_TRUE(platform::sysinfo::query_version(v));
    EXPECT_EQ(v.major, 6u);
    platform::sysinfo::set_version_answer(VersionAnswer::Fail);
    EXPECT_FALSE(platform::sysinfo::query_version(v));
    platform::sysinfo::set_version_answer(VersionAnswer::Current);
    EXPECT_NE(platform::sysinfo::program_path().find("platform_test"), std::string::npos);
}

// An installed program keeps its own files in a private folder beside its bin folder;
// in a build tree they lie beside the program.
TEST(SystemFacts, ProgramFilesAreFoundInThePrivateFolderWhenItExists) {
    using platform::sysinfo::program_files_dir_for;
    char root_template[] = "/tmp/talv_files_XXXXXX";
    ASSERT_NE(mkdtemp(root_template), nullptr);
    char* canonical = realpath(root_template, nullptr);
    ASSERT_NE(canonical, nullptr);
    const std::string root = canonical;
    free(canonical);
    ASSERT_EQ(mkdir((root + "/bin").c_str(), 0755), 0);
    const std::string program = root + "/bin/talverinoksum";
    const std::string private_dir = "../lib/talverinoksum";

    EXPECT_EQ(program_files_dir_for(program, private_dir), root + "/bin/");
    ASSERT_EQ(mkdir((root + "/lib").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/lib/talverinoksum").c_str(), 0755), 0);
    EXPECT_EQ(program_files_dir_for(program, private_dir), root + "/lib/talverinoksum/");
    EXPECT_EQ(program_files_dir_for(program, private_dir + "/"), root + "/lib/talverinoksum/");
    // A file of that name is not the folder.
    ASSERT_EQ(rmdir((root + "/lib/talverinoksum").c_str()), 0);
    FILE* file = fopen((root + "/lib/talverinoksum").c_str(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
    EXPECT_EQ(program_files_dir_for(program, private_dir), root + "/bin/");
    ASSERT_EQ(unlink((root + "/lib/talverinoksum").c_str()), 0);
    ASSERT_EQ(mkdir((root + "/lib/talverinoksum").c_str(), 0755), 0);
    EXPECT_EQ(program_files_dir_for(program, ""), root + "/bin/");
    EXPECT_EQ(program_files_dir_for("talverinoksum", private_dir), "./");
    EXPECT_EQ(program_files_dir_for("", private_dir), "./");

    rmdir((root + "/lib/talverinoksum").c_str());
    rmdir((root + "/lib").c_str());
    rmdir((root + "/bin").c_str());
    rmdir(root.c_str());
}

TEST(SocketLibrary, GrantsVersion11AndCanBeMadeToFail) {
    platform::net::LibraryVersion granted;
    ASSERT_EQ(platform::net::library_startup({1, 1}, granted), 0);
    EXPECT_EQ(granted.major, 1);
    EXPECT_EQ(granted.minor, 1);
    platform::net::library_cleanup();
    platform::net::set_library_startup_fails(true);
    EXPECT_NE(platform::net::library_startup({1, 1}, granted), 0);
    platform::net::set_library_startup_fails(false);
}

// ---- adapters ---------------------------------------------------------------------------

TEST(Adapters, LoopbackIsListedAsSuch) {
    std::vector<platform::adapters::Adapter> adapters;
    ASSERT_EQ(platform::adapters::enumerate(adapters), 0);
    ASSERT_FALSE(adapters.empty());
    const auto& lo = adapters.front();
    EXPECT_EQ(lo.name, "lo");
    EXPECT_EQ(lo.if_type, platform::adapters::kIfTypeSoftwareLoopback);
    EXPECT_EQ(lo.oper_status, platform::adapters::OperStatus::Up);
    ASSERT_FALSE(lo.ipv4.empty());
    EXPECT_EQ(lo.ipv4.front(), (platform::adapters::Ipv4{127, 0, 0, 1}));
}

TEST(Adapters, ReplacedSourceIsUsedAndItsFailureReported) {
    platform::adapters::set_source([](std::vector<platform::adapters::Adapter>& out) {
        out.resize(3);
        return -1;
    });
    std::vector<platform::adapters::Adapter> adapters(5);
    EXPECT_EQ(platform::adapters::enumerate(adapters), -1);
    EXPECT_TRUE(adapters.empty());
    platform::adapters::set_source({});
}

// ---- UDP ----------------------------------------------------------------------------------

class Sender {
  public:
    Sender() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        // Loopback is the only adapter here: broadcasts leave through it by its address.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    ~Sender() { close(fd_); }
    void send(const char* to, std::uint16_t port, const std::string& text) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, to, &sa.sin_addr);
        sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }

  private:
    int fd_ = -1;
};

// The datagram the socket delivers within 200 ms, or "" when it delivers none.
std::string receive(UdpSocket& sock) {
    char buf[64];
    if (sock.wait_readable(200000) != 1) return "";
    long n = sock.recv_from(buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

TEST(Udp, AdapterSocketHearsItsAddressAndTheBroadcasts) {
    UdpSocket sock = UdpSocket::open();
    ASSERT_TRUE(sock.valid());
    ASSERT_EQ(sock.bind({127, 0, 0, 1}, 47001), 0);
    Ipv4 addr{};
    std::uint16_t port = 0;
    ASSERT_TRUE(sock.local_address(addr, port));
    EXPECT_EQ(addr, (Ipv4{127, 0, 0, 1}));
    EXPECT_EQ(port, 47001);

    Sender sender;
    sender.send("127.0.0.1", 47001, "unicast");
    EXPECT_EQ(receive(sock), "unicast");
    sender.send("255.255.255.255", 47001, "limited");
    EXPECT_EQ(receive(sock), "limited");
    // Another address of the same adapter is not this socket's.
    sender.send("127.0.0.2", 47001, "other");
    EXPECT_EQ(receive(sock), "");
}

TEST(Udp, TwoAdapterSocketsShareThePort) {
    UdpSocket a = UdpSocket::open();
    UdpSocket b = UdpSocket::open();
    ASSERT_EQ(a.bind({127, 0, 0, 1}, 47002), 0);
    ASSERT_EQ(b.bind({127, 0, 0, 3}, 47002), 0);
    Sender sender;
    sender.send("127.0.0.3", 47002, "to b");
    EXPECT_EQ(receive(b), "to b");
    EXPECT_EQ(receive(a), "");
}

TEST(Udp, BroadcastSendsReachTheWildcardListener) {
    UdpSocket listener = UdpSocket::open();
    ASSERT_EQ(listener.bind({0, 0, 0, 0}, 47003), 0);
    UdpSocket sock = UdpSocket::open();
    ASSERT_EQ(sock.bind({127, 0, 0, 1}, 47004), 0);
    EXPECT_EQ(sock.send_to("x", 1, {255, 255, 255, 255}, 47003), -1);  // broadcast not enabled
    ASSERT_EQ(sock.set_broadcast(true), 0);
    EXPECT_EQ(sock.send_to("hello", 5, {255, 255, 255, 255}, 47003), 5);
    EXPECT_EQ(receive(listener), "hello");
}

TEST(Udp, UnbindableAddressLeavesAUsableSocket) {
    UdpSocket sock = UdpSocket::open();
    EXPECT_EQ(sock.bind({192, 0, 2, 55}, 47005), -1);
    EXPECT_TRUE(sock.valid());
    EXPECT_EQ(sock.wait_readable(1000), 0);
    char buf[4];
    EXPECT_EQ(sock.recv_from(buf, sizeof buf), -1);
    UdpSocket moved = std::move(sock);
    EXPECT_TRUE(moved.valid());
    EXPECT_FALSE(sock.valid());  // NOLINT(bugprone-use-after-move): moved-from is empty
}

TEST(Udp, AnAdapterSocketThatCannotHearBroadcastsSaysSo) {
    // Another program holds the port on a second loopback address without sharing it,
    // so no wildcard socket can take the port's broadcasts.
    int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(47006);
    inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

    UdpSocket sock = UdpSocket::open();
    EXPECT_EQ(sock.bind({127, 0, 0, 1}, 47006), -1);
    EXPECT_TRUE(sock.deaf_to_broadcasts());
    // Still bound to its address, and it hears what is sent there.
    Ipv4 addr{};
    std::uint16_t port = 0;
    ASSERT_TRUE(sock.local_address(addr, port));
    EXPECT_EQ(addr, (Ipv4{127, 0, 0, 1}));
    Sender sender;
    sender.send("127.0.0.1", 47006, "unicast");
    EXPECT_EQ(receive(sock), "unicast");
    close(holder);

    // Once the port is free again the same bind succeeds.
    UdpSocket again = UdpSocket::open();
    EXPECT_EQ(again.bind({127, 0, 0, 1}, 47006), 0);
    EXPECT_FALSE(again.deaf_to_broadcasts());
}

// A plain socket on `port` of `address` with one sharing option (or none): its
// descriptor, or -1 with errno when the bind is refused.
int raw_bind(const char* address, std::uint16_t port, int option) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (option != 0) setsockopt(fd, SOL_SOCKET, option, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
}

// Another user can bind nothing on the port beside the program's sockets, whatever
// option it sets, so the boxes' replies reach the program alone.
TEST(Udp, AnotherUserCannotBindBesideTheProgramsSockets) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    UdpSocket sock = UdpSocket::open();
    ASSERT_EQ(sock.bind({127, 0, 0, 1}, 47008), 0);
    ASSERT_FALSE(sock.deaf_to_broadcasts());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
        int joined = 0;
        for (const char* address : {"127.0.0.1", "0.0.0.0", "127.0.0.9"}) {
            for (int option : {0, SO_REUSEADDR, SO_REUSEPORT}) {
                const int fd = raw_bind(address, 47008, option);
                if (fd >= 0 || errno != EADDRINUSE) ++joined;
            }
        }
        _exit(joined);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "binds another user made beside the program";
    Sender sender;
    sender.send("127.0.0.1", 47008, "reply");
    EXPECT_EQ(receive(sock), "reply");
}

// A second copy of the program, run by the same user, would split the replies with the
// first: its bind is refused and says why, and the first keeps hearing everything.
TEST(Udp, APortAnotherProgramHoldsIsRefusedAndSaysSo) {
    // The first copy's socket, as it binds: sharing among one user's sockets only.
    const int first = raw_bind("127.0.0.1", 47009, SO_REUSEPORT);
    ASSERT_GE(first, 0);
    UdpSocket second = UdpSocket::open();
    EXPECT_EQ(second.bind({127, 0, 0, 1}, 47009), -1);
    EXPECT_TRUE(second.port_taken());
    UdpSocket wildcard = UdpSocket::open();
    EXPECT_EQ(wildcard.bind({0, 0, 0, 0}, 47009), -1);
    EXPECT_TRUE(wildcard.port_taken());
    Sender sender;
    sender.send("127.0.0.1", 47009, "for the first");
    pollfd p{first, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 500), 1);
    char buf[32];
    EXPECT_EQ(recv(first, buf, sizeof buf, 0), 13);
    close(first);

    UdpSocket alone = UdpSocket::open();
    EXPECT_EQ(alone.bind({127, 0, 0, 1}, 47009), 0);
    EXPECT_FALSE(alone.port_taken());
}

TEST(Udp, TheAdapterOfAnAddressComesFromTheAdapterList) {
    // The list says 127.0.0.1 belongs to an adapter of unknown index whose directed
    // broadcast is 127.255.255.255: both kinds of broadcast reach the socket.
    platform::adapters::set_source([](std::vector<platform::adapters::Adapter>& out) {
        platform::adapters::Adapter a;
        a.name = "seam0";
        a.oper_status = platform::adapters::OperStatus::Up;
        a.ipv4 = {{127, 0, 0, 1}};
        a.ipv4_broadcast = {{127, 255, 255, 255}};
        out = {a};
        return 0;
    });
    unsigned index = 99;
    platform::adapters::Ipv4 broadcast{};
    EXPECT_EQ(platform::adapters::find_ipv4_owner({127, 0, 0, 1}, index, broadcast), 0);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(broadcast, (platform::adapters::Ipv4{127, 255, 255, 255}));
    EXPECT_EQ(platform::adapters::find_ipv4_owner({127, 0, 0, 9}, index, broadcast), -1);

    UdpSocket sock = UdpSocket::open();
    ASSERT_EQ(sock.bind({127, 0, 0, 1}, 47007), 0);
    platform::adapters::set_source({});
    Sender sender;
    sender.send("127.255.255.255", 47007, "directed");
    EXPECT_EQ(receive(sock), "directed");
    sender.send("255.255.255.255", 47007, "limited");
    EXPECT_EQ(receive(sock), "limited");
}

TEST(Adapters, TheSystemListGivesIndexAndBroadcastOfEachAddress) {
    unsigned index = 0;
    platform::adapters::Ipv4 broadcast{};
    ASSERT_EQ(platform::adapters::find_ipv4_owner({127, 0, 0, 1}, index, broadcast), 0);
    EXPECT_GT(index, 0u);
    EXPECT_EQ(broadcast, (platform::adapters::Ipv4{127, 255, 255, 255}));
}

TEST(Udp, ClosedSocketRefusesEverything) {
    UdpSocket sock;
    EXPECT_FALSE(sock.valid());
    EXPECT_EQ(sock.bind({127, 0, 0, 1}, 47006), -1);
    EXPECT_EQ(sock.set_broadcast(true), -1);
    EXPECT_EQ(sock.send_to("x", 1, {127, 0, 0, 1}, 47006), -1);
    EXPECT_EQ(sock.wait_readable(0), -1);
}

}  // namespace
