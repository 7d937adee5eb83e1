// How the real kelm holds the terminal against the keys and signals a user or the system sends:
// Ctrl+S, an inherited ignored SIGHUP, keys typed before the program asked the terminal anything.
// Each time the terminal's settings afterwards are those before.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tmux_session.h"

namespace kelm::e2e {
namespace {

const char* const kDemoQuestion = "ВЫПОЛНИТЬ ДЕМОНСТРАЦИОННУЮ ПРОГРАММУ y/n ? ";
const char* const kReadiness = "ГОТОВЫ ЛИ ВЫ К ВВОДУ ДАННЫХ y/n ? ";

// Ctrl+S must not stop the output: the program goes on and still ends on a signal from outside.
TEST(TerminalE2E, CtrlSNeitherStopsTheOutputNorTheSignals) {
    TmuxSession t;
    ASSERT_TRUE(t.waitFor(kDemoQuestion, 10s, 24)) << t.dump();
    t.sendKey("C-s");
    t.answer("n");
    EXPECT_TRUE(t.waitFor(kReadiness, 10s, 10)) << t.dump();
    t.signalProgram(SIGTERM);
    EXPECT_EQ(t.waitForExit(10s), 143) << t.dump();
    EXPECT_EQ(t.sttyAfterExit(), t.sttyBefore());
}

// Started with SIGHUP ignored (nohup), the program leaves it ignored.
TEST(TerminalE2E, AnIgnoredHangUpStaysIgnored) {
    TmuxSession t(SessionOptions().first("trap '' HUP"));
    ASSERT_TRUE(t.waitFor(kDemoQuestion, 10s, 24)) << t.dump();
    t.signalProgram(SIGHUP);
    t.answer("n");
    EXPECT_TRUE(t.waitFor(kReadiness, 10s, 10)) << t.dump();
    EXPECT_FALSE(t.waitForExit(0ms));
    t.sendKey("C-c");
    EXPECT_EQ(t.waitForExit(10s), 130) << t.dump();
    EXPECT_EQ(t.sttyAfterExit(), t.sttyBefore());
}

// Keys typed before the program starts are its first answers, however the chart will be drawn; the
// terminal's answer to the program's question about its graphics comes after them and is no key.
TEST(TerminalE2E, KeysTypedBeforeTheStartAreAnswers) {
    for (const char* graphics : {"auto", "symbols"}) {
        TmuxSession t(
            SessionOptions().first("sleep 1").arguments({"--pause-step-us", "0", "--graphics", graphics}));
        t.answer("n");
        ASSERT_TRUE(t.waitFor(kReadiness, 10s, 10)) << graphics << "\n" << t.dump();
        t.answer("");
        EXPECT_TRUE(t.waitFor("Номер варианта? ", 10s, 2)) << graphics << "\n" << t.dump();
    }
}

}  // namespace
}  // namespace kelm::e2e
