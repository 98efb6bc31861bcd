// talverinoksum-cli without a network: its command line, its output forms, and what it
// says about bad input (in a namespace with only loopback).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_box_name.h"
#include "cli/cli_io.h"
#include "cli/cli_options.h"
#include "contract/ude_contract.h"
#include "devio/server/devio_server.h"
#include "tests/support/child_process.h"
#include "usbip/usbip_network.h"

using talv_test::bin_dir;
using talv_test::run_program;
using talv_test::RunResult;

namespace {

// Runs the real program to its end and returns its status and both output streams. Tests steer it
// further through environment variables set before the call, such as TALV_DEVIO_DIR.
RunResult cli(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), bin_dir() + "talverinoksum-cli");
    return run_program(args, input);
}

// The same CliOptions is used for one parse after another, so these checks also show that nothing
// is left over from the parse before.
TEST(CliOptions, CommandsOptionsAndOperandsAreTakenInAnyOrder) {
    CliOptions o;
    std::string error;
    ASSERT_EQ(
        parse_cli_options({"attach", "--driver", "vhci", "10.0.0.7", "1-1.2", "--json"}, o, error),
        0)
        << error;
    EXPECT_EQ(o.command, CliCommand::Attach);
    EXPECT_EQ(o.driver, CliDriver::Vhci);
    EXPECT_TRUE(o.json);
    EXPECT_EQ(o.host, "10.0.0.7");
    EXPECT_EQ(o.busid, "1-1.2");

    ASSERT_EQ(parse_cli_options({"--adapter=eth1", "--wait", "5", "boxes"}, o, error), 0);
    EXPECT_EQ(o.command, CliCommand::Boxes);
    EXPECT_EQ(o.adapter, "eth1");
    // The option is given in seconds and held in milliseconds, so 5 becomes 5000.
    EXPECT_EQ(o.wait_ms, 5000);

    ASSERT_EQ(parse_cli_options({"--no-ask-password", "detach", "3"}, o, error), 0);
    EXPECT_TRUE(o.no_ask_password);
    // What follows "--" is taken as an operand, here the port. The flag set by the previous parse
    // must be off again.
    ASSERT_EQ(parse_cli_options({"detach", "--", "12"}, o, error), 0);
    EXPECT_FALSE(o.no_ask_password);
    EXPECT_EQ(o.port, 12);
    ASSERT_EQ(parse_cli_options({"boxes", "--help"}, o, error), 0);
    // Help wins over the command it is given with.
    EXPECT_EQ(o.command, CliCommand::Help);

    // Settings may stand before or after the command and the box, with their value after "=" or as
    // the next argument.
    ASSERT_EQ(parse_cli_options({"--ip", "10.0.0.9", "set", "--dhcp=off", "LAB", "--alias",
                                 "设备设备设备设备设备", "--gateway", "10.0.0.1"},
                                o, error),
              0)
        << error;
    EXPECT_EQ(o.command, CliCommand::Set);
    EXPECT_EQ(o.box, "LAB");
    EXPECT_TRUE(o.settings.alias_given);
    // Ten characters take 30 bytes in this source's UTF-8 but 20 once converted, which is just the
    // longest alias allowed.
    EXPECT_EQ(o.settings.alias.size(), 20u);  // the boxes' code page: two bytes each
    EXPECT_EQ(o.settings.dhcp, 0);
    EXPECT_EQ(o.settings.ip, "10.0.0.9");
    // A setting that was not given stays empty, so it can be told from one that was.
    EXPECT_EQ(o.settings.mask, "");
    EXPECT_EQ(o.settings.gateway, "10.0.0.1");
    ASSERT_EQ(parse_cli_options({"set", "LAB", "--alias="}, o, error), 0) << error;
    // An empty alias is a valid wish, and the text alone could not tell it from no alias at all;
    // alias_given carries the difference.
    EXPECT_TRUE(o.settings.alias_given);
    EXPECT_EQ(o.settings.alias, "");
    ASSERT_EQ(parse_cli_options({"passwd", "02:00:00:00:00:01"}, o, error), 0) << error;
    EXPECT_EQ(o.command, CliCommand::Passwd);
    EXPECT_EQ(o.box, "02:00:00:00:00:01");
    ASSERT_EQ(parse_cli_options({"reboot", "LAB"}, o, error), 0) << error;
    EXPECT_EQ(o.command, CliCommand::Reboot);
}

