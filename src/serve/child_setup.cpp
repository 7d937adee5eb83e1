#include "serve/child_setup.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "serve/server.h"

namespace kelm::serve {

namespace {

// The signal a child with an adopter gets when its parent dies (no other part of a session uses it).
constexpr int kParentDeathSignal = SIGUSR2;
// The child's adopter, for its signal handler (a process of its own: the child's only state of it).
volatile pid_t childAdopter = -1;

void parentDied(int) {
    // The kernel has given the child to its new parent before the signal: the adopter keeps it,
    // anyone else (init, once the server is gone too) does not.
    if (::getppid() != childAdopter) ::kill(::getpid(), SIGKILL);
}

}  // namespace

bool setUpChild(const ChildSetup& s) {
    // The user first: a change of credentials clears the parent-death signal set below.
    if (s.uid != static_cast<uid_t>(-1)) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(s.gid, s.gid, s.gid) != 0 ||
            ::setresuid(s.uid, s.uid, s.uid) != 0 || ::setuid(0) == 0)
            return false;
    }
    if (s.adopter > 0) {
        childAdopter = s.adopter;
        struct sigaction on {};
        on.sa_handler = parentDied;
        on.sa_flags = SA_RESTART;
        sigemptyset(&on.sa_mask);
        ::sigaction(kParentDeathSignal, &on, nullptr);
        ::prctl(PR_SET_PDEATHSIG, kParentDeathSignal);
    } else {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    }
    const pid_t parent = ::getppid();
    if (s.parent > 0 && parent != s.parent && !(s.adopter > 0 && parent == s.adopter)) return false;
    if (s.memoryBytes > 0) {
        const rlimit r{static_cast<rlim_t>(s.memoryBytes), static_cast<rlim_t>(s.memoryBytes)};
        ::setrlimit(RLIMIT_AS, &r);
    }
    if (s.cpuSeconds > 0) {
        const rlimit r{static_cast<rlim_t>(s.cpuSeconds), static_cast<rlim_t>(s.cpuSeconds + 5)};
        ::setrlimit(RLIMIT_CPU, &r);
    }
    const rlimit core{0, 0};
    ::setrlimit(RLIMIT_CORE, &core);
    if (s.sessionFd >= 0) {
        if (s.sessionFd == kSessionFd) {
            if (::fcntl(kSessionFd, F_SETFD, 0) != 0) return false;
        } else if (::dup2(s.sessionFd, kSessionFd) < 0) {
            return false;
        }
    }
    if (s.nullStdio) {
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
        }
    }
    // Nothing of the parent's stays open: its listening socket, other sessions' sockets, its files.
    ::close_range(kSessionFd + 1, ~0U, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    return true;
}

}  // namespace kelm::serve
