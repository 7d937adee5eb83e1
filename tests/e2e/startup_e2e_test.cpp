// The real kelm as the session leader of a pseudo-terminal that the test plays: the first screen
// whatever the terminal answers, the terminal's answer never taken as typed keys, Ctrl+Z where the
// program cannot stop, and a terminal that goes away.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "pty_session.h"

namespace kelm::e2e {
namespace {

using namespace std::chrono_literals;

const char* const kDemoQuestion = "ВЫПОЛНИТЬ ДЕМОНСТРАЦИОННУЮ ПРОГРАММУ y/n";
const char* const kReadiness = "ГОТОВЫ ЛИ ВЫ К ВВОДУ ДАННЫХ";
const char* const kVariant = "Номер варианта";
const char* const kSixelAnswer = "\x1b[?62;4;22c";

// The program without pauses, on an 80×25 xterm-256color terminal.
PtyOptions withoutPauses(bool ignoreHangUp = false) {
    PtyOptions o;
    o.args = {"--pause-step-us", "0"};
    o.ignoreHangUp = ignoreHangUp;
    return o;
}

// The title screen must be on the terminal within 50 ms of the start; a terminal that never answers
// the question about its graphics must not hold it up (the wait for the answer was 300 ms). The bound
// here leaves room for a busy machine and the sanitizer build.
TEST(StartUpE2E, TheTitleScreenDoesNotWaitForTheTerminalsAnswer) {
    PtySession t(withoutPauses());
    const auto shown = t.waitForOutput(kDemoQuestion, 10s);
    ASSERT_TRUE(shown) << t.output();
    EXPECT_LT(shown->count(), 250) << "ms until the title screen";
    EXPECT_NE(t.output().find("\x1b[c"), std::string::npos) << "the terminal is asked";
}

// Keys typed before the terminal's answer are answers; the answer itself, early or late, is no key.
TEST(StartUpE2E, TheTerminalsAnswerIsNoKey) {
    const struct {
        const char* before;  // typed at once, before the program has shown anything
        const char* after;   // typed once the title screen is there
        const char* expected;
    } cases[] = {
        {"n\r", kSixelAnswer, kReadiness},
        {"n\r", "\x1b[?1;2c\r", kVariant},
        {"", "\x1b[?62;4cn\r", kReadiness},
        {"n", "\x1b[?62;4c\r\r", kVariant},
    };
    for (const auto& c : cases) {
        PtySession t(withoutPauses());
        t.type(c.before);
        ASSERT_TRUE(t.waitForOutput(kDemoQuestion, 10s)) << t.output();
        t.type(c.after);
        EXPECT_TRUE(t.waitForOutput(c.expected, 10s)) << testing::PrintToString(std::string(c.after));
        t.type("\x03");
        EXPECT_EQ(t.waitForExit(10s), 130);
    }
}

// As the session leader the program cannot be stopped: Ctrl+Z does nothing, and with Ctrl+S and
// Ctrl+C around it the terminal is still given back as it was, the normal screen on.
TEST(StartUpE2E, CtrlZWhereTheProgramCannotStop) {
    const struct {
        const char* keys;
        bool atOnce;  // typed as soon as the program has taken the terminal, before its first screen
    } cases[] = {
        {"\x1a\x13\x1a\x03", false},
        {"\x1a\x1a\x1a\x1a\x03", false},
        {"\x03\x1a", true},
        {"\x1a\x13\x1a\x03", true},
    };
    for (const auto& c : cases) {
        PtySession t(withoutPauses());
        ASSERT_TRUE(t.waitForOutput(c.atOnce ? "\x1b[?1049h" : kDemoQuestion, 10s));
        t.type(c.keys);
        EXPECT_EQ(t.waitForExit(10s), 130) << testing::PrintToString(std::string(c.keys));
        EXPECT_EQ(t.stty(), t.sttyBefore()) << testing::PrintToString(std::string(c.keys));
        const std::string out = t.output();
        EXPECT_LT(out.rfind("\x1b[?1049h"), out.rfind("\x1b[?1049l")) << "the alternate screen is left";
    }
}

// Ctrl+Z alone does nothing where the program cannot stop: the screen stays (no leaving and entering
// the alternate screen, no redraw), and the dialog goes on.
TEST(StartUpE2E, CtrlZLeavesTheScreenAlone) {
    PtySession t(withoutPauses());
    ASSERT_TRUE(t.waitForOutput(kDemoQuestion, 10s));
    const size_t shown = t.output().size();
    t.type("\x1a");
    std::this_thread::sleep_for(300ms);
    t.type("n\r");
    ASSERT_TRUE(t.waitForOutput(kReadiness, 10s));
    const std::string out = t.output();
    EXPECT_EQ(out.find("\x1b[?1049l", shown), std::string::npos) << testing::PrintToString(out.substr(shown));
    t.type("\x03");
    EXPECT_EQ(t.waitForExit(10s), 130);
    EXPECT_EQ(t.stty(), t.sttyBefore());
}

// A terminal that goes away ends the program with the status of a hang-up, also when the signal does
// not come: SIGHUP ignored from the start, or a shell leading the session that keeps it.
TEST(StartUpE2E, AClosedTerminalEndsWithTheHangUpStatus) {
    for (const bool ignoreHangUp : {false, true}) {
        for (const bool underShell : {false, true}) {
            PtyOptions o = withoutPauses(ignoreHangUp);
            o.underShell = underShell;
            PtySession t(o);
            ASSERT_TRUE(t.waitForOutput(kDemoQuestion, 10s));
            t.hangUp();
            EXPECT_EQ(t.waitForExit(10s), 129) << ignoreHangUp << underShell;
        }
    }
}

}  // namespace
}  // namespace kelm::e2e
