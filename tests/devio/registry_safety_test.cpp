// The registry folder as a place other users may try to spoil: the folder's own checks,
// the socket and the files a server makes in it, and a listing that meets odd entries.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "devio/client/devio.h"
#include "devio/server/devio_server.h"

namespace {

namespace fs = std::filesystem;
using namespace devio;

// Checks the registry folder's code against real files: preparing the folder, publishing a
// server's socket and .iface file in it, listing the interfaces, and reading and writing single
// registry files. The fixture gives each test a fresh temporary base, points TALV_DEVIO_DIR at a
// folder below it that does not exist yet, and names a missing group in TALV_DEVIO_GROUP. Tests
// then plant links, wrong modes or odd files before calling the code. Results are judged with
// lstat, so a link is seen as a link and not as its target. Checks that need another owner or
// group run only as root.
constexpr const char* kClass = "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}";
// With no such group the folder is expected to end up 0750; with an existing one it is 02750 and
// belongs to that group.
constexpr const char* kNoGroup = "talv-devio-test-no-such-group";

// A group that exists on this machine other than root's, for the folder's group: the
// one of gid 65534 (nogroup or nobody). Empty when there is none.
std::string spare_group() {
    // getgrgid returns static storage that a later lookup may overwrite, so the name is copied out
    // at once.
    const group* g = ::getgrgid(65534);
    return g ? std::string(g->gr_name) : std::string();
}

ServerConfig plain_config(const std::string& name) {
    ServerConfig c;
    c.class_guid = kClass;
    c.hardware_id = "ROOT\\TEST";
    // The name is also the file stem in the folder: "masked" gives masked.iface.
    c.name = name;
    return c;
}

class RegistrySafetyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/talv_devio_safe_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        // One level below the base and not created here: tests can start from an absent folder,
        // and can keep link targets beside it, outside the registry.
        dir_ = base_ / "registry";
        ::setenv("TALV_DEVIO_DIR", dir_.c_str(), 1);
        ::setenv("TALV_DEVIO_GROUP", kNoGroup, 1);
    }
    void TearDown() override {
        ::unsetenv("TALV_DEVIO_DIR");
        ::unsetenv("TALV_DEVIO_GROUP");
        fs::remove_all(base_);
    }

    // Does not follow links. A failed lstat marks the test as failed but still returns, with a
    // zeroed struct.
    static struct stat lstat_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st;
    }

    fs::path base_, dir_;
};