TEST(CliOptions, BadCommandLinesAreUsageErrorsWithAReason) {
    // One bus id well over the limit of 31 characters and one exactly at it, for the check after
    // the loop.
    const std::string busid40(40, '1');
    const std::string busid31(31, '1');
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // Several cases sit at an edge. "-1" is read as an option and not as a negative port. A wait
    // of 0 is refused, and so is 99999999999, which is beyond a 32-bit int. The Latin alias has 21
    // letters, one more than fits. An option known to the parser can still be wrong for the
    // command, as --ip is with reboot.
    const Case cases[] = {
        {{}, "no command"},
        {{"boxes", "--bogus"}, "unknown option '--bogus'"},
        {{"config", "10.0.0.1", "--password", "x"}, "unknown option '--password'"},
        {{"devices"}, "missing HOST"},
        {{"attach", "10.0.0.1"}, "missing BUSID"},
        {{"attach", "10.0.0.1", busid40}, "longer than 31 characters"},
        {{"attach", "", "1-1"}, "HOST is empty"},
        {{"detach", "one"}, "port number"},
        {{"detach", "-1"}, "unknown option '-1'"},
        {{"boxes", "extra"}, "unexpected argument 'extra'"},
        {{"boxes", "--adapter"}, "--adapter needs"},
        {{"boxes", "--wait", "0"}, "--wait needs"},
        {{"boxes", "--wait", "99999999999"}, "--wait needs"},
        {{"attached", "--driver", "usb"}, "--driver takes ude or vhci"},
        {{"mount"}, "unknown command 'mount'"},
        {{"set", "10.0.0.1"}, "set: nothing to set"},
        {{"set", "--dhcp", "on"}, "set: missing BOX"},
        {{"set", "b", "--alias", "ABCDEFGHIJKLMNOPQRSTU"}, "--alias takes at most 20 bytes"},
        // Eleven Chinese characters are 22 bytes in the boxes' code page.
        {{"set", "b", "--alias", "设备设备设备设备设备设"}, "--alias takes at most 20 bytes"},
        {{"set", "b", "--alias"}, "--alias needs a text"},
        {{"set", "b", "--dhcp", "yes"}, "--dhcp takes on or off"},
        {{"set", "b", "--ip", "10.0.0.256"}, "--ip needs an IPv4 address"},
        {{"set", "b", "--mask", "255.255.255"}, "--mask needs an IPv4 address"},
        {{"set", "b", "--gateway=10.0.0.1x"}, "--gateway needs an IPv4 address"},
        {{"reboot", "b", "--ip", "10.0.0.2"}, "belong to set"},
        {{"passwd", "b", "newpass"}, "unexpected argument 'newpass'"},
        {{"reboot"}, "reboot: missing BOX"},
    };
    for (const Case& c : cases) {
        CliOptions o;
        std::string error;
        EXPECT_EQ(parse_cli_options(c.args, o, error), kCliExitUsage) << c.says;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    CliOptions o;
    std::string error;
    // The longest bus id accepted: together with the refusal of 40 characters above, this shows
    // that the limit does not cut off valid ids.
    EXPECT_EQ(parse_cli_options({"attach", "h", busid31}, o, error), 0) << error;
}

// The number of operands decides the meaning: one is a port, two are a host and a bus id.
TEST(CliOptions, DetachTakesAPortOrAHostAndABusId) {
    CliOptions o;
    std::string error;
    ASSERT_EQ(parse_cli_options({"detach", "7"}, o, error), 0) << error;
    EXPECT_EQ(o.port, 7);
    EXPECT_TRUE(o.busid.empty());
    ASSERT_EQ(parse_cli_options({"detach", "LAB", "1-1.2"}, o, error), 0) << error;
    // The 7 from the parse before must not survive, since -1 is what marks a detach that names no
    // port.
    EXPECT_EQ(o.port, -1);
    EXPECT_EQ(o.host, "LAB");
    EXPECT_EQ(o.busid, "1-1.2");
    // One operand too many, an empty bus id, an empty host, and a bus id of 32 characters, one
    // over the limit.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"detach", "LAB", "1-1", "x"},
          {"detach", "LAB", ""},
          {"detach", "", "1-1"},
          {"detach", "LAB", std::string(32, '1')}}) {
        EXPECT_EQ(parse_cli_options(args, o, error), kCliExitUsage) << args[1];
    }
}

