// The hidden code entry of `kelm solve` and `kelm set-code` in a real terminal: whatever ends it, the
// terminal's settings are those it had before.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "pty_session.h"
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

// Everything the dialog writes to its terminal, as any terminal emulator gets it (its buffer, its
// scrollback, a mouse selection): the code typed at the dialog's hidden entry is not in it, in Latin
// or in Russian letters, while the entry goes on to let the task through.
TEST(HiddenEntryE2E, TheDialogsHiddenEntryWritesNoTypedCharacterToTheTerminal) {
    PtyOptions options;
    options.args = {"--pause-step-us", "0"};
    PtySession p(options);
    // How often `text` stands in the output so far, and a wait until it stands there `times` times.
    const auto count = [&](const std::string& text) {
        const std::string out = p.output();
        std::size_t n = 0;
        for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
    };
    const auto waitFor = [&](const std::string& text, std::size_t times) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (count(text) < times && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        return count(text) >= times;
    };
    ASSERT_TRUE(waitFor("ДЕМОНСТРАЦИОННУЮ", 1)) << p.output();
    p.type("n\r");
    ASSERT_TRUE(waitFor("ГОТОВЫ", 1));
    p.type("\r");
    ASSERT_TRUE(waitFor("Номер варианта", 1));
    p.type("213\r");
    ASSERT_TRUE(waitFor("Фамилия", 1));
    p.type("Ivanov\rT-1\r");
    for (int block = 0; block < 3; ++block) {
        for (int i = 0; i < (block == 0 ? 6 : 9); ++i) p.type("1\r");
        ASSERT_TRUE(waitFor("ЕСТЬ ОШИБКИ ВВОДА", static_cast<std::size_t>(block + 1))) << block;
        p.type("n\r");
    }
    ASSERT_TRUE(waitFor("НЕПРАВИЛЬНО ОПРЕДЕЛЕНЫ", 1));
    const std::size_t before = p.output().size();
    // The default code with a Russian tail, which the entry takes and the code refuses: the repeat
    // question follows.
    p.type("QjQЖЩЮ");
    p.type("\r");
    ASSERT_TRUE(waitFor("ПОВТОРИТЬ ПРОГРАММУ", 1)) << p.output().substr(before);
    const std::string after = p.output().substr(before);
    for (const char* typed : {"QjQ", "Qj", "ЖЩЮ", "Ж", "Щ", "Ю"})
        EXPECT_EQ(after.find(typed), std::string::npos) << typed;
    p.type("n\r");
    EXPECT_EQ(p.waitForExit(20s), 0);
}

}  // namespace
}  // namespace kelm::e2e
