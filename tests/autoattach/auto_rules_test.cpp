/*
 * Checks that auto-attach rules survive the way from text to AutoRule and back, and that faulty
 * ones are reported with the place of the error. The table feeds whole rule texts to parse_rule
 * and the two plain tests check the words and names a rule is made of. The folder tests work on
 * real files in a temporary directory, put there by hand or by write_rule, and read them back with
 * load_rules. A rule needs one BOX and one DEVICE line, while DRIVER may be left out and then
 * reads as ude.
 */
#include "autoattach/auto_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace autoattach;

namespace {

// The message has two uses: for accepted text it must occur in the rewritten rule, for refused
// text in the error. The line is compared only for refused text.
struct ParseCase {
    const char* text;
    bool ok;
    int line;             // of the error
    const char* message;  // a part of the error's message, or of the rule's text
};

class ParseRuleTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseRuleTest, AcceptsOrNamesTheLine) {
    const ParseCase& c = GetParam();
    AutoRule rule;
    RuleError error;
    const bool ok = parse_rule(c.text, rule, error);
    ASSERT_EQ(ok, c.ok) << c.text << " -> " << error.message;
    if (ok) {
        // The search runs on the rewritten rule and not on the input, so a case can pin a default
        // or a normal form: text without a DRIVER line must come back with "DRIVER=ude", and
        // 046D:C077 as 046d:c077.
        EXPECT_NE(format_rule(rule).find(c.message), std::string::npos) << format_rule(rule);
        // What is written reads back to the same rule.
        AutoRule again;
        ASSERT_TRUE(parse_rule(format_rule(rule), again, error));
        EXPECT_EQ(again, rule);
    } else {
        EXPECT_EQ(error.line, c.line) << error.message;
        EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRuleTest,
    ::testing::Values(
        ParseCase{"BOX=192.168.1.50\nDEVICE=1-1\n", true, 0, "DRIVER=ude"},
        ParseCase{"BOX=box.lab.example\nDEVICE=1-1.2\nDRIVER=vhci", true, 0, "DRIVER=vhci"},
        ParseCase{"# comment\n\n  BOX = *  \r\nDEVICE=046D:C077\r\n", true, 0,
                  "DEVICE=046d:c077\n"},
        ParseCase{"BOX=02:00:00:0a:0b:0c\nDEVICE=046d:c077:SN 42\n", true, 0,
                  "BOX=mac:02:00:00:0A:0B:0C\nDEVICE=046d:c077:SN 42\n"},
        ParseCase{"BOX=MAC:02-00-00-0a-0b-0c\nDEVICE=1-1\n", true, 0, "mac:02:00:00:0A:0B:0C"},
        ParseCase{"BOX=alias:实验室 2\nDEVICE=1-1\n", true, 0, "BOX=alias:实验室 2\n"},
        ParseCase{"BOX=fe80::1\nDEVICE=1-1\n", true, 0, "BOX=fe80::1\n"},
        ParseCase{"", false, 0, "no BOX= line"}, ParseCase{"BOX=*\n", false, 0, "no DEVICE= line"},
        ParseCase{"BOX=*\nDEVICE=1-1\nbogus\n", false, 3, "KEY=VALUE"},
        ParseCase{"BOX=*\n\n#\nHOST=1.2.3.4\n", false, 4, "unknown key 'HOST'"},
        ParseCase{"BOX=*\nBOX=1.2.3.4\nDEVICE=1-1\n", false, 2, "BOX is given twice"},
        ParseCase{"BOX=*\nDEVICE=1-1\nDRIVER=UDE\n", false, 3, "ude or vhci"},
        ParseCase{"BOX=mac:02:00:00:00:00\nDEVICE=1-1\n", false, 1, "six hex pairs"},
        ParseCase{"BOX=alias:\nDEVICE=1-1\n", false, 1, "alias"},
        ParseCase{"BOX=alias:a\tb\nDEVICE=1-1\n", false, 1, "control"},
        ParseCase{"BOX=-oProxyCommand=x\nDEVICE=1-1\n", false, 1, "host name"},
        ParseCase{"BOX=a b\nDEVICE=1-1\n", false, 1, "host name"},
        ParseCase{"BOX=*\nDEVICE=046d:c07\n", false, 2, "four hex digits"},
        ParseCase{"BOX=*\nDEVICE=046d:c077:\n", false, 2, "serial"},
        ParseCase{"BOX=*\nDEVICE=12345678901234567890123456789012\n", false, 2, "bus id"},
        ParseCase{"BOX=*\nDEVICE=1-1/../x\n", false, 2, "bus id"},
        ParseCase{"BOX=*\nDEVICE=1-1\n\x01\x02=x\n", false, 3,
                  "unknown key '?"
                  "?'"}));

TEST(RuleWords, BoxDeviceAndDriverWordsReadBack) {
    RuleBox box;
    std::string why;
    ASSERT_TRUE(parse_box("alias:LAB", box, why));
    EXPECT_EQ(box.kind, BoxKind::Alias);
    EXPECT_EQ(box.text, "LAB");
    ASSERT_TRUE(parse_box("10.77.0.2", box, why));
    EXPECT_EQ(box.kind, BoxKind::Host);
    RuleDevice device;
    ASSERT_TRUE(parse_device("0781:5567", device, why));
    EXPECT_EQ(device.kind, DeviceKind::Ids);
    EXPECT_EQ(device.vendor, 0x0781);
    EXPECT_EQ(device.product, 0x5567);
    EXPECT_TRUE(device.serial.empty());
    // A serial may hold a space inside, as "SN 42" does in the table above, but may not begin with
    // one.
    EXPECT_FALSE(parse_device("0781:5567: x", device, why));
    // Starts with the other value, so that reading Vhci afterwards proves parse_driver stored its
    // result.
    RuleDriver driver = RuleDriver::Ude;
    ASSERT_TRUE(parse_driver("vhci", driver, why));
    EXPECT_EQ(driver, RuleDriver::Vhci);
}

TEST(RuleNames, OnlyPlainFileNames) {
    EXPECT_TRUE(valid_rule_name("printer"));
    EXPECT_TRUE(valid_rule_name("lab-2_stick.v1"));
    EXPECT_FALSE(valid_rule_name(""));
    EXPECT_FALSE(valid_rule_name(".hidden"));
    EXPECT_FALSE(valid_rule_name("../etc"));
    EXPECT_FALSE(valid_rule_name("a/b"));
    // One byte over the limit, made of a letter that is otherwise allowed, so only the length can
    // be the reason.
    EXPECT_FALSE(valid_rule_name(std::string(kMaxRuleNameBytes + 1, 'a')));
    AutoRule rule;
    std::string why;
    ASSERT_TRUE(parse_box("alias:实验室", rule.box, why));
    ASSERT_TRUE(parse_device("046d:c077", rule.device, why));
    // An alias with no character fit for a file name leaves just the word "alias" in the
    // suggestion, and the colon between the ids becomes a hyphen. The "*" box gives "any" in the
    // same way.
    EXPECT_EQ(suggested_rule_name(rule), "alias-046d-c077");
    ASSERT_TRUE(parse_box("*", rule.box, why));
    EXPECT_EQ(suggested_rule_name(rule), "any-046d-c077");
    EXPECT_TRUE(valid_rule_name(suggested_rule_name(rule)));
}

// Gives each test an empty directory of its own and removes it with everything in it afterwards.
class RuleFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/auto_rules_test.XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array
        // and holds the real path only after the call.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    void put(const std::string& file, const std::string& text) {
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before load_rules looks at it.
        std::ofstream(dir_ + "/" + file) << text;
    }
    std::string dir_;
};

