// Starting programs: arguments arrive unchanged, in the working folder, without waiting
// and without leaving a child behind; failures to start are reported. Watched programs:
// their output and their end come back, bounded in size and in time.
#include "platform/shell.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::shell::Verb;

struct Record {
    pid_t pid = 0;
    std::string cwd;
    // Starts at the failing value, so a record that never came cannot pass for a closed
    // descriptor.
    bool fd200_open = true;
    // Includes argv[0], so it is one longer than the arguments passed.
    std::vector<std::string> argv;
};

class ShellTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X's in place.
        char tmpl[] = "/tmp/talv_shell_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        // The probe reports its folder with symbolic links resolved; without the same here, a
        // linked /tmp would make the comparisons fail.
        base_ = fs::canonical(tmpl);
        // Blanks and both kinds of quote, so a start that went through a command line without
        // proper quoting would miss the folder.
        work_ = base_ / "work dir \"quoted\" 'too'";
        fs::create_directory(work_);
        record_ = base_ / "record";
        release_ = base_ / "release";
        ::setenv("TALV_PROBE_RECORD", record_.c_str(), 1);
        ::setenv("TALV_PROBE_RELEASE", release_.c_str(), 1);
    }
    void TearDown() override {
        // Must come before the folder is removed: a probe that never sees this file waits out its
        // full 10 s.
        std::ofstream(release_.string()) << "go";
        platform::shell::set_execute_hook(nullptr);
        // Empty means that the test left PATH alone.
        if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let the probe see it
        fs::remove_all(base_);
    }

    // Waits for the probe's record (the program runs on its own, so it comes later).
    Record await_record() {
        Record r;
        // Gives up after 500 waits of 10 ms, about 5 s. The probe renames a finished file into
        // place, so once the name exists the content is whole.
        for (int i = 0; i < 500 && !fs::exists(record_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream in(record_.string(), std::ios::binary);
        std::string line;
        std::getline(in, line);
        r.pid = static_cast<pid_t>(std::atoi(line.c_str()));
        std::getline(in, r.cwd);
        std::getline(in, line);
        // The probe prints the flag as 0 or 1; an empty line from a missing record counts as open.
        r.fd200_open = line != "0";
        // Arguments end in a zero byte, so empty ones survive: "a", "" and "-x" are read back as
        // three entries, and the end of the file adds no fourth.
        std::string arg;
        while (std::getline(in, arg, '\0')) r.argv.push_back(arg);
        return r;
    }

    static bool no_child_left() {
        errno = 0;
        // Only -1 with ECHILD means no child at all. A running child gives 0 and an ended one its
        // pid, so both a program still attached to us and a zombie make this false.
        return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
    }

    fs::path base_, work_, record_, release_;
    std::string old_path_;
};

// Each would be altered by a shell or by careless splitting: blanks, quotes, expansions, an empty
// argument, a leading dash, bytes outside ASCII.
const std::vector<std::string> kAwkwardArgs = {
    "two words", "say \"hi\"", "it's", "$HOME `id` ;|* \\n", "", "-x", "中文"};

TEST_F(ShellTest, StartsWithArgumentsUnchangedInTheFolderWithoutWaiting) {
    // A descriptor opened without close-on-exec must not reach the program.
    const int leaky = ::open("/dev/null", O_RDONLY);
    // dup2 leaves close-on-exec off on the copy, whatever the source had.
    ASSERT_EQ(::dup2(leaky, 200), 200);
    ::close(leaky);
    ASSERT_EQ(platform::shell::execute(Verb::Open, TALV_SHELL_PROBE, kAwkwardArgs, work_.string()),
              0);
    // Asked while the probe is still held by the missing release file, so it shows that the
    // running program is not our child, not merely that it has ended.
    EXPECT_TRUE(no_child_left());
    const Record r = await_record();
    // A pid of 0 would make the kill below address our own process group and succeed.
    ASSERT_GT(r.pid, 0);
    EXPECT_EQ(::kill(r.pid, 0), 0);  // still running: nobody waited for it
    EXPECT_EQ(r.cwd, work_.string());
    EXPECT_FALSE(r.fd200_open);
    ::close(200);
    // Stops the test before argv[0] and begin() + 1 are used on an empty list.
    ASSERT_EQ(r.argv.size(), kAwkwardArgs.size() + 1);
    EXPECT_EQ(r.argv[0], TALV_SHELL_PROBE);
    EXPECT_EQ(std::vector<std::string>(r.argv.begin() + 1, r.argv.end()), kAwkwardArgs);
}

TEST_F(ShellTest, FailureToStartIsReported) {
    const fs::path junk = base_ / "junk";
    // Four bytes that are neither a program header nor "#!", so the file is found and executable
    // but exec fails with ENOEXEC.
    std::ofstream(junk.string(), std::ios::binary) << "\x01\x02\x03\x04";
    fs::permissions(junk, fs::perms(0755));
    const fs::path plain = base_ / "plain";
    std::ofstream(plain.string()) << "not executable";
    struct Case {
        const char* what;
        std::string program, dir;
        int error;
    };
    // A file without execute permission is expected to count as not found, hence ENOENT and not
    // EACCES.
    const Case cases[] = {
        {"missing program", (base_ / "nothing").string(), work_.string(), ENOENT},
        {"name not on PATH", "talv-no-such-program", work_.string(), ENOENT},
        {"not executable", plain.string(), work_.string(), ENOENT},
        {"missing folder", TALV_SHELL_PROBE, (base_ / "no folder").string(), ENOENT},
        {"exec refuses the file", junk.string(), work_.string(), ENOEXEC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Keeps an errno left by the row before from satisfying the check below.
        errno = 0;
        EXPECT_EQ(platform::shell::execute(Verb::Open, c.program, {"a"}, c.dir), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_TRUE(no_child_left());
    }
    // The missing-folder row names the real probe, so a record here would mean it was started in
    // some other folder.
    EXPECT_FALSE(fs::exists(record_));
}

TEST_F(ShellTest, RunAsRunsDirectlyForRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "not root";
    ASSERT_EQ(platform::shell::execute(Verb::RunAs, TALV_SHELL_PROBE, {"x y"}, work_.string()), 0);
    const Record r = await_record();
    EXPECT_EQ(r.cwd, work_.string());
    // The first entry is the probe itself, which shows that no helper came between.
    EXPECT_EQ(r.argv, (std::vector<std::string>{TALV_SHELL_PROBE, "x y"}));
}

TEST_F(ShellTest, RunAsGoesThroughTheElevationHelperKeepingTheFolder) {
    // A stand-in helper on PATH that records how it was called. The probe is copied out
    // of the build tree: as root the call is made by `nobody`, who may not be able to
    // enter the folder the checkout is in.
    const fs::path bin = base_ / "bin";
    fs::create_directory(bin);
    const std::string probe = (base_ / "shell_probe").string();
    fs::copy_file(TALV_SHELL_PROBE, probe);
    fs::permissions(probe, fs::perms(0755));
    // The link makes the probe run under the helper's name, so its record holds the helper's own
    // arguments.
    fs::create_symlink(probe, bin / "pkexec");
    // Kept for TearDown to restore, and copied before setenv changes the variable.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
    if (::geteuid() != 0) {
        ASSERT_EQ(platform::shell::execute(Verb::RunAs, probe, {"x y"}, work_.string()), 0);
    } else {
        // Root runs directly, so the call is made by a child that is somebody else.
        fs::permissions(base_, fs::perms(0777));
        // Giving up root cannot be undone, so it happens in a child and the test process keeps its
        // rights for the cleanup.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The user id goes last: once it is changed, the process may no longer change its
            // groups.
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
                _exit(100);
            }
            // _exit ends the child without running the test program's exit handlers or flushing
            // its buffers a second time. 1 means the start failed, 100 that the change of user
            // did.
            _exit(platform::shell::execute(Verb::RunAs, probe, {"x y"}, work_.string()) == 0 ? 0
                                                                                             : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
    }
    const Record r = await_record();
    EXPECT_EQ(r.cwd, work_.string());
    // The helper appears by its full path as found on PATH, followed by the program and its
    // arguments with nothing in between.
    EXPECT_EQ(r.argv, (std::vector<std::string>{(bin / "pkexec").string(), probe, "x y"}));
}

TEST_F(ShellTest, ElevationHandsTheHelperTheArgumentsAsTheyAre) {
    // As somebody else than root, through a stand-in helper that records its argv; the
    // folder's name holds a double quote and blanks, so any joining and splitting again
    // would regroup the arguments. Everything is copied out of the build tree, which
    // `nobody` may not be able to enter.
    const fs::path bin = base_ / "bin";
    fs::create_directory(bin);
    const std::string probe = (work_ / "devcon").string();
    fs::copy_file(TALV_SHELL_PROBE, probe);
    fs::permissions(probe, fs::perms(0755));
    fs::create_symlink(probe, bin / "pkexec");
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
    // The second argument contains the quoted folder name, the third single backslashes once C++
    // has read the literal.
    const std::vector<std::string> args = {"install", (work_ / "ude" / "usbip2_ude.inf").string(),
                                           "ROOT\\USBIP_WIN2\\UDE"};
    // One call shared by both branches, so root and other users test the same thing. It starts in
    // "/", which any user can enter.
    const auto run_as = [&] { return platform::shell::execute(Verb::RunAs, probe, args, "/"); };
    if (::geteuid() != 0) {
        ASSERT_EQ(run_as(), 0);
    } else {
        // mkdtemp gives the folder mode 0700; the child's user must be able to enter it and to
        // create the record there.
        fs::permissions(base_, fs::perms(0777));
        // The probe lies inside this folder, so it has to be open to that user too.
        fs::permissions(work_, fs::perms(0777));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
                _exit(100);
            }
            _exit(run_as() == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
    }
    // Five entries in the end: helper, program and the three arguments, each still whole.
    std::vector<std::string> expected = {(bin / "pkexec").string(), probe};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(await_record().argv, expected);
}

// The last call seen by record_hook, laid out as verb, program, folder and then the arguments.
std::vector<std::string> g_hooked;
int record_hook(Verb verb, const std::string& program, const std::vector<std::string>& args,
                const std::string& dir) {
    g_hooked = {verb == Verb::RunAs ? "runas" : "open", program, dir};
    g_hooked.insert(g_hooked.end(), args.begin(), args.end());
    return 0;
}

TEST_F(ShellTest, HookTakesThePlaceOfStarting) {
    platform::shell::set_execute_hook(record_hook);
    // The program does not exist, so a result of 0 can only come from the hook. The blanks around
    // "install" must arrive untrimmed.
    EXPECT_EQ(platform::shell::execute(Verb::RunAs, "/no/such/devcon", {" install ", "b"}, "/x"),
              0);
    EXPECT_EQ(g_hooked,
              (std::vector<std::string>{"runas", "/no/such/devcon", "/x", " install ", "b"}));
    platform::shell::set_execute_hook(nullptr);
    // With the hook gone a real start is tried again, and fails.
    EXPECT_EQ(platform::shell::execute(Verb::Open, "/no/such/devcon", {}, "/"), -1);
}

// ---- watched programs -----------------------------------------------------------------

using platform::shell::WatchedRun;
using platform::shell::WatchLimits;
using platform::shell::WatchOutcome;

// Polls `run` until it gives its outcome (at most 10 s).
WatchOutcome await_outcome(WatchedRun& run) {
    // Returned with its defaults if the run gives nothing in time, leaving the caller's checks to
    // fail.
    WatchOutcome outcome;
    for (int i = 0; i < 1000 && !run.poll(outcome); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return outcome;
}

TEST_F(ShellTest, WatchedProgramGivesBackItsOutputAndItsEnd) {
    struct Case {
        const char* what;
        std::string script;
        int exit_status;
        int signal;
        std::string output;
    };
    // The first row expects both streams in one text, in the order written. A program killed by a
    // signal has exit status -1 and the signal's number; one that ends by itself has signal 0. The
    // cat row would hang if the program's input did not end at once.
    const Case cases[] = {
        {"fails, saying why on both streams",
         "echo installing; echo 'the kernel module vhci-hcd is not loaded' >&2; exit 1", 1, 0,
         "installing\nthe kernel module vhci-hcd is not loaded\n"},
        {"succeeds silently", "exit 0", 0, 0, ""},
        {"reads nothing from its input", "cat; echo done", 0, 0, "done\n"},
        {"killed by a signal", "echo bye; kill -TERM $$", -1, SIGTERM, "bye\n"},
        {"writes in its folder's name", "pwd", 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WatchedRun run;
        ASSERT_EQ(platform::shell::execute_watched(Verb::Open, "/bin/sh", {"-c", c.script},
                                                   work_.string(), WatchLimits{}, run),
                  0);
        EXPECT_TRUE(run.watching());
        const WatchOutcome outcome = await_outcome(run);
        // Handing over the outcome ends the watch.
        EXPECT_FALSE(run.watching());
        EXPECT_FALSE(outcome.timed_out);
        EXPECT_EQ(outcome.exit_status, c.exit_status);
        EXPECT_EQ(outcome.signal, c.signal);
        // The pwd row leaves its output empty in the table; the real expectation, the folder and a
        // newline, is filled in here.
        EXPECT_EQ(outcome.output,
                  c.output.empty() && c.script == "pwd" ? work_.string() + "\n" : c.output);
        EXPECT_FALSE(outcome.output_cut);
        EXPECT_FALSE(outcome.elevation_dismissed);
        EXPECT_TRUE(no_child_left());
    }
}

TEST_F(ShellTest, WatchedOutputKeepsItsLastBytesWithinTheLimit) {
    WatchLimits limits;
    // Far less than the script writes, so all but the tail has to be dropped.
    limits.max_output = 64;
    WatchedRun run;
    // 200 000 bytes: more than a pipe holds, so the program waits on the reader.
    ASSERT_EQ(platform::shell::execute_watched(
                  Verb::Open, "/bin/sh",
                  {"-c", "head -c 200000 /dev/zero | tr '\\0' x; echo; echo the reason"},
                  work_.string(), limits, run),
              0);
    const WatchOutcome outcome = await_outcome(run);
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_TRUE(outcome.output_cut);
    EXPECT_EQ(outcome.output.size(), 64u);
    // The closing text takes 12 bytes, a newline and "the reason" with its own, so the 52 bytes
    // kept before it are x's.
    EXPECT_EQ(outcome.output.substr(outcome.output.size() - 12), "\nthe reason\n");
}

TEST_F(ShellTest, WatchGivesUpAfterItsWaitWithWhatWasWritten) {
    WatchLimits limits;
    // Much shorter than the script's 5 s sleep, so the limit always comes first.
    limits.max_wait = std::chrono::milliseconds(200);
    WatchedRun run;
    ASSERT_EQ(platform::shell::execute_watched(Verb::Open, "/bin/sh",
                                               {"-c", "echo waiting; exec sleep 5"}, work_.string(),
                                               limits, run),
              0);
    const WatchOutcome outcome = await_outcome(run);
    EXPECT_TRUE(outcome.timed_out);
    // The end was not seen, so there is no status to give; what was written before the limit is
    // still handed over.
    EXPECT_EQ(outcome.exit_status, -1);
    EXPECT_EQ(outcome.output, "waiting\n");
    EXPECT_FALSE(run.watching());
    EXPECT_TRUE(no_child_left()) << "the watcher belongs to init, not to us";
}

TEST_F(ShellTest, WatchedStartFailureIsReportedAndNothingIsWatched) {
    const fs::path junk = base_ / "junk";
    std::ofstream(junk.string(), std::ios::binary) << "\x01\x02\x03\x04";
    fs::permissions(junk, fs::perms(0755));
    struct Case {
        const char* what;
        std::string program, dir;
        int error;
    };
    const Case cases[] = {
        {"missing program", (base_ / "nothing").string(), work_.string(), ENOENT},
        {"missing folder", "/bin/sh", (base_ / "no folder").string(), ENOENT},
        {"exec refuses the file", junk.string(), work_.string(), ENOEXEC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WatchedRun run;
        // Cleared so that the errno checked below comes from this start.
        errno = 0;
        EXPECT_EQ(
            platform::shell::execute_watched(Verb::Open, c.program, {}, c.dir, WatchLimits{}, run),
            -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_FALSE(run.watching());
        WatchOutcome outcome;
        // A failed start leaves nothing to collect, so poll must not claim an outcome.
        EXPECT_FALSE(run.poll(outcome));
        EXPECT_TRUE(no_child_left());
    }
}

TEST_F(ShellTest, WatchedProgramKeepsNoneOfOurDescriptors) {
    // The probe reports whether descriptor 200 is open; ours is, without close-on-exec.
    ASSERT_EQ(::dup2(2, 200), 200);
    WatchedRun run;
    ASSERT_EQ(platform::shell::execute_watched(Verb::Open, TALV_SHELL_PROBE, {"a"}, work_.string(),
                                               WatchLimits{}, run),
              0);
    ::close(200);
    // Lets the probe finish; without this file it would stay for 10 s, as long as await_outcome is
    // willing to wait.
    std::ofstream(release_.string()) << "go";
    const WatchOutcome outcome = await_outcome(run);
    EXPECT_EQ(outcome.exit_status, 0);
    // The probe writes its record before it ends, so the record is there once the outcome is.
    EXPECT_FALSE(await_record().fd200_open);
}

TEST_F(ShellTest, DismissedElevationPromptIsToldApart) {
    // A stand-in helper that answers as the real one does when its prompt is dismissed.
    const fs::path bin = base_ / "bin";
    fs::create_directory(bin);
    // The temporary stream closes the script at the end of the statement; a file still open for
    // writing cannot be executed.
    std::ofstream(bin / "pkexec") << "#!/bin/sh\necho 'Error executing command as another "
                                     "user: Request dismissed'\nexit 126\n";
    fs::permissions(bin / "pkexec", fs::perms(0755));
    fs::permissions(base_, fs::perms(0777));
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
    // Gives 0 when all is as expected, 1 when the start failed and 2 when the outcome is wrong, so
    // the result can also serve as a child's exit status.
    const auto dismissed = [] {
        WatchedRun run;
        if (platform::shell::execute_watched(Verb::RunAs, "/bin/true", {}, "/", WatchLimits{},
                                             run) != 0)
            return 1;
        const WatchOutcome outcome = await_outcome(run);
        // /bin/true would end with 0, so 126 shows that the status is the helper's. The helper's
        // message must come back as well as the flag.
        return outcome.elevation_dismissed && outcome.exit_status == 126 &&
                       outcome.output.find("dismissed") != std::string::npos
                   ? 0
                   : 2;
    };
    if (::geteuid() != 0) {
        EXPECT_EQ(dismissed(), 0);
        return;
    }
    // Root runs directly, so the call is made by a child that is somebody else.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            _exit(100);
        // Distinct from the 100 above, so the status tells a failed change of user from a failed
        // check.
        _exit(dismissed());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ShellTest, WatchedStartUnderTheHookWatchesNothing) {
    platform::shell::set_execute_hook(record_hook);
    WatchedRun run;
    // The hook's 0 is passed on as a successful start although no program runs.
    EXPECT_EQ(platform::shell::execute_watched(Verb::RunAs, "/no/such/devcon", {"b"}, "/x",
                                               WatchLimits{}, run),
              0);
    EXPECT_EQ(g_hooked, (std::vector<std::string>{"runas", "/no/such/devcon", "/x", "b"}));
    // A caller must therefore not take a result of 0 as a promise that an outcome will follow.
    EXPECT_FALSE(run.watching());
}

}  // namespace
