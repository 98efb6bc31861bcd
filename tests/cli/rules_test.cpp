// talverinoksum-cli rules: listing, adding and removing auto-attach rules in a folder of
// the test's own, as root writes them; what the command line says about bad words.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "autoattach/auto_rules.h"
#include "tests/support/child_process.h"

namespace fs = std::filesystem;
using talv_test::bin_dir;
using talv_test::run_program;
using talv_test::RunResult;

namespace {

// Runs the command-line program as a child process and checks its exit status, standard output and
// standard error. Each test needs root and gets a temporary folder, with TALV_AUTOATTACH_RULES
// naming the rules folder inside it. One test takes two rules through adding, listing and
// removing, and reads them back through load_rules as well. The other runs a table of refused
// commands in plain and JSON form, then adds the same rule twice.
class CliRules : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "writes rules as root";
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        char pattern[] = "/tmp/cli_rules_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // A folder that does not exist yet: the first rule makes it.
        setenv("TALV_AUTOATTACH_RULES", (dir_ + "/auto-attach.d").c_str(), 1);
    }
    // Runs after a skipped SetUp too. dir_ is then still empty and there is no folder to remove.
    void TearDown() override {
        unsetenv("TALV_AUTOATTACH_RULES");
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    RunResult cli(std::vector<std::string> args) {
        args.insert(args.begin(), bin_dir() + "talverinoksum-cli");
        return run_program(args);
    }
    std::string dir_;
};

TEST_F(CliRules, AddedRulesAreListedAndRemoved) {
    RunResult r = cli({"rules", "add", "10.77.1.1", "1-2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "added rule 10.77.1.1-1-2\n");
    // Mixes the accepted forms: --json ahead of the command, an option with its value as the next
    // word, and one with its value after an equals sign.
    r = cli(
        {"--json", "rules", "add", "--driver", "vhci", "--name=lab", "alias:实验室", "0781:5567"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"name\": \"lab\", \"box\": \"alias:实验室\", \"device\": \"0781:5567\", "
              "\"driver\": \"vhci\", \"result\": \"added\", \"message\": \"added rule lab\"}\n");
    const autoattach::RuleSet set = autoattach::load_rules(dir_ + "/auto-attach.d");
    ASSERT_EQ(set.rules.size(), 2u);
    EXPECT_EQ(set.rules[1].name, "lab");
    EXPECT_EQ(set.rules[1].driver, autoattach::RuleDriver::Vhci);

    // A file that does not read is named on standard error; the listing goes on.
    std::ofstream(dir_ + "/auto-attach.d/bad.conf") << "BOX=*\nDEVICE=1:2\n";
    // The bad value stands on the second line of bad.conf, hence "bad.conf:2" below. The status
    // stays 0, and the rule added without --driver is listed with ude.
    r = cli({"rules", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "[\n  {\"name\": \"10.77.1.1-1-2\", \"box\": \"10.77.1.1\", \"device\": \"1-2\", "
              "\"driver\": \"ude\"},\n  {\"name\": \"lab\", \"box\": \"alias:实验室\", "
              "\"device\": \"0781:5567\", \"driver\": \"vhci\"}\n]\n");
    EXPECT_NE(r.err.find("bad.conf:2: DEVICE: vendor and product"), std::string::npos) << r.err;

    r = cli({"rules", "remove", "lab", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"removed\": \"lab\", \"result\": \"removed\", \"message\": \"removed "
              "rule lab\"}\n");
    r = cli({"rules"});
    // Looks for both names, so removing one rule must leave the other in place.
    EXPECT_EQ(r.out.find("lab"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("10.77.1.1-1-2"), std::string::npos) << r.out;
}

TEST_F(CliRules, BadWordsAreRefusedWithTheReason) {
    struct Case {
        std::vector<std::string> args;
        // 2 when the words themselves are wrong, 1 when they are well formed but the action fails,
        // as when removing a rule that does not exist.
        int status;
        const char* says;
    };
    const Case cases[] = {
        {{"rules", "add", "10.0.0.1"}, 2, "missing DEVICE"},
        {{"rules", "add", "a b", "1-1"}, 2, "host name or IP address"},
        {{"rules", "add", "*", "046d:zz"}, 2, "four hex digits"},
        {{"rules", "add", "--driver", "fast", "*", "1-1"}, 2, "ude or vhci"},
        {{"rules", "add", "--name", "../x", "*", "1-1"}, 2, "not a rule name"},
        {{"rules", "remove"}, 2, "missing NAME"},
        {{"rules", "remove", "none"}, 1, "no rule named none"},
        {{"rules", "frob"}, 2, "unknown rules command"},
    };
    for (const Case& c : cases) {
        RunResult r = cli(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // With --json the failure's token on standard output too.
        std::vector<std::string> json = c.args;
        json.push_back("--json");
        r = cli(json);
        EXPECT_EQ(r.status, c.status) << c.says;
        // Comparing from position 0 checks only how the output begins: status 2 goes with the
        // result "usage", status 1 with "failed".
        EXPECT_EQ(r.out.rfind(c.status == 2 ? "{\"result\": \"usage\", \"message\": \"rules: "
                                            : "{\"result\": \"failed\", \"message\": ",
                              0),
                  0u)
            << r.out;
    }
    // The first add has to succeed for the second to be a duplicate. A box of * appears as "any"
    // in the name, which gives any-1-1.
    ASSERT_EQ(cli({"rules", "add", "*", "1-1"}).status, 0);
    const RunResult again = cli({"rules", "add", "*", "1-1"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("a rule named any-1-1 exists"), std::string::npos) << again.err;
}

}  // namespace