TEST(CliBoxName, MacAddressesInAnyCaseAndSeparatorStyle) {
    const std::array<std::uint8_t, MAC_SIZE> want{0x02, 0x00, 0x5e, 0x10, 0xab, 0xcd};
    for (const char* text : {"02:00:5e:10:ab:cd", "02:00:5E:10:AB:CD", "02-00-5e-10-AB-cd",
                             "0200.5e10.abcd", "02005E10ABCD"}) {
        std::array<std::uint8_t, MAC_SIZE> mac{};
        EXPECT_TRUE(parse_mac(text, mac)) << text;
        EXPECT_EQ(mac, want) << text;
    }
    // Besides wrong lengths and letters that are not hex digits, these refuse a mix of separators,
    // groups of four joined by colons instead of dots, and bytes written with a single digit.
    for (const char* text :
         {"", "02:00:5e:10:ab", "02:00:5e:10:ab:cd:ef", "02:00-5e:10:ab:cd", "0200:5e10:abcd",
          "2:0:5e:10:ab:cd", "02:00:5e:10:ab:cg", "02005E10ABC", "BOX-1", "10.0.0.1"}) {
        std::array<std::uint8_t, MAC_SIZE> mac{};
        EXPECT_FALSE(parse_mac(text, mac)) << text;
    }
}