TEST_F(RegistrySafetyTest, FolderPreconditionsAreSettledOrRefusedWithTheReason) {
    const bool root = ::geteuid() == 0;
    // Must outlive the table, whose rows keep pointers from group.c_str().
    const std::string group = spare_group();
    struct Case {
        const char* what;
        bool needs_root;
        std::function<void()> make;  // what is at the folder's name beforehand
        const char* group;           // TALV_DEVIO_GROUP
        const char* reason;          // in the refusal; nullptr: accepted
        unsigned mode;               // when accepted
    };
    const Case cases[] = {
        {"absent, no group", false, [] {}, kNoGroup, nullptr, 0750},
        {"absent, group exists", true, [] {}, group.c_str(), nullptr, 02750},
        {"existing 0700", false, [&] { fs::create_directory(dir_); }, kNoGroup, nullptr, 0750},
        {"foreign owner", true,
         [&] {
             fs::create_directory(dir_);
             ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
         },
         kNoGroup, "owned by uid 65534", 0},
        {"symlink", false,
         [&] {
             // The target is a proper directory, so a check that followed the link would have no
             // reason to refuse it.
             fs::create_directory(base_ / "real");
             fs::create_directory_symlink(base_ / "real", dir_);
         },
         kNoGroup, "symbolic link", 0},
        {"group-writable", false,
         [&] {
             fs::create_directory(dir_);
             // Set explicitly because the mode from create_directory depends on the umask.
             fs::permissions(dir_, fs::perms(0770));
         },
         kNoGroup, "writable by its group", 0},
        {"group-writable, the devio group", true,
         [&] {
             fs::create_directory(dir_);
             // Owner and group are both the wanted ones here, which leaves the group's write bit
             // (02770 against the accepted 02750) as the only ground for refusal.
             ASSERT_EQ(::chown(dir_.c_str(), 0, 65534), 0);
             fs::permissions(dir_, fs::perms(02770));
         },
         group.c_str(), "writable by its group", 0},
        {"writable by others", false,
         [&] {
             fs::create_directory(dir_);
             // The group has no write bit in 0757, so the refusal must name the others.
             fs::permissions(dir_, fs::perms(0757));
         },
         kNoGroup, "writable by others", 0},
        {"a file", false, [&] { std::ofstream(dir_) << "x"; }, kNoGroup, "not a directory", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows marked needs_root are passed over silently without root or without a group of gid
        // 65534.
        if (c.needs_root && (!root || group.empty())) continue;
        fs::remove_all(dir_);
        // Left in place, the symlink row's target would make the checks on "real" below run for
        // later rows too.
        fs::remove_all(base_ / "real");
        c.make();
        ::setenv("TALV_DEVIO_GROUP", c.group, 1);
        std::string why;
        // Cleared so that an EPERM left from an earlier row cannot satisfy the check below.
        errno = 0;
        const int rc = prepare_registry_dir(why);
        if (!c.reason) {
            ASSERT_EQ(rc, 0) << why;
            const struct stat st = lstat_of(dir_);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            // The mask includes the setgid bit, so 0750 and 02750 are told apart. A folder that
            // already exists is brought to the mode too: under umask 022 it was created 0755 and
            // must now be 0750.
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            EXPECT_EQ(st.st_uid, ::geteuid());
            if (c.mode == 02750) {
                EXPECT_EQ(st.st_gid, 65534u);
            }
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_NE(why.find(dir_.string()), std::string::npos) << why;
        // Publishing is refused the same way, with the reason, and leaves nothing there.
        Server s;
        std::string publish_why;
        EXPECT_EQ(s.publish(plain_config("x"), &publish_why), -1);
        EXPECT_EQ(publish_why, why);
        // symlink_status keeps even a dangling link at this name from passing as absent.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "x.sock")));
        // In the symlink row the registry path leads into "real", so a stray socket would turn up
        // there.
        EXPECT_FALSE(fs::exists(base_ / "real" / "x.sock"));
        if (fs::exists(base_ / "real")) {
            // The umask can only be read by setting it; the second call puts it back.
            const mode_t mask = ::umask(0);
            ::umask(mask);
            // Still the mode it was created with, 0755 under umask 022, so nothing was changed
            // through the link.
            EXPECT_EQ(lstat_of(base_ / "real").st_mode & 07777, 0777u & ~mask);
        }
    }
}

TEST_F(RegistrySafetyTest, AGroupThatAppearsLaterIsAppliedAtTheNextStart) {
    const std::string group = spare_group();
    if (::geteuid() != 0 || group.empty()) GTEST_SKIP() << "needs root and a spare group";
    std::string why;
    ASSERT_EQ(prepare_registry_dir(why), 0) << why;  // the group does not exist yet
    struct stat st = lstat_of(dir_);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    ::setenv("TALV_DEVIO_GROUP", group.c_str(), 1);  // now it does
    // The folder exists by now, so this call has to change its group and mode, not just create it
    // with the right ones.
    ASSERT_EQ(prepare_registry_dir(why), 0) << why;
    st = lstat_of(dir_);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 02750u);

    // The sockets made in it carry the group (setgid) and let members connect.
    Server s;
    ASSERT_EQ(s.publish(plain_config("grp")), 0);
    st = lstat_of(s.path());
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_gid, 65534u);
    // Connecting to a local socket on Linux takes write permission on it, which 0660 gives the
    // group.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(RegistrySafetyTest, SocketIsMadeWithItsModeWhateverTheUmask) {
    // This mask would cut 0660 down to 0600, and the entry file's 0640 to 0600 as well.
    const mode_t old = ::umask(0077);
    Server s;
    // The result is kept and checked only after the umask is restored: a failing ASSERT returns at
    // once and would leave the mask set for later tests.
    const int rc = s.publish(plain_config("masked"));
    ::umask(old);
    ASSERT_EQ(rc, 0);
    const struct stat st = lstat_of(s.path());
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(lstat_of(dir_ / "masked.iface").st_mode & 0777, 0640u);
}

TEST_F(RegistrySafetyTest, APlantedSymlinkAtTheSocketPathLeavesItsTargetUntouched) {
    std::string why;
    // The folder has to be there first so that links can be planted in it; publish then meets an
    // accepted folder with both names taken.
    ASSERT_EQ(prepare_registry_dir(why), 0) << why;
    const fs::path target = base_ / "precious";
    std::ofstream(target) << "keep me";
    fs::permissions(target, fs::perms(0600));
    if (::geteuid() == 0) {
        // As root the target would otherwise belong to root already, and a change of owner through
        // the link could go unseen.
        ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    }
    const struct stat before = lstat_of(target);
    fs::create_symlink(target, dir_ / "planted.sock");
    fs::create_symlink(target, dir_ / "planted.iface");

    Server s;
    ASSERT_EQ(s.publish(plain_config("planted")), 0);
    // lstat reports a socket only if the link itself was replaced.
    EXPECT_TRUE(S_ISSOCK(lstat_of(dir_ / "planted.sock").st_mode));
    EXPECT_TRUE(S_ISREG(lstat_of(dir_ / "planted.iface").st_mode));
    const struct stat after = lstat_of(target);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    std::string text;
    std::getline(std::ifstream(target), text);
    EXPECT_EQ(text, "keep me");
}

