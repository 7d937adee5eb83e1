// The ending signals' handlers, one set for every front-end.
#include "frontend/program_signals.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "console/console.h"

namespace kelm {
namespace {

volatile std::sig_atomic_t gEndingSignal = 0;

extern "C" void onEndingSignal(int sig) {
    gEndingSignal = sig;
    requestInterrupt();
}

// The ending signals first, then those only the terminal gives back.
constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGWINCH};
constexpr int kEnding = 4;

// The parent of a process, from /proc; 0 when it cannot be known.
pid_t parentOf(pid_t pid) {
    if (pid == getpid()) return getppid();
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t end = stat.rfind(')');  // after the command's name, which may hold anything
    if (end == std::string::npos) return 0;
    char state = 0;
    long parent = 0;
    if (std::sscanf(stat.c_str() + end + 1, " %c %ld", &state, &parent) != 2) return 0;
    return static_cast<pid_t>(parent);
}

}  // namespace

int endingSignal() noexcept {
    return gEndingSignal;
}

void noteEndingSignal(int sig) noexcept {
    gEndingSignal = sig;
    requestInterrupt();
}

bool processGroupCanStop() {
    const pid_t group = getpgrp();
    const pid_t session = getsid(0);
    pid_t p = getpid();
    for (int depth = 0; depth < 64; ++depth) {
        const pid_t parent = parentOf(p);
        if (parent <= 0) return false;
        const pid_t parentGroup = getpgid(parent);
        if (parentGroup < 0) return false;
        if (parentGroup != group) return getsid(parent) == session;
        p = parent;
    }
    return false;
}

ProgramSignals::ProgramSignals(Stop stop) : saved_(stop == Stop::Terminal ? kCount : kEnding) {
    static_assert(sizeof kSignals / sizeof kSignals[0] == kCount);
    struct sigaction sa {};
    sa.sa_handler = onEndingSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a wait returns early and looks at the flag
    for (int i = 0; i < saved_; ++i) {
        sigaction(kSignals[i], nullptr, &before_[i]);
        if (i >= kEnding) continue;
        if (kSignals[i] == SIGHUP && before_[i].sa_handler == SIG_IGN) continue;
        sigaction(kSignals[i], &sa, nullptr);
    }
    if (stop == Stop::Terminal && before_[4].sa_handler == SIG_DFL && !processGroupCanStop()) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGTSTP, &ignore, nullptr);
    }
}

ProgramSignals::~ProgramSignals() {
    for (int i = 0; i < saved_; ++i) sigaction(kSignals[i], &before_[i], nullptr);
}

}  // namespace kelm
