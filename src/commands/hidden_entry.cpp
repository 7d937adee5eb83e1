// The hidden entry: echo off on the terminal for one line, restored whatever ends it.
#include "commands/hidden_entry.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace kelm {
namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

termios gShown{};   // the settings before the entry
termios gHidden{};  // the same with echo off

extern "C" void restoreAndRaise(int sig) {
    tcsetattr(STDIN_FILENO, TCSANOW, &gShown);
    signal(sig, SIG_DFL);
    raise(sig);  // delivered when the handler returns: the program ends as the signal says
}

extern "C" void restoreAndStop(int) {
    const int savedErrno = errno;
    tcsetattr(STDIN_FILENO, TCSANOW, &gShown);
    struct sigaction dfl {
    }, mine{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGTSTP, &dfl, &mine);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    raise(SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &tstp, nullptr);  // stops here until the continue
    sigprocmask(SIG_BLOCK, &tstp, nullptr);
    sigaction(SIGTSTP, &mine, nullptr);
    tcsetattr(STDIN_FILENO, TCSANOW, &gHidden);
    errno = savedErrno;
}

// The handlers while the entry is hidden; a signal that the program was started with ignored stays
// ignored.
class HiddenSignals {
  public:
    HiddenSignals() {
        struct sigaction sa {};
        sigemptyset(&sa.sa_mask);
        for (const int s : kEndingSignals) sigaddset(&sa.sa_mask, s);
        sigaddset(&sa.sa_mask, SIGTSTP);
        sa.sa_flags = SA_RESTART;
        for (int i = 0; i < kCount; ++i) {
            sa.sa_handler = i < kCount - 1 ? restoreAndRaise : restoreAndStop;
            sigaction(signalAt(i), nullptr, &before_[i]);
            if (before_[i].sa_handler != SIG_IGN) sigaction(signalAt(i), &sa, nullptr);
        }
    }
    ~HiddenSignals() {
        for (int i = 0; i < kCount; ++i) sigaction(signalAt(i), &before_[i], nullptr);
    }
    HiddenSignals(const HiddenSignals&) = delete;
    HiddenSignals& operator=(const HiddenSignals&) = delete;

  private:
    static constexpr int kCount = 5;
    static int signalAt(int i) { return i < kCount - 1 ? kEndingSignals[i] : SIGTSTP; }
    struct sigaction before_[kCount];
};

}  // namespace

std::optional<std::string> readHiddenLine(const char* prompt) {
    std::string line;
    bool got = false;
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &gShown) == 0) {
        gHidden = gShown;
        gHidden.c_lflag &= static_cast<tcflag_t>(~ECHO);
        {
            // The signals come only while the settings of both states are known.
            const HiddenSignals signals;
            // Hidden before the prompt shows, so that nothing typed after it is lost or shown.
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &gHidden);
            std::fputs(prompt, stderr);
            std::fflush(stderr);
            got = static_cast<bool>(std::getline(std::cin, line));
            tcsetattr(STDIN_FILENO, TCSANOW, &gShown);
        }
        std::fputs("\n", stderr);
    } else {
        got = static_cast<bool>(std::getline(std::cin, line));
    }
    if (!got) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace kelm
