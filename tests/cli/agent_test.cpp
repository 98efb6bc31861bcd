// The command line's own authentication agent, with stand-ins for pkttyagent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/cli_agent.h"

namespace {

namespace fs = std::filesystem;

class AgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/talv-agent.XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A stand-in that writes its arguments beside itself, then runs `body`.
    std::string program(const std::string& body) {
        // The arguments go to a temporary name first and are then moved into place, so a reader
        // never sees half a file. This happens before the body runs, so the file is there by the
        // time the body closes the notify descriptor.
        const std::string path = dir_ + "/agent";
        std::ofstream(path) << "#!/bin/sh\necho \"$@\" >\"" << args_path() << ".tmp\"\nmv \""
                            << args_path() << ".tmp\" \"" << args_path() << "\"\n"
                            << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    std::string args_path() const { return dir_ + "/args"; }
    std::string args() const {
        std::ifstream in(args_path());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir_;
};

TEST_F(AgentTest, RegisteredAgentServesThisProcessUntilStopped) {
    // pkttyagent closes the notify descriptor once it has registered.
    const auto agent = program("eval \"exec $2>&-\"\nexec sleep 30");
    CliAgent a;
    // The descriptor number is the script's second argument, after --notify-fd. The body needs
    // eval because the shell accepts only literal digits before a redirection: for 7 it runs "exec
    // 7>&-".
    ASSERT_TRUE(a.start(agent, 5000));
    EXPECT_TRUE(a.running());
    std::istringstream words(args());
    std::string notify, fd, fallback, process, pid;
    words >> notify >> fd >> fallback >> process >> pid;
    EXPECT_EQ(notify, "--notify-fd");
    EXPECT_FALSE(fd.empty());
    EXPECT_EQ(fallback, "--fallback");
    EXPECT_EQ(process, "--process");
    EXPECT_EQ(pid, std::to_string(getpid()));
    const auto started = std::chrono::steady_clock::now();
    a.stop();
    EXPECT_FALSE(a.running());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(AgentTest, AgentThatCannotRegisterIsNotUsed) {
    struct Case {
        const char* says;
        std::string body;
        int wait_ms;
    };
    // An agent that exits closes the notify descriptor as well, so start() must tell that end
    // apart from a registration. The second one holds the descriptor open far longer than the 300
    // ms allowed.
    const Case cases[] = {
        {"ends at once (no session, no bus)", "exit 1", 5000},
        {"never says it has registered", "exec sleep 30", 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        CliAgent a;
        EXPECT_FALSE(a.start(program(c.body), c.wait_ms));
        EXPECT_FALSE(a.running());
    }
    // Here the program itself does not exist, so there is nothing to wait for.
    CliAgent missing;
    EXPECT_FALSE(missing.start(dir_ + "/no-such-agent", 1000));
    EXPECT_FALSE(missing.running());
}

TEST(AgentWanted, OnlyForAPersonAtATerminal) {
    // This must hold with or without a terminal, so it needs no condition, unlike the check below.
    EXPECT_FALSE(cli_agent_wanted(true));
    // The tests run without a terminal on standard input.
    if (!isatty(STDIN_FILENO)) {
        EXPECT_FALSE(cli_agent_wanted(false));
    }
}

}  // namespace