// Of the nine entries two are good rules, five give an error each, and notes.txt and .d.conf are
// passed over without a word.
TEST_F(RuleFolderTest, ABadFileIsSkippedWithItsLineAndTheOthersKept) {
    put("a.conf", "BOX=*\nDEVICE=1-1\n");
    put("b.conf", "BOX=*\n# fine so far\nDEVICE=nope:nope\n");
    put("c.conf", "BOX=10.0.0.1\nDEVICE=046d:c077\nDRIVER=vhci\n");
    put("notes.txt", "anything");
    put(".d.conf", "BOX=*\nDEVICE=1-1\n");
    put("bad name.conf", "BOX=*\nDEVICE=1-1\n");
    put("huge.conf", std::string(kMaxRuleFileBytes + 1, '#'));
    // The link points at a good rule file, so it is the link itself that is refused and not what
    // it leads to.
    fs::create_symlink(dir_ + "/a.conf", dir_ + "/link.conf");
    fs::create_directory(dir_ + "/dir.conf");

    const RuleSet set = load_rules(dir_);
    ASSERT_EQ(set.rules.size(), 2u);
    EXPECT_EQ(set.rules[0].name, "a");
    EXPECT_EQ(set.rules[1].name, "c");
    EXPECT_EQ(set.rules[1].driver, RuleDriver::Vhci);
    std::string all;
    for (const RuleError& e : set.errors) all += error_text(e) + "\n";
    EXPECT_NE(all.find(dir_ + "/b.conf:3: DEVICE: vendor and product"), std::string::npos) << all;
    EXPECT_NE(all.find("bad name.conf: the name is not a rule name"), std::string::npos) << all;
    EXPECT_NE(all.find("huge.conf: is larger than"), std::string::npos) << all;
    EXPECT_NE(all.find("link.conf: cannot be read"), std::string::npos) << all;
    EXPECT_NE(all.find("dir.conf: is not a regular file"), std::string::npos) << all;
    // The exact count is what shows that the hidden file and the one without the .conf ending
    // raise no error.
    EXPECT_EQ(set.errors.size(), 5u) << all;
}