TEST(CliBoxName, AnAddressOrMacNamesOneBoxBeforeAnyAlias) {
    // The number goes into the last byte of the MAC and the last part of the address: box 2 is
    // 02:00:00:00:00:02 at 10.0.0.2.
    const auto box = [](std::uint8_t n, const char* alias) {
        DeviceRecord r;
        r.mac = {0x02, 0, 0, 0, 0, n};
        r.alias = alias;
        r.ip_text = "10.0.0." + std::to_string(n);
        return r;
    };
    // Box 3's alias is box 1's address: the address wins.
    const std::vector<DeviceRecord> boxes{box(1, "LAB"), box(2, "LAB"), box(3, "10.0.0.1"),
                                          box(4, "")};
    // The expected boxes are positions in the list, counted from 0, so box 2 is {1}. A match is
    // exact when it came from an address or a MAC, and not when it came from an alias or when
    // nothing matched.
    struct Case {
        const char* name;
        std::vector<std::size_t> named;
        bool exact;
    };
    // Aliases need not be unique, so "LAB" names two boxes, and they are compared with case, so
    // "lab" names none. The empty name must not pick box 4, whose alias is empty.
    const Case cases[] = {
        {"10.0.0.2", {1}, true},     {"02:00:00:00:00:04", {3}, true},
        {"020000000004", {3}, true}, {"LAB", {0, 1}, false},
        {"lab", {}, false},          {"10.0.0.1", {0}, true},
        {"10.0.0.9", {}, false},     {"", {}, false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of what is expected, so the check fails if boxes_named leaves it
        // untouched.
        bool exact = !c.exact;
        EXPECT_EQ(boxes_named(boxes, read_box_name(c.name, false), exact), c.named) << c.name;
        EXPECT_EQ(exact, c.exact) << c.name;
    }
    // A host name the resolver knows names the box at its address.
    BoxName local = read_box_name("localhost", true);
    EXPECT_FALSE(local.is_ip);
    // The name may resolve to more than one address, ::1 for instance, in an order the system
    // decides, so the test looks for the one it needs anywhere in the list.
    ASSERT_NE(std::find(local.addresses.begin(), local.addresses.end(), "127.0.0.1"),
              local.addresses.end());
    bool exact = false;
    EXPECT_EQ(boxes_named({box(9, "x"), DeviceRecord{{}, {}, "y", "127.0.0.1"}}, local, exact),
              std::vector<std::size_t>{1});
    // A match through a resolved address counts as exact, like one through an address typed
    // directly.
    EXPECT_TRUE(exact);
}

TEST(CliOptions, VerboseAndTalvDebugTurnOnTheUsbipLog) {
    CliOptions o;
    std::string error;
    ASSERT_EQ(parse_cli_options({"--verbose", "attached"}, o, error), 0) << error;
    EXPECT_TRUE(o.verbose);
    ASSERT_EQ(parse_cli_options({"attached"}, o, error), 0) << error;
    // A parse without the option turns it off again.
    EXPECT_FALSE(o.verbose);

    struct Case {
        const char* value;  // nullptr: unset
        int level;
    };
    // Only the exact texts "1" and "2" raise the level. A larger number is not cut down to 2 but
    // gives 0, like any other text in the list.
    for (const Case& c : {Case{nullptr, 0}, Case{"1", 1}, Case{"2", 2}, Case{"0", 0}, Case{"3", 0},
                          Case{"yes", 0}, Case{"", 0}}) {
        // An unset variable and an empty one are different states, and both are covered.
        if (c.value == nullptr) {
            ::unsetenv("TALV_DEBUG");
        } else {
            ::setenv("TALV_DEBUG", c.value, 1);
        }
        EXPECT_EQ(usbip_log_level_from_env(), c.level) << (c.value ? c.value : "unset");
    }
    ::unsetenv("TALV_DEBUG");
    // The levels build on each other: 1 turns on the errors, 2 the errors and the debug lines.
    for (int level : {0, 1, 2}) {
        usbip_log_set_level(level);
        EXPECT_EQ(usbip_log_errors.load(), level >= 1);
        EXPECT_EQ(usbip_log_debug.load(), level >= 2);
    }
    // The level is shared by the whole process, so it is put back for the tests that run after
    // this one.
    usbip_log_set_level(0);
}

TEST(CliOutput, JsonStringsAreEscaped) {
    EXPECT_EQ(json_string("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
    EXPECT_EQ(json_string("二号"), "\"二号\"");
}

TEST(CliOutput, TablesAlignWideCharactersAndJsonKeepsNumbers) {
    // The table holds the JSON keys, the headings, a flag for each column that holds numbers, and
    // the rows. Cells are text throughout; the flag is what makes JSON print 7 without quotes.
    CliTable table{
        {"alias", "port"}, {"ALIAS", "PORT"}, {false, true}, {{"二号", "7"}, {"b", "12"}}};
    // Width is counted in terminal columns: two wide characters take 4, although they are 6 bytes.
    // Under the 5 columns of "ALIAS" the cell therefore gets 1 space of padding and 2 of gap, the
    // three spaces expected below.
    EXPECT_EQ(display_width("二号"), 4u);
    EXPECT_EQ(display_width("ab"), 2u);
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    print_table(out, table);
    print_json(out, table);
    // With the last argument true, the one-element form is printed: the first row as a bare object
    // with no array around it.
    print_json(out, table, true);
    // With no rows, JSON still has to give a valid empty array, while the table form prints
    // nothing, not even its headings.
    print_json(out, CliTable{{"a"}, {"A"}, {false}, {}});
    print_table(out, CliTable{{"a"}, {"A"}, {false}, {}});
    // The memory stream sets the pointer and the size for good only when it is closed, so this has
    // to come before the comparison. The buffer then belongs to the test, which frees it.
    std::fclose(out);
    EXPECT_EQ(std::string(text, size),
              "ALIAS  PORT\n"
              "二号   7\n"
              "b      12\n"
              "[\n  {\"alias\": \"二号\", \"port\": 7},\n  {\"alias\": \"b\", \"port\": 12}\n]\n"
              "{\"alias\": \"二号\", \"port\": 7}\n"
              "[]\n");
    free(text);
}

// A terminal of the test's own: the password is asked for on its slave side by a child;
// the master side reads what the child shows and types for the user.
class PasswordPromptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
        // itself.
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        // The slave side cannot be opened before it is unlocked, so this order matters.
        ASSERT_EQ(unlockpt(master_), 0);
        // The test keeps its own descriptor on the slave side, which lets echo_on() read the
        // settings even after the child has ended.
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave_, 0);
        // The tests wait for echo to go off and then come back, so it has to be on at the start.
        ASSERT_TRUE(echo_on());
    }
    void TearDown() override {
        // A child is left only when a test stopped early or finish() gave up; it may still sit at
        // the prompt, so it is killed outright.
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        close(slave_);
        close(master_);
    }

    // Reads the terminal's state from outside the child. It is also false when the settings cannot
    // be read.
    bool echo_on() {
        termios t{};
        return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
    }
    // Starts the child at the prompt and waits (at most 5 s) until echo is off.
    bool start_prompt() {
        child_ = fork();
        if (child_ == 0) {
            // The child reads what is typed on the master side, and what it writes to standard
            // error arrives there too.
            dup2(slave_, STDIN_FILENO);
            dup2(slave_, STDERR_FILENO);
            std::string password;
            // _exit leaves without the exit handlers and buffered output that the forked copy
            // inherited from the test program. Status 0 needs the exact word, so a newline left at
            // its end would give 1.
            _exit(read_password("Password: ", password) && password == "secret" ? 0 : 1);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            drain();
            // Echo going off is the sign that the child has reached the prompt and changed the
            // terminal; only then does a test type or send a signal.
            if (!echo_on()) return true;
        }
        return false;
    }
    // Reads what the child wrote, so that it never waits for its output to be taken.
    void drain() {
        pollfd p{master_, POLLIN, 0};
        char buf[256];
        // Waits up to 10 ms for output, which also keeps the loops that call this from spinning.
        if (poll(&p, 1, 10) == 1 && read(master_, buf, sizeof buf) > 0) {
        }
    }
    // The child's wait status (at most 5 s).
    int finish() {
        int status = -1;
        // 500 rounds of at most 10 ms in drain() make up the 5 seconds. The child is polled
        // without blocking, so a hung one cannot hang the test.
        for (int i = 0; i < 500; ++i) {
            drain();
            if (waitpid(child_, &status, WNOHANG) == child_) {
                // The child has been reaped and its number may be given to another process, so
                // TearDown must not signal it.
                child_ = -1;
                return status;
            }
        }
        return -1;
    }

    int master_ = -1, slave_ = -1;
    pid_t child_ = -1;
};