TEST_F(RegistrySafetyTest, OddEntriesAreSkippedWithoutWaiting) {
    Server s;
    ASSERT_EQ(s.publish(plain_config("good")), 0);
    ASSERT_EQ(s.start(), 0);
    // Names the class asked for and says it is published, so the text alone gives no reason to
    // leave an entry out.
    const std::string entry = "class=" + std::string(kClass) + "\npublished=1\n";
    // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.iface").c_str(), 0644), 0);
    fs::create_directory(dir_ / "dir.iface");
    std::ofstream(base_ / "elsewhere") << entry;
    fs::create_symlink(base_ / "elsewhere", dir_ / "link.iface");
    {
        // A sparse file far past any entry's size, whose text would parse.
        std::ofstream(dir_ / "huge.iface") << entry;
        fs::resize_file(dir_ / "huge.iface", std::uintmax_t{1} << 30);
    }
    // Sockets for all of them, so that only the entries decide.
    for (const char* stem : {"fifo", "dir", "link", "huge"}) {
        fs::create_symlink(s.path(), dir_ / (std::string(stem) + ".sock"));
    }

    // Within 100 ms; the best of three, so that a busy machine does not decide.
    auto best = std::chrono::steady_clock::duration::max();
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<InterfaceInfo> list;
        ASSERT_EQ(list_interfaces(kClass, list), 0);
        best = std::min(best, std::chrono::steady_clock::now() - start);
        // Five .iface names are in the folder (good, fifo, dir, link, huge) and only the first may
        // be listed.
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].path, s.path());
    }
    EXPECT_LT(best, std::chrono::milliseconds(100));
}

TEST_F(RegistrySafetyTest, RegistryFilesAreWrittenWholeAndReadOnlyWhenPlain) {
    std::string why;
    ASSERT_EQ(prepare_registry_dir(why), 0) << why;
    ASSERT_EQ(write_registry_file("port-1.rec", "busid=1-1\n"), 0);
    std::string text;
    ASSERT_EQ(read_registry_file("port-1.rec", text), 0);
    EXPECT_EQ(text, "busid=1-1\n");
    EXPECT_EQ(lstat_of(dir_ / "port-1.rec").st_mode & 0777, 0640u);

    // Writing over a planted link replaces the link; its target keeps what it had.
    std::ofstream(base_ / "target") << "mine";
    fs::create_symlink(base_ / "target", dir_ / "port-2.rec");
    ASSERT_EQ(write_registry_file("port-2.rec", "busid=1-2\n"), 0);
    EXPECT_TRUE(S_ISREG(lstat_of(dir_ / "port-2.rec").st_mode));
    std::getline(std::ifstream(base_ / "target"), text);
    EXPECT_EQ(text, "mine");

    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case refused[] = {
        {"fifo.rec", [&] { ASSERT_EQ(::mkfifo((dir_ / "fifo.rec").c_str(), 0600), 0); }},
        {"link.rec", [&] { fs::create_symlink(base_ / "target", dir_ / "link.rec"); }},
        {"dir.rec", [&] { fs::create_directory(dir_ / "dir.rec"); }},
        {"big.rec",
         [&] {
             std::ofstream(dir_ / "big.rec") << "x";
             // One byte past the limit, so the size alone is the reason to refuse it.
             fs::resize_file(dir_ / "big.rec", kMaxRegistryFile + 1);
         }},
        {"../escape", [] {}},
        {"missing.rec", [] {}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // Does nothing for the last two rows: one name steps out of the folder, the other does not
        // exist.
        c.make();
        EXPECT_EQ(read_registry_file(c.name, text), -1);
        // A failed read must empty the output: on the first row text still holds "mine" from the
        // check above.
        EXPECT_TRUE(text.empty());
    }
    EXPECT_EQ(write_registry_file("../escape", "x"), -1);
    // The size limit holds for writing too, again tried at one byte over.
    EXPECT_EQ(write_registry_file("too-big.rec", std::string(kMaxRegistryFile + 1, 'x')), -1);
    // "../escape" seen from the registry folder would be this path in the base.
    EXPECT_FALSE(fs::exists(base_ / "escape"));
}

}  // namespace
