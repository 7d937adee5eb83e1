// The hidden code entry of `kelm solve` and `kelm set-code` in a real terminal: whatever ends it, the
// terminal's settings are those it had before.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tmux_session.h"

namespace kelm::e2e {
namespace {

TEST(HiddenEntryE2E, EverySignalGivesTheTerminalBack) {
    const struct {
        std::vector<std::string> args;
        const char* prompt;
        const char* how;  // a key, or the signal sent from outside
        int status;
    } cases[] = {
        {{"solve", "213"}, "Instructor code:", "C-c", 130},
        {{"solve", "213"}, "Instructor code:", "C-\\", 131},
        {{"solve", "213"}, "Instructor code:", "TERM", 143},
        {{"solve", "213"}, "Instructor code:", "HUP", 129},
        {{"set-code"}, "New instructor code:", "C-\\", 131},
        {{"set-code"}, "New instructor code:", "HUP", 129},
    };
    for (const auto& c : cases) {
        TmuxSession t(SessionOptions().arguments(c.args));
        ASSERT_TRUE(t.waitFor(c.prompt)) << t.dump();
        t.sendKeys("Qj");
        if (std::string_view(c.how).starts_with("C-"))
            t.sendKey(c.how);
        else
            t.signalProgram(std::string_view(c.how) == "TERM" ? SIGTERM : SIGHUP);
        EXPECT_EQ(t.waitForExit(10s), c.status) << c.args[0] << " " << c.how << "\n" << t.dump();
        EXPECT_EQ(t.sttyAfterExit(), t.sttyBefore()) << c.args[0] << " " << c.how;
    }
}

// Ctrl+Z where the program cannot be stopped (here, as in a window started with the program, its
// process group has no shell to stop to) leaves the entry hidden, and the entry goes on.
TEST(HiddenEntryE2E, CtrlZKeepsTheEntryHiddenAndGoesOn) {
    TmuxSession t(SessionOptions().arguments({"solve", "213"}));
    ASSERT_TRUE(t.waitFor("Instructor code:")) << t.dump();
    t.sendKeys("Qj");
    t.sendKey("C-z");  // the terminal drops the line typed so far, as with every signal key
    t.sendKeys("QjQ");
    t.sendEnter();
    EXPECT_EQ(t.waitForExit(20s), 0) << t.dump();
    EXPECT_FALSE(t.waitFor("QjQ", 0ms)) << t.dump();
    EXPECT_EQ(t.sttyAfterExit(), t.sttyBefore());
}

}  // namespace
}  // namespace kelm::e2e
