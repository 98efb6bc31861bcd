// talverinoksum-cli on a test network: boxes, a box's devices and settings from the box
// simulator, changing a box's settings and password and rebooting it, and attach, the
// attached list and detach through the driver daemons.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/box_sim_process.h"
#include "tests/support/child_process.h"

using talv_test::bin_dir;
using talv_test::box_ip;
using talv_test::BoxSimProcess;
using talv_test::ChildProcess;
using talv_test::run_program;
using talv_test::RunResult;

namespace {

// Runs the command-line program as a user or a script would and judges it by exit status, standard
// output and standard error, with the simulator's stored fields as a second witness of what
// reached a box. The helper here puts the program's path before the arguments and feeds it
// standard input, which is where passwords come from. The fixture gives each test a temporary
// registry and a two-box simulator; tests that attach also start a driver daemon and wait until
// the program can reach it. Attach commands that stay in the foreground are held as child
// processes and ended by signals.
RunResult cli(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), bin_dir() + "talverinoksum-cli");
    return run_program(args, input);
}

// Each test gets its own simulator and registry folder, and a driver daemon only if it calls
// start_driver. Googletest runs TearDown even after SetUp skipped or failed, so the cleanup has to
// cope with members that were not filled in yet.
class CliLanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("TALV_LAN_NS") == nullptr)
            GTEST_SKIP() << "needs the test network (scripts/lan run)";
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/talv_cli_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        devio_root_ = dir;
        // Each test's drivers publish in a registry of their own.
        setenv("TALV_DEVIO_DIR", (devio_root_ + "/registry").c_str(), 1);
        // The last argument overwrites an existing value, so a test does not keep what an earlier
        // one in the same process had set.
        setenv("TALV_DRIVER_HOST", "emulated", 1);
        // Boxes are counted from 0: box 1 is the one called SECOND, and box_ip(1) and field(1,
        // ...) speak of the same box.
        sim_ = std::make_unique<BoxSimProcess>(std::vector<std::string>{
            "--boxes", "2", "--password", "secret", "--box", "1:alias=SECOND"});
        ASSERT_TRUE(sim_->ready());
    }

    void TearDown() override {
        // The daemon is ended and waited for before the folder that holds its registry is deleted
        // below.
        if (driver_) {
            driver_->signal(SIGTERM);
            driver_->finish(5000);
        }
        sim_.reset();
        // Empty when SetUp skipped or mkdtemp failed; there is no folder to delete then.
        if (!devio_root_.empty()) {
            const std::string command = "rm -rf '" + devio_root_ + "'";
            EXPECT_EQ(std::system(command.c_str()), 0);
        }
    }

    // Starts a driver daemon and waits until the command line sees it.
    void start_driver(const std::string& relative, const std::string& driver) {
        // Assigning drops the previous child object, so a test that restarts the daemon must stop
        // the old one first. This helper returns void because googletest's fatal assertions
        // require it.
        driver_ = std::make_unique<ChildProcess>();
        ASSERT_TRUE(driver_->start({bin_dir() + relative}));
        // Starting the process does not mean it can be reached yet, so the program's own list
        // command is the probe. A hundred tries with 50 ms pauses give about 5 s, plus the time
        // the commands themselves take.
        for (int i = 0; i < 100; ++i) {
            if (cli({"attached", "--driver", driver}).status == 0) return;
            usleep(50000);
        }
        FAIL() << "driver " << relative << " did not come up";
    }

    std::unique_ptr<BoxSimProcess> sim_;
    std::unique_ptr<ChildProcess> driver_;
    std::string devio_root_;
};

