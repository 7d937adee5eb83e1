// The ending signals' handlers in a child process of their own: what they do while installed, a
// SIGHUP ignored from the start (nohup) kept ignored, the terminal's Ctrl+Z where the program cannot
// stop, and every disposition given back afterwards.
#include "frontend/program_signals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "console/console.h"

namespace kelm {
namespace {

using Stop = ProgramSignals::Stop;

void (*handlerOf(int sig))(int) {
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    return now.sa_handler;
}

// Runs `body` in a forked child; its exit status: 0 when every check held, else the number of the
// first check that failed.
template <class Body>
int inChild(Body body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(ProgramSignals, EndingSignalsInterruptAndAHangUpIgnoredAtTheStartStaysIgnored) {
    const struct {
        Stop stop;
        bool hangUpIgnored;  // started under nohup
    } cases[] = {
        {Stop::Untouched, false},
        {Stop::Untouched, true},
        {Stop::Terminal, false},
        {Stop::Terminal, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stop == Stop::Terminal ? "terminal" : "window") +
                     (c.hangUpIgnored ? ", nohup" : ""));
        const int failed = inChild([&] {
            for (const int sig : {SIGINT, SIGQUIT, SIGTERM}) signal(sig, SIG_DFL);
            signal(SIGHUP, c.hangUpIgnored ? SIG_IGN : SIG_DFL);
            {
                ProgramSignals signals(c.stop);
                if ((handlerOf(SIGHUP) == SIG_IGN) != c.hangUpIgnored) return 1;
                for (const int sig : {SIGINT, SIGQUIT, SIGTERM}) {
                    clearInterrupt();
                    if (raise(sig) != 0 || !interruptRequested() || endingSignal() != sig) return 2;
                }
                clearInterrupt();
                raise(SIGHUP);  // ends the child where it is not ignored and not handled
                if (interruptRequested() == c.hangUpIgnored) return 3;
                if (!c.hangUpIgnored && endingSignal() != SIGHUP) return 4;
            }
            for (const int sig : {SIGINT, SIGQUIT, SIGTERM})
                if (handlerOf(sig) != SIG_DFL) return 5;
            if (handlerOf(SIGHUP) != (c.hangUpIgnored ? SIG_IGN : SIG_DFL)) return 6;
            return 0;
        });
        EXPECT_EQ(failed, 0);
    }
}

// A session leader's group is orphaned: the kernel would not stop it, so the terminal's Ctrl+Z does
// nothing there; the window leaves SIGTSTP alone. Both give the disposition back.
TEST(ProgramSignals, CtrlZIsIgnoredOnlyByTheTerminalWhereTheProgramCannotStop) {
    for (const Stop stop : {Stop::Untouched, Stop::Terminal}) {
        const int failed = inChild([&] {
            if (setsid() < 0) return 1;
            signal(SIGTSTP, SIG_DFL);
            if (processGroupCanStop()) return 2;
            {
                ProgramSignals signals(stop);
                if ((handlerOf(SIGTSTP) == SIG_IGN) != (stop == Stop::Terminal)) return 3;
            }
            return handlerOf(SIGTSTP) == SIG_DFL ? 0 : 4;
        });
        EXPECT_EQ(failed, 0) << (stop == Stop::Terminal ? "terminal" : "window");
    }
}

// A key of the front-end's own that ends the program counts as its signal.
TEST(ProgramSignals, AnEndingKeyIsNotedAsItsSignal) {
    const int failed = inChild([] {
        clearInterrupt();
        noteEndingSignal(SIGQUIT);
        return interruptRequested() && endingSignal() == SIGQUIT ? 0 : 1;
    });
    EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace kelm