TEST_F(PasswordPromptTest, EchoIsBackAfterTheLineIsTyped) {
    ASSERT_TRUE(start_prompt());
    // Six letters and the newline: the terminal hands over input by the line, so the child gets
    // nothing before the newline is there.
    ASSERT_EQ(write(master_, "secret\n", 7), 7);
    const int status = finish();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(echo_on());
}

TEST_F(PasswordPromptTest, EchoIsBackWhenASignalEndsTheProgramAtThePrompt) {
    // Each round forks a new child on the same terminal. It relies on the round before having
    // restored echo: were it still off, start_prompt() would return before the new child had
    // reached its prompt.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        ASSERT_TRUE(start_prompt());
        ASSERT_EQ(write(master_, "sec", 3), 3);  // part of a line, never finished
        kill(child_, sig);
        const int status = finish();
        // The child must die of the signal and not exit normally. Echo therefore has to be
        // restored first and the signal still be allowed to end the process, so that the parent
        // sees the true cause.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_TRUE(echo_on());
    }
}

TEST(CliProgram, HelpAndVersionSucceed) {
    RunResult r = cli({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: talverinoksum-cli"), std::string::npos);
    EXPECT_TRUE(r.err.empty());
    r = cli({"--version"});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 finds the text only at the very start, so a result of 0 means "begins
    // with". The tests below use the same form.
    EXPECT_EQ(r.out.rfind("talverinoksum-cli ", 0), 0u);
}

// `help CMD`, `CMD --help` and `-h` after a command print that command's help alone:
// its usage line, its entries and its options, nothing of the other commands.
TEST(CliProgram, HelpOfOneCommand) {
    struct Case {
        std::vector<std::string> args;
        const char* usage;  // its first line
        const char* has;    // an option it takes
        const char* lacks;  // something of another command
    };
    // A subcommand has no page of its own: "rules add -h" starts with the same usage line as "help
    // rules". An option in front, as --json before set, does not change which help is printed.
    const Case cases[] = {
        {{"help", "attach"},
         "usage: talverinoksum-cli [OPTIONS] attach [--keep] HOST BUSID",
         "--no-ask-password",
         "--gateway"},
        {{"attach", "--help"},
         "usage: talverinoksum-cli [OPTIONS] attach [--keep] HOST BUSID",
         "--keep",
         "passwd BOX"},
        {{"--json", "set", "-h"},
         "usage: talverinoksum-cli [OPTIONS] set BOX [--alias TEXT]",
         "--mask IP",
         "--keep"},
        {{"help", "detach"},
         "usage: talverinoksum-cli [OPTIONS] detach PORT",
         "detach HOST BUSID",
         "--dhcp"},
        {{"rules", "--help"},
         "usage: talverinoksum-cli [OPTIONS] rules",
         "rules remove NAME",
         "--adapter"},
        {{"rules", "add", "-h"},
         "usage: talverinoksum-cli [OPTIONS] rules",
         "--name NAME",
         "--wait"},
        {{"help", "rules"}, "usage: talverinoksum-cli [OPTIONS] rules", "--driver", "--keep"},
        {{"boxes", "--help"}, "usage: talverinoksum-cli [OPTIONS] boxes", "--wait", "--driver"},
        {{"help", "help"}, "usage: talverinoksum-cli [OPTIONS] help [COMMAND]", "--help", "--json"},
    };
    for (const Case& c : cases) {
        RunResult r = cli(c.args);
        EXPECT_EQ(r.status, 0) << c.usage << r.err;
        EXPECT_EQ(r.out.rfind(c.usage, 0), 0u) << r.out;
        // One text that must be there and one that must not, taken from another command, together
        // show that the page was neither cut short nor the full one.
        EXPECT_NE(r.out.find(c.has), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(c.lacks), std::string::npos) << r.out;
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
    // Without a command: the whole, every command in it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"help"}, {"-h", "--json"}}) {
        RunResult r = cli(args);
        EXPECT_EQ(r.status, 0);
        for (const char* entry : {"  boxes ", "  attach --keep HOST BUSID", "  rules remove NAME",
                                  "  help [COMMAND]", "--gateway IP", "Exit status:"})
            EXPECT_NE(r.out.find(entry), std::string::npos) << entry;
    }
}

// A bad command line ends with 2, the reason, and the usage line of its command.
TEST(CliProgram, ABadCommandLineIsFollowedByItsCommandsUsage) {
    struct Case {
        std::vector<std::string> args;
        const char* usage;
    };
    // The usage shown is that of the command recognised so far. An unknown command has none, so
    // "mount" gets the general line, even with --help after it, while "help mount" fails inside
    // help and gets that command's line. For detach both of its forms are expected, one under the
    // other.
    const Case cases[] = {
        {{"attach", "10.0.0.1"}, "usage: talverinoksum-cli [OPTIONS] attach [--keep] HOST BUSID"},
        {{"--adapter", "eth0", "detach", "x"},
         "usage: talverinoksum-cli [OPTIONS] detach PORT\n"
         "       talverinoksum-cli [OPTIONS] detach HOST "
         "BUSID"},
        {{"set", "b", "--bogus"}, "usage: talverinoksum-cli [OPTIONS] set BOX"},
        {{"rules", "add", "--bogus"}, "usage: talverinoksum-cli [OPTIONS] rules\n"},
        {{"mount"}, "usage: talverinoksum-cli [OPTIONS] COMMAND [ARGUMENTS]"},
        {{"help", "mount"}, "usage: talverinoksum-cli [OPTIONS] help [COMMAND]"},
        {{"mount", "--help"}, "usage: talverinoksum-cli [OPTIONS] COMMAND [ARGUMENTS]"},
    };
    for (const Case& c : cases) {
        RunResult r = cli(c.args);
        EXPECT_EQ(r.status, 2) << c.usage;
        EXPECT_EQ(r.err.rfind("talverinoksum-cli: ", 0), 0u) << r.err;
        // The newline in front requires the usage to begin a line of its own, after the line with
        // the reason.
        EXPECT_NE(r.err.find(std::string("\n") + c.usage), std::string::npos) << r.err;
        // Nothing may go to standard output, where a script would take it for a result.
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// Bad input ends at once with a message on standard error and nothing on standard output.
TEST(CliProgram, BadInputGivesAMessageAndANonZeroStatus) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    // Status 2 means the command line itself was wrong; status 1 means it was understood but could
    // not be carried out. Names under .invalid are reserved never to resolve, so that case does
    // not depend on the resolver's data.
    const Case cases[] = {
        {{"--frobnicate", "boxes"}, 2, "unknown option '--frobnicate'"},
        {{"devices"}, 2, "missing HOST"},
        {{"attach", "127.0.0.1", std::string(40, '7')}, 2, "longer than 31 characters"},
        {{"devices", "no-such-box.invalid"}, 1, "cannot resolve 'no-such-box.invalid'"},
        {{"devices", "127.0.0.1"}, 1, "no USB/IP service answers at 127.0.0.1:3240"},
        {{"detach", "--driver", "vhci", "3"}, 1, "interrupting the attach"},
    };
    for (const Case& c : cases) {
        RunResult r = cli(c.args);
        EXPECT_EQ(r.status, c.status) << c.says << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("talverinoksum-cli: ", 0), 0u) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// A code page the system cannot convert stops the program before it does anything, as
// the window does.
TEST(CliProgram, ABadCodePageStopsTheProgram) {
    // A number that is no usable code page, a text that is no number, and zero: all three must be
    // refused and quoted back in the message.
    for (const char* value : {"99999", "utf8", "0"}) {
        ::setenv("TALV_ANSI_CODEPAGE", value, 1);
        RunResult r = cli({"--json", "attached"});
        EXPECT_EQ(r.status, 2) << value;
        EXPECT_NE(r.err.find(std::string("TALV_ANSI_CODEPAGE=\"") + value + "\""),
                  std::string::npos)
            << r.err;
        // With --json the failure is also reported on standard output in a form a program can
        // read, besides the message on standard error.
        EXPECT_EQ(r.out.rfind("{\"result\": \"bad-code-page\"", 0), 0u) << r.out;
    }
    ::setenv("TALV_ANSI_CODEPAGE", "65001", 1);
    // The command may still fail for reasons of its own here, so the test checks just that the
    // code page is not complained about.
    EXPECT_EQ(cli({"--json", "detach", "--driver", "vhci", "1"}).err.find("TALV_ANSI_CODEPAGE"),
              std::string::npos);
    ::unsetenv("TALV_ANSI_CODEPAGE");
}

// A user the drivers' folder is closed to is told so, with what to do; one without a
// folder at all is told the driver is not there. Run as nobody: root reads any folder.
TEST(CliProgram, NotAllowedIsToldApartFromNotInstalled) {
    char base[] = "/tmp/talv_cli_XXXXXX";
    ASSERT_NE(::mkdtemp(base), nullptr);
    // mkdtemp makes the directory for its owner alone. Without this, nobody could not pass through
    // it, and the mode of the registry inside would not be what is tested.
    ASSERT_EQ(::chmod(base, 0755), 0);
    const std::string registry = std::string(base) + "/registry";
    // Closed to everyone but its owner and group. The user nobody is neither, so the folder can be
    // seen to exist but not be entered.
    ASSERT_EQ(::mkdir(registry.c_str(), 0750), 0);
    ::setenv("TALV_DEVIO_DIR", registry.c_str(), 1);
    // Drops the user, the group and the extra groups: a group kept from root could still open the
    // folder and hide the refusal. Changing the ids needs root, so the test has to be run as root.
    const auto as_nobody = [](std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                     bin_dir() + "talverinoksum-cli", "--json"});
        return run_program(args);
    };
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // Both drivers and all three commands must name the driver concerned and the remedy. The
    // attach cases show that a closed folder is what gets reported, not the state of the box at
    // 127.0.0.1.
    const Case closed[] = {
        {{"attached"},
         "you may not use the newer driver: add nobody to the group talverinoksum "
         "and log in again"},
        {{"attached", "--driver", "vhci"}, "you may not use the older driver: add nobody"},
        {{"attach", "127.0.0.1", "1-1"}, "you may not use the newer driver: add nobody"},
        {{"attach", "--driver", "vhci", "127.0.0.1", "1-1"}, "you may not use the older driver"},
        {{"detach", "1"}, "you may not use the newer driver"},
    };
    for (const Case& c : closed) {
        RunResult r = as_nobody(c.args);
        EXPECT_EQ(r.status, 1) << c.says << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out.rfind("{\"result\": \"not-allowed\"", 0), 0u) << r.out;
    }
    // Only the registry goes; the directory around it stays open to nobody, who can now see that
    // there is none. rmdir works on an empty folder alone, so this also shows that the refused
    // commands left nothing in it.
    ASSERT_EQ(::rmdir(registry.c_str()), 0);
    // The same commands now have to name the service to start, which differs between the two
    // drivers.
    const Case absent[] = {
        {{"attached"}, "(systemctl start talverinoksum-ude)"},
        {{"attach", "--driver", "vhci", "127.0.0.1", "1-1"},
         "(systemctl start talverinoksum-vhci)"},
    };
    for (const Case& c : absent) {
        RunResult r = as_nobody(c.args);
        EXPECT_EQ(r.status, 1) << c.says << ": " << r.err;
        EXPECT_NE(r.err.find("is not installed or its service is not running"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out.rfind("{\"result\": \"not-installed\"", 0), 0u) << r.out;
    }
    ::unsetenv("TALV_DEVIO_DIR");
    std::filesystem::remove_all(base);
}

TEST(CliProgram, NoBoxAnswersOnLoopbackOnly) {
    // Only loopback here: no adapter qualifies, and the command says so.
    RunResult r = cli({"boxes", "--wait", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no network adapter is up"), std::string::npos) << r.err;
}

// A newer driver whose plug-in ends as each case says: the command tells a time-out
// from a refusal.
TEST(CliProgram, APlugInThatTimedOutIsNotCalledRefused) {
    char base[] = "/tmp/talv_cli_XXXXXX";
    ASSERT_NE(::mkdtemp(base), nullptr);
    ::setenv("TALV_DEVIO_DIR", (std::string(base) + "/registry").c_str(), 1);
    struct Case {
        int error;  // 0: never answered
        const char* says;
        const char* never_says;
    };
    // The first case leaves the command to its own time limit, and the second has the driver
    // report that the host is down; both must read as a time-out. ENODEV has to be worded as a
    // refusal to hand over the device, and EPERM as a refusal by the driver.
    const Case cases[] = {
        {0, "timed out attaching 127.0.0.1 1-1", "refused"},
        {EHOSTDOWN, "timed out attaching 127.0.0.1 1-1", "refused"},
        {ENODEV, "refused to hand over 1-1", "timed out"},
        {EPERM, "the newer driver refused 127.0.0.1 1-1", "timed out"},
    };
    for (const Case& c : cases) {
        // Made anew in each round, so the server of one case is gone before the next publishes the
        // same class and name.
        devio::Server server;
        devio::ServerConfig config;
        config.class_guid = UDE_CLASS_GUID;
        config.hardware_id = UDE_HARDWARE_ID;
        config.name = "cli_test_ude";
        config.controls = {
            {IOCTL_UDE_PLUGIN, UDE_PLUGIN_RECORD_SIZE, UDE_PLUGIN_RECORD_SIZE,
             UDE_PLUGIN_REPLY_SIZE, UDE_PLUGIN_REPLY_SIZE,
             [&server, error = c.error](devio::HandleId, std::span<const std::uint8_t>,
                                        std::span<std::uint8_t>, std::size_t&) {
                 // The id of the postponed request is dropped on purpose: nothing ever completes
                 // it, so the command has to give up waiting by itself.
                 devio::ControlId later = 0;
                 if (error == 0 && server.answer_later(later)) return 0;
                 return error;
             }}};
        // The configuration is moved into the server and must not be used after this; publishing
        // comes before the start.
        ASSERT_EQ(server.publish(std::move(config)), 0);
        ASSERT_EQ(server.start(), 0);
        RunResult r = cli({"attach", "127.0.0.1", "1-1"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Finding the right wording is not enough: a message that spoke of both a refusal and a
        // time-out would pass the check above and fail here.
        EXPECT_EQ(r.err.find(c.never_says), std::string::npos) << r.err;
    }
    ::unsetenv("TALV_DEVIO_DIR");
    std::filesystem::remove_all(base);
}

}  // namespace