TEST_F(CliLanTest, ListsTheBoxesOnTheAdapterAsTableAndJson) {
    // Without "--json" the answer is a table with headings; box 1 is recognised in it by both its
    // MAC and its alias.
    RunResult r = cli({"boxes", "--adapter", "talv-pc", "--wait", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("ALIAS"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(box_ip(0)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("02:00:00:00:00:02"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SECOND"), std::string::npos) << r.out;

    r = cli({"--json", "boxes", "--wait", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.front(), '[');
    // Address and MAC are matched as one piece of text, which shows that they stand in the same
    // entry and in this order.
    EXPECT_NE(r.out.find("\"ip\": \"" + box_ip(1) + "\", \"mac\": \"02:00:00:00:00:02\""),
              std::string::npos)
        << r.out;
}

TEST_F(CliLanTest, AnAdapterThatIsNotThereIsRefused) {
    RunResult r = cli({"boxes", "--adapter", "no-such-adapter"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no usable adapter 'no-such-adapter'"), std::string::npos) << r.err;
    // The message also has to name an adapter that does exist, so the user can correct the option.
    EXPECT_NE(r.err.find("talv-pc"), std::string::npos) << r.err;
}

TEST_F(CliLanTest, ListsABoxsDevicesWithTheirNames) {
    // Only the start of the entry is matched, up to the speed; the vendor name is looked for
    // separately because it comes from another source.
    RunResult r = cli({"--json", "devices", box_ip(0)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("{\"busid\": \"1-1\", \"speed\": \"full\""), std::string::npos) << r.out;
    // Names come from the usb.ids beside the program.
    EXPECT_NE(r.out.find("\"vendor\": \"Logitech, Inc.\""), std::string::npos) << r.out;
}

TEST_F(CliLanTest, ReadsABoxsSettingsWithThePasswordFromStandardInput) {
    // The box is named by its alias here, and the address in the answer proves that the alias led
    // to box 1.
    RunResult r = cli({"--json", "config", "SECOND", "--wait", "1"}, "secret\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"ip\": \"" + box_ip(1) + "\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"port\": 3240"), std::string::npos) << r.out;
    // The password was read from standard input and must not turn up in the output.
    EXPECT_EQ(r.out.find("secret"), std::string::npos);
}

TEST_F(CliLanTest, AWrongPasswordOrAnUnknownBoxFailsWithAMessage) {
    // Three separate failures with the same status 1: the box is there but the password is wrong,
    // no box has the address, and standard input is empty. Each is told apart by its sentence on
    // standard error.
    RunResult r = cli({"config", box_ip(0), "--wait", "1"}, "wrong\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("wrong password"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;

    r = cli({"config", "10.77.9.9", "--wait", "1"}, "secret\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no box '10.77.9.9'"), std::string::npos) << r.err;

    // No input is passed, so the program meets end of file where it expects the password.
    r = cli({"config", box_ip(0), "--wait", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no password"), std::string::npos) << r.err;
}

TEST_F(CliLanTest, SetWritesOnlyTheNamedSettingsAndConfigReadsThemBack) {
    RunResult r = cli({"--json", "set", box_ip(1), "--wait", "1", "--alias", "RENAMED", "--dhcp",
                       "on", "--ip", "192.168.7.7", "--gateway", "192.168.7.1"},
                      "secret\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // The whole line is compared, not a part of it. The mask was not among the options, so its
    // expected value is taken from the simulator instead of being written out here.
    EXPECT_EQ(r.out,
              "{\"alias\": \"RENAMED\", \"dhcp\": true, \"ip\": \"192.168.7.7\", \"mask\": "
              "\"" +
                  sim_->field(1, "mask") + "\", \"gateway\": \"192.168.7.1\", \"port\": 3240}\n");
    EXPECT_EQ(sim_->field(1, "alias"), "RENAMED");
    EXPECT_EQ(sim_->field(1, "dhcp"), "1");

    // The box is still found by its address and reads back what was written; the mask,
    // not named, kept its value.
    const std::string mask = sim_->field(1, "mask");
    // Found by the new alias this time, so the lookup itself depends on the write having taken
    // effect.
    r = cli({"config", "RENAMED", "--wait", "1", "--adapter", "talv-pc"}, "secret\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("RENAMED  on    192.168.7.7  " + mask), std::string::npos) << r.out;

    // The form with the equals sign carries an empty value: the alias is cleared, which differs
    // from leaving the option out.
    r = cli({"set", box_ip(1), "--wait", "1", "--alias="}, "secret\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sim_->field(1, "alias"), "");
}

TEST_F(CliLanTest, PasswdChangesThePasswordAfterTheWindowsChecks) {
    // The input lines are the current password, the new one and its repetition. The first two
    // cases differ in the last letter and in length only, so comparing just a common prefix would
    // miss the second; the third is 16 bytes, one over the limit; the last ends before the
    // repetition.
    struct Refused {
        const char* input;
        const char* says;
    };
    // Refused before anything is sent: the box still has its password.
    for (const Refused& c :
         {Refused{"secret\nabc\nabd\n", "the new password and its repetition differ"},
          Refused{"secret\nabc\nabc1\n", "the new password and its repetition differ"},
          Refused{"secret\n1234567890123456\n1234567890123456\n",
                  "the new password is longer than 15 bytes"},
          Refused{"secret\nabc\n", "no new password"}}) {
        RunResult r = cli({"passwd", box_ip(0), "--wait", "1"}, c.input);
        EXPECT_EQ(r.status, 1) << c.input;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Checked after each case, since a refusal on the client's side must leave the stored
        // password alone.
        EXPECT_EQ(sim_->field(0, "password"), "secret");
    }

    // A wrong current password: the box refuses.
    RunResult r = cli({"passwd", box_ip(0), "--wait", "1"}, "wrong\nabc\nabc\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("refused the request: wrong password?"), std::string::npos) << r.err;
    EXPECT_EQ(sim_->field(0, "password"), "secret");

    // Exactly 15 bytes, the longest password accepted, next to the 16 refused above.
    r = cli({"--json", "passwd", box_ip(0), "--wait", "1"},
            "secret\n123456789012345\n123456789012345\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"ip\": \"" + box_ip(0) +
                  "\", \"result\": \"password-changed\", \"message\": \"password changed\"}\n");
    EXPECT_EQ(r.out.find("123456789012345"), std::string::npos);
    EXPECT_EQ(sim_->field(0, "password"), "123456789012345");

    // The old password has to fail and the new one to work; either check alone would not show that
    // the change replaced the password.
    r = cli({"config", box_ip(0), "--wait", "1"}, "secret\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("refused the request"), std::string::npos) << r.err;
    r = cli({"config", box_ip(0), "--wait", "1"}, "123456789012345\n");
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(CliLanTest, RebootIsAnsweredAndTheBoxGoesQuiet) {
    // A wrong password must not restart the box; the next command, with the right one, needs it to
    // be still answering.
    RunResult r = cli({"reboot", box_ip(0), "--wait", "1"}, "wrong\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("refused the request"), std::string::npos) << r.err;

    r = cli({"reboot", box_ip(0), "--wait", "1"}, "secret\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, box_ip(0) + ": done\n");

    // Restarting, it answers nobody for a while; the other box still does.
    r = cli({"boxes", "--wait", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find(box_ip(0) + " "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(box_ip(1)), std::string::npos) << r.out;
}

TEST_F(CliLanTest, SetRefusesAnOverlongAliasBeforeAskingForThePassword) {
    // The alias is 21 letters, one over the limit. Status 2 marks a command refused for what was
    // typed, unlike the 1 of a failed request, and the request count of 0 below shows that the box
    // was not contacted.
    RunResult r = cli({"set", box_ip(0), "--alias", "ABCDEFGHIJKLMNOPQRSTU"}, "secret\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--alias takes at most 20 bytes"), std::string::npos) << r.err;
    EXPECT_EQ(sim_->field(0, "requests"), "0");

    // Twenty bytes are written as they are; a wrong password gets the window's text.
    r = cli({"set", box_ip(0), "--wait", "1", "--alias", "ABCDEFGHIJKLMNOPQRST"}, "wrong\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("refused the request"), std::string::npos) << r.err;
    r = cli({"set", box_ip(0), "--wait", "1", "--alias", "ABCDEFGHIJKLMNOPQRST"}, "secret\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sim_->field(0, "alias"), "ABCDEFGHIJKLMNOPQRST");
}

// Addresses a box cannot live on are refused before anything is written, the option
// named; the box (on 10.77.0.0/16, DHCP on) keeps its settings.
TEST_F(CliLanTest, SetRefusesAddressesTheBoxCannotUse) {
    struct Case {
        std::vector<std::string> options;
        const char* says;
    };
    const Case cases[] = {
        {{"--mask", "255.0.255.0"}, "--mask 255.0.255.0 refused"},
        {{"--mask", "1.2.3.4"}, "--mask 1.2.3.4 refused"},
        {{"--mask", "255.255.255.255"}, "--mask 255.255.255.255 refused"},
        {{"--ip", "0.0.0.0"}, "--ip 0.0.0.0 refused"},
        {{"--ip", "255.255.255.255"}, "--ip 255.255.255.255 refused"},
        {{"--ip", "127.0.0.9"}, "--ip 127.0.0.9 refused"},
        {{"--ip", "224.1.2.3"}, "--ip 224.1.2.3 refused"},
        {{"--ip", "10.77.0.0"}, "--ip 10.77.0.0 refused"},
        {{"--ip", "10.77.255.255"}, "--ip 10.77.255.255 refused"},
        {{"--gateway", "192.168.0.1"}, "--gateway 192.168.0.1 refused"},
        {{"--dhcp", "off", "--ip", "10.78.0.5"}, "--gateway 10.77.0.254 refused"},
    };
    // Taken before the first case, to compare with after each one.
    const std::string ip = sim_->field(0, "ip");
    const std::string mask = sim_->field(0, "mask");
    const std::string gateway = sim_->field(0, "gateway");
    for (const Case& c : cases) {
        // Every case also asks for alias X, which is valid by itself. Finding BOX-0 afterwards
        // shows that one bad address holds back the whole write and not just its own field.
        std::vector<std::string> args{"--json", "set", box_ip(0), "--wait", "1", "--alias", "X"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = cli(args, "secret\n");
        EXPECT_EQ(r.status, 2) << c.says << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out.rfind("{\"result\": \"bad-address\", \"message\": ", 0), 0u) << r.out;
        EXPECT_EQ(sim_->field(0, "alias"), "BOX-0") << c.says;
        EXPECT_EQ(sim_->field(0, "ip"), ip);
        EXPECT_EQ(sim_->field(0, "mask"), mask);
        EXPECT_EQ(sim_->field(0, "gateway"), gateway);
    }
    // A /31 has no network or broadcast address of its own; no gateway is 0.0.0.0.
    RunResult r = cli({"set", box_ip(0), "--wait", "1", "--dhcp", "off", "--ip", "10.9.9.8",
                       "--mask", "255.255.255.254", "--gateway", "0.0.0.0"},
                      "secret\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sim_->field(0, "mask"), "255.255.255.254");
}

// What a script reads with --json when a command fails: a token and the sentence.
TEST_F(CliLanTest, FailuresGiveScriptsATokenAndTheExitStatus) {
    // The token is for scripts and the status follows the kind of failure: 2 for bad usage or
    // values, 1 when the command was well formed but could not be carried out.
    struct Case {
        std::vector<std::string> args;
        const char* input;
        int status;
        const char* token;
    };
    const Case cases[] = {
        {{"config", box_ip(0)}, "wrong\n", 1, "refused"},
        {{"config", "10.77.9.9"}, "secret\n", 1, "no-such-box"},
        {{"config", box_ip(0)}, "", 1, "no-password"},
        {{"passwd", box_ip(0)}, "secret\nab\nac\n", 1, "passwords-differ"},
        {{"passwd", box_ip(0)},
         "secret\n1234567890123456\n1234567890123456\n",
         1,
         "password-too-long"},
        {{"set", box_ip(0), "--mask", "1.2.3.4"}, "secret\n", 2, "bad-address"},
        {{"boxes", "extra"}, "", 2, "usage"},
        {{"devices", "10.77.9.9"}, "", 1, "no-connection"},
    };
    for (const Case& c : cases) {
        // The general options stand before the command here, while other tests put them after it;
        // both places must work.
        std::vector<std::string> args{"--json", "--wait", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = cli(args, c.input);
        EXPECT_EQ(r.status, c.status) << c.token << ": " << r.err;
        // Comparing from position 0 demands that the result comes first in the object, with a
        // message following it.
        EXPECT_EQ(r.out.rfind(std::string("{\"result\": \"") + c.token + "\", \"message\": \"", 0),
                  0u)
            << r.out;
        // The same sentence on standard error, in English.
        EXPECT_EQ(r.err.rfind("talverinoksum-cli: ", 0), 0u) << r.err;
        // The loop variable is unsigned on purpose: where plain char is signed, bytes from 0x80 up
        // would be negative and pass the comparison.
        for (unsigned char ch : r.err) EXPECT_LT(ch, 0x80) << r.err;
    }
}

TEST_F(CliLanTest, BoxesAreListedByAddress) {
    // The old simulator must be gone before the new one starts. Assigning alone would build the
    // new one first and drop the old one afterwards, with both running for a moment.
    sim_.reset();
    sim_ = std::make_unique<BoxSimProcess>(std::vector<std::string>{
        "--ips", box_ip(9) + "," + box_ip(1) + "," + box_ip(2), "--password", "secret"});
    ASSERT_TRUE(sim_->ready());
    RunResult r = cli({"--json", "boxes", "--wait", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The quotes make the search exact, so one address is not found inside another.
    const auto at = [&r](const std::string& ip) { return r.out.find("\"" + ip + "\""); };
    // Needed before the comparisons: a missing address gives npos, the largest value, and would
    // pass as coming last.
    ASSERT_NE(at(box_ip(9)), std::string::npos) << r.out;
    EXPECT_LT(at(box_ip(1)), at(box_ip(2))) << r.out;
    EXPECT_LT(at(box_ip(2)), at(box_ip(9))) << r.out;  // 10.77.1.10 after 10.77.1.3
}

// Three boxes: two share an alias, the third has letters in its MAC.
class CliNamesTest : public CliLanTest {
  protected:
    // A skip or a fatal failure in the base SetUp returns only from that function, so both are
    // asked about here before the simulator is replaced.
    void SetUp() override {
        CliLanTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        sim_.reset();
        sim_ = std::make_unique<BoxSimProcess>(std::vector<std::string>{
            "--boxes", "3", "--password", "secret", "--box", "0:alias=TWIN", "--box",
            "1:alias=TWIN", "--box", "2:alias=SOLO", "--box", "2:mac=02:0a:bc:de:f0:03"});
        ASSERT_TRUE(sim_->ready());
    }
};

// The alias, then one MAC in five spellings: colons in either case, dashes, no separators, and
// dotted groups of four. Every spelling goes through config, devices, attach and detach, and has
// to lead to box 2.
TEST_F(CliNamesTest, EveryCommandTakesABoxByAddressAliasOrMac) {
    start_driver("driver/ude/usbip_ude_driver", "ude");
    const std::string ip = box_ip(2);
    for (const char* name : {"SOLO", "02:0a:bc:de:f0:03", "02:0A:BC:DE:F0:03", "02-0a-bc-de-f0-03",
                             "020ABCDEF003", "020a.bcde.f003"}) {
        SCOPED_TRACE(name);
        RunResult r = cli({"--json", "config", name}, "secret\n");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\"ip\": \"" + ip + "\""), std::string::npos) << r.out;
        r = cli({"--json", "devices", name});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\"busid\": \"1-1\""), std::string::npos) << r.out;
        r = cli({"attach", name, "1-1"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("attached 1-1 from " + ip + " on port ", 0), 0u) << r.out;
        // Everything after the last space, line break included: "... on port 1\n" gives "1\n".
        // That is why the detach line below is compared without adding a line break.
        const std::string port = r.out.substr(r.out.rfind(' ') + 1);
        r = cli({"detach", name, "1-1"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "detached port " + port);
    }
    // A box the driver holds nothing of, by bus id.
    RunResult r = cli({"--json", "detach", ip, "1-1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the newer driver holds no device 1-1 from " + ip), std::string::npos)
        << r.err;
    // The device was detached at the end of every round, so the driver has nothing left from this
    // box.
    EXPECT_EQ(r.out.rfind("{\"result\": \"not-attached\"", 0), 0u) << r.out;
}

TEST_F(CliNamesTest, AnAliasOfTwoBoxesIsRefusedNamingEach) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"config", "TWIN"},
                                                 {"devices", "TWIN"},
                                                 {"reboot", "TWIN"},
                                                 {"attach", "TWIN", "1-1"},
                                                 {"detach", "TWIN", "1-1"}}) {
        // "--json" is put first so that the token can be checked on standard output and the full
        // sentence on standard error in one run.
        std::vector<std::string> json{"--json"};
        json.insert(json.end(), args.begin(), args.end());
        RunResult r = cli(json, "secret\n");
        EXPECT_EQ(r.status, 1) << args[0] << ": " << r.err;
        // The sentence must list both boxes with address and MAC, since the alias cannot tell them
        // apart and the user needs another name to try.
        EXPECT_NE(
            r.err.find("more than one box is called 'TWIN' (" + box_ip(0) +
                       " (MAC 02:00:00:00:00:01); " + box_ip(1) + " (MAC 02:00:00:00:00:02))"),
            std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.rfind("{\"result\": \"alias-shared\"", 0), 0u) << r.out;
    }
    // Both boxes are still there to be named by address.
    EXPECT_EQ(cli({"reboot", box_ip(0)}, "wrong\n").status, 1);
    // None of the refused commands may have picked one of the twins, and the reboot by address
    // went to box 0 alone.
    EXPECT_EQ(sim_->field(1, "requests"), "0");
}

// Where a box is only looked up among those that answer, the token is "no-such-box"; devices and
// attach say "unresolved" for a plain name, but not for a MAC. The lower-case "solo" fails
// although SOLO exists: aliases are compared with case, unlike MACs. The first two cases run the
// same command and check two parts of one message.
TEST_F(CliNamesTest, NamesNoBoxAnswersToAreRefused) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
        const char* token;
    };
    const Case cases[] = {
        {{"devices", "NOPE"}, "cannot resolve 'NOPE'", "unresolved"},
        {{"devices", "NOPE"}, "and no box of that alias answered on talv-pc", "unresolved"},
        {{"attach", "NOPE", "1-1"}, "cannot resolve 'NOPE'", "unresolved"},
        {{"devices", "02:00:00:00:00:99"}, "no box '02:00:00:00:00:99' answered", "no-such-box"},
        {{"config", "solo"}, "no box 'solo' answered", "no-such-box"},
        {{"config", "NOPE"}, "no box 'NOPE' answered on talv-pc", "no-such-box"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--json", "--wait", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = cli(args, "secret\n");
        EXPECT_EQ(r.status, 1) << c.says << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out.rfind(std::string("{\"result\": \"") + c.token + "\"", 0), 0u) << r.out;
    }
}

// A command ends once its box has answered: with --wait 60 these finish well within the
// 20 s that run_program allows a child.
TEST_F(CliNamesTest, ABoxCommandDoesNotWaitOutTheWholeWait) {
    for (const char* name : {"SOLO", "02:0a:bc:de:f0:03"}) {
        // Both ways of naming a box are tried, because a search that waited for further matches
        // would sit out the 60 s and run into the child's time limit.
        RunResult r = cli({"--wait", "60", "config", name}, "secret\n");
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    }
    RunResult r = cli({"--wait", "60", "devices", "SOLO"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(CliLanTest, AttachesListsAndDetachesThroughTheNewerDriver) {
    start_driver("driver/ude/usbip_ude_driver", "ude");
    RunResult r = cli({"attach", box_ip(0), "1-2"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string prefix = "attached 1-2 from " + box_ip(0) + " on port ";
    ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
    // The text between the prefix and the line break, so "... on port 1\n" yields "1". Unlike the
    // substring taken in the test of names, it has no line break and can be passed back as an
    // argument.
    const std::string port = r.out.substr(prefix.size(), r.out.find('\n') - prefix.size());

    // Attached here already: said so, and a script that attaches again succeeds.
    r = cli({"attach", box_ip(0), "1-2"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The same port as before has to be named: the second attach reports the existing one and does
    // not take another.
    EXPECT_EQ(r.out, "1-2 from " + box_ip(0) + " is already attached on port " + port + "\n");
    r = cli({"--json", "attach", box_ip(0), "1-2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"result\": \"already-attached\""), std::string::npos) << r.out;

    r = cli({"--json", "attached"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The speed proves that the list describes this device and is not filled with defaults.
    EXPECT_NE(r.out.find("{\"port\": " + port + ", \"busid\": \"1-2\", \"speed\": \"high\""),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"host\": \"" + box_ip(0) + "\""), std::string::npos) << r.out;

    // Detaching by port number alone, without naming the box.
    r = cli({"detach", port});
    ASSERT_EQ(r.status, 0) << r.err;
    r = cli({"--json", "attached"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[]\n");

    // A port the driver does not hold, and a device the box does not export.
    r = cli({"detach", port});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no device on port " + port), std::string::npos) << r.err;
    r = cli({"attach", box_ip(0), "9-9"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("9-9"), std::string::npos) << r.err;
}

TEST_F(CliLanTest, OlderDriverAttachStaysInTheForegroundUntilInterrupted) {
    start_driver("driver/vhci/usbip_vbus_driver", "vhci");
    // With this driver the attach command does not return while the device is attached, so it runs
    // as a child beside the other commands instead of through cli.
    ChildProcess attach;
    ASSERT_TRUE(attach.start(
        {bin_dir() + "talverinoksum-cli", "attach", "--driver", "vhci", box_ip(1), "1-1"}));
    ASSERT_TRUE(attach.wait_for_output("attached 1-1 from " + box_ip(1) + " on port ", 20000))
        << attach.out() << attach.err();

    // Listed in full from another process: the driver keeps what the plug-in told it.
    RunResult r = cli({"--json", "attached", "--driver", "vhci"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"port\": 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"busid\": \"1-1\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"host\": \"" + box_ip(1) + "\""), std::string::npos) << r.out;
    // A vendor id of 0000 would mean that the device was listed without its description.
    EXPECT_EQ(r.out.find("\"vendor_id\": \"0000\""), std::string::npos) << r.out;

    // Another attach of it ends at once and leaves it to the command that carries it.
    r = cli({"attach", "--driver", "vhci", box_ip(1), "1-1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1-1 from " + box_ip(1) + " is already attached on port 1\n");

    // Ctrl+C in a terminal sends this signal. The command must detach, say so on standard error
    // and end with 0, and the list must be empty afterwards.
    attach.signal(SIGINT);
    EXPECT_EQ(attach.finish(10000), 0) << attach.err();
    EXPECT_NE(attach.err().find("Detached 1-1."), std::string::npos) << attach.err();
    r = cli({"--json", "attached", "--driver", "vhci"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[]\n");

    // The service manager stops with SIGTERM: the same clean detach.
    ChildProcess service;
    ASSERT_TRUE(service.start(
        {bin_dir() + "talverinoksum-cli", "attach", "--driver", "vhci", box_ip(1), "1-2"}));
    ASSERT_TRUE(service.wait_for_output("attached 1-2", 20000)) << service.err();
    service.signal(SIGTERM);
    EXPECT_EQ(service.finish(10000), 0) << service.err();
    EXPECT_NE(service.err().find("Detached 1-2."), std::string::npos) << service.err();

    // A device the box does not export ends with the first failed attempt.
    r = cli({"attach", "--driver", "vhci", box_ip(1), "9-9"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("could not attach 9-9 from " + box_ip(1)), std::string::npos) << r.err;
    // Nothing on standard output, so a script does not take the failed attempt for an attach.
    EXPECT_TRUE(r.out.empty()) << r.out;
}

TEST_F(CliLanTest, OlderDriverAttachSaysALossAndEndsWithOneWhenInterruptedAfterIt) {
    start_driver("driver/vhci/usbip_vbus_driver", "vhci");
    ChildProcess attach;
    ASSERT_TRUE(attach.start(
        {bin_dir() + "talverinoksum-cli", "attach", "--driver", "vhci", box_ip(1), "1-1"}));
    ASSERT_TRUE(attach.wait_for_output("attached 1-1", 20000)) << attach.err();
    // Stopping the simulator cuts the connection from the box's side, while the driver and the
    // attach command go on running.
    sim_.reset();
    ASSERT_TRUE(attach.wait_for_error("lost 1-1 from " + box_ip(1), 5000)) << attach.err();
    attach.signal(SIGINT);
    // Status 1 here, against 0 for an interrupt while attached: the device was already lost, so
    // there was nothing to detach and "Detached" must not be claimed.
    EXPECT_EQ(attach.finish(10000), 1) << attach.err();
    EXPECT_NE(attach.err().find("interrupted while 1-1 from " + box_ip(1) + " was not attached"),
              std::string::npos)
        << attach.err();
    EXPECT_EQ(attach.err().find("Detached"), std::string::npos) << attach.err();
}

// Both drivers: the box restarts while the device is kept attached.
class CliKeepTest : public CliLanTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CliKeepTest, AttachesAgainAfterTheBoxRestartsAndDetachesOnSigterm) {
    const std::string driver = GetParam();
    start_driver(driver == "ude" ? "driver/ude/usbip_ude_driver" : "driver/vhci/usbip_vbus_driver",
                 driver);
    ChildProcess keep;
    ASSERT_TRUE(keep.start({bin_dir() + "talverinoksum-cli", "attach", "--keep", "--driver", driver,
                            box_ip(0), "1-1"}));
    // The first attach is announced on standard output; the loss and the later attaches are
    // watched for on standard error.
    ASSERT_TRUE(keep.wait_for_output("attached 1-1 from " + box_ip(0), 20000)) << keep.err();

    sim_.reset();
    ASSERT_TRUE(keep.wait_for_error("lost 1-1 from " + box_ip(0), 10000)) << keep.err();
    // Started with the same arguments as in SetUp, so the box comes back with the same address and
    // devices for the waiting command to find.
    sim_ = std::make_unique<BoxSimProcess>(std::vector<std::string>{
        "--boxes", "2", "--password", "secret", "--box", "1:alias=SECOND"});
    ASSERT_TRUE(sim_->ready());
    ASSERT_TRUE(keep.wait_for_error("attached 1-1 from " + box_ip(0) + " again on port ", 20000))
        << keep.err();
    RunResult r = cli({"--json", "attached", "--driver", driver});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"port\": "), std::string::npos) << r.out;

    // After a reconnection the command must still own the new attachment: the signal has to detach
    // that one and leave the list empty.
    keep.signal(SIGTERM);
    EXPECT_EQ(keep.finish(10000), 0) << keep.err();
    EXPECT_NE(keep.err().find("Detached 1-1."), std::string::npos) << keep.err();
    r = cli({"--json", "attached", "--driver", driver});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[]\n");
}

// The driver's service restarted: every device it held is gone, and a kept one is
// attached again once the driver is back.
TEST_P(CliKeepTest, AttachesAgainAfterTheDriverRestarts) {
    const std::string driver = GetParam();
    const std::string daemon =
        driver == "ude" ? "driver/ude/usbip_ude_driver" : "driver/vhci/usbip_vbus_driver";
    start_driver(daemon, driver);
    ChildProcess keep;
    ASSERT_TRUE(keep.start({bin_dir() + "talverinoksum-cli", "attach", "--keep", "--driver", driver,
                            box_ip(0), "1-1"}));
    ASSERT_TRUE(keep.wait_for_output("attached 1-1 from " + box_ip(0), 20000)) << keep.err();

    driver_->signal(SIGTERM);
    // Waited for before start_driver is called again; otherwise its probe could be answered by the
    // old daemon on its way out.
    driver_->finish(5000);
    // The loss must be seen before the driver returns, so that the "again" below belongs to this
    // restart.
    ASSERT_TRUE(keep.wait_for_error("lost 1-1 from " + box_ip(0), 10000)) << keep.err();
    start_driver(daemon, driver);
    // The back-off between attempts is at most 30 s.
    ASSERT_TRUE(keep.wait_for_error("attached 1-1 from " + box_ip(0) + " again on port ", 40000))
        << keep.err();
    RunResult r = cli({"--json", "attached", "--driver", driver});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"port\": "), std::string::npos) << r.out;

    keep.signal(SIGTERM);
    EXPECT_EQ(keep.finish(10000), 0) << keep.err();
    EXPECT_NE(keep.err().find("Detached 1-1."), std::string::npos) << keep.err();
}

// The value picks the daemon to start and is also passed as the --driver option, so both keep
// tests run once for each driver.
INSTANTIATE_TEST_SUITE_P(Drivers, CliKeepTest, ::testing::Values("ude", "vhci"));

// No daemon is started and the test's registry is new, so neither driver can be found. The command
// has to report that and end instead of waiting for one.
TEST_F(CliLanTest, WithoutTheDriverAttachFailsAtOnce) {
    for (const char* driver : {"ude", "vhci"}) {
        RunResult r = cli({"attach", "--driver", driver, box_ip(0), "1-1"});
        EXPECT_EQ(r.status, 1) << driver;
        EXPECT_NE(r.err.find("not installed"), std::string::npos) << r.err;
    }
}

}  // namespace