TEST_F(RuleFolderTest, AMissingFolderHoldsNoRulesAndNoError) {
    const RuleSet set = load_rules(dir_ + "/none");
    EXPECT_TRUE(set.rules.empty());
    EXPECT_TRUE(set.errors.empty());
}

TEST_F(RuleFolderTest, WrittenRulesAreReadAndRemoved) {
    AutoRule rule;
    std::string why;
    rule.name = "stick";
    ASSERT_TRUE(parse_box("mac:02:00:00:00:00:07", rule.box, why));
    ASSERT_TRUE(parse_device("0781:5567:4C53", rule.device, why));
    std::string error;
    // The sub folder does not exist yet, so write_rule has to create it too. The third argument
    // permits replacing: with false a second write fails because the rule exists, with true it
    // overwrites.
    ASSERT_EQ(write_rule(dir_ + "/sub", rule, false, error), 0) << error;
    EXPECT_EQ(write_rule(dir_ + "/sub", rule, false, error), -1);
    EXPECT_NE(error.find("exists"), std::string::npos);
    rule.driver = RuleDriver::Vhci;
    ASSERT_EQ(write_rule(dir_ + "/sub", rule, true, error), 0) << error;
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/sub/stick.conf").c_str(), &st), 0);
    // The mask drops the file type but keeps the special bits, so a stray set-user-id bit would
    // fail the check as well.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    RuleSet set = load_rules(dir_ + "/sub");
    ASSERT_EQ(set.rules.size(), 1u);
    EXPECT_EQ(set.rules[0], rule);
    EXPECT_TRUE(set.errors.empty());

    rule.name = "../escape";
    EXPECT_EQ(write_rule(dir_ + "/sub", rule, false, error), -1);
    // From inside the folder this path leads to the rule file that does exist, so only the check
    // of the name can refuse it. The later removal of "stick" shows that the file was left alone.
    EXPECT_EQ(remove_rule(dir_ + "/sub", "../sub/stick", error), -1);
    EXPECT_EQ(remove_rule(dir_ + "/sub", "other", error), -1);
    EXPECT_NE(error.find("no rule named other"), std::string::npos);
    ASSERT_EQ(remove_rule(dir_ + "/sub", "stick", error), 0) << error;
    EXPECT_TRUE(load_rules(dir_ + "/sub").rules.empty());
}

}  // namespace
