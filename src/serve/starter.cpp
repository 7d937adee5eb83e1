/*
 * Holds both ends of the talk between the server and the starter process. On the server's side
 * start() forks and executes the starter, request() sends a session's settings with its socket,
 * and readReport() takes the answers; a broken packet on either path closes the control socket,
 * after which gone() is true. On the other side starterCommand() loops over two descriptors, the
 * control socket and a signalfd for ended children, and forks one session for a valid request.
 */
#include "serve/starter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <set>

#include "base/cp866.h"
#include "base/exit_status.h"
#include "frontend/session/session_process.h"
#include "serve/child_setup.h"
#include "serve/http.h"
#include "serve/server.h"

namespace kelm::serve {

namespace {

// The socket keeps packet bounds, so a report goes whole or not at all; a closed peer gives false
// instead of SIGPIPE.
bool sendReport(int fd, const StarterReport& r) {
    return ::send(fd, &r, sizeof r, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof r);
}

// The session in the starter's forked child (the starter has a single thread, so that all of the
// program may run here).
[[noreturn]] void runSession(int fd, const SessionRequest& req, pid_t starter, pid_t server) {
    ChildSetup setup;
    setup.parent = starter;
    setup.adopter = server;  // a starter that dies leaves its sessions to the server
    setup.sessionFd = fd;
    setup.nullStdio = false;  // the starter's own are /dev/null already
    setup.memoryBytes = req.memoryBytes;
    setup.cpuSeconds = req.cpuSeconds;
    if (!setUpChild(setup)) ::_exit(127);
    // Ends as a program does (exit, not _exit), so that a sanitizer build checks the session for leaks.
    std::exit(runSessionProcess(kSessionFd, std::chrono::microseconds(req.pauseStepUs)));
}

}  // namespace

// ---- the server's side -----------------------------------------------------------------------------

Starter::~Starter() {
    if (control_ >= 0) ::close(control_);
}

bool Starter::start(const std::string& binary, uid_t uid, gid_t gid) {
    int sv[2];
    // Close-on-exec keeps sv[0] out of the executed starter, which could not see the server's end
    // close while it held a copy itself.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
    std::string self = binary, command(kStarterCommand);
    char* argv[] = {self.data(), command.data(), nullptr};
    ChildSetup setup;
    setup.parent = ::getpid();
    setup.sessionFd = sv[1];
    setup.uid = uid;
    setup.gid = gid;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(sv[0]);
        ::close(sv[1]);
        return false;
    }
    if (pid == 0) {
        if (!setUpChild(setup)) ::_exit(127);
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    ::close(sv[1]);
    control_ = sv[0];
    pid_ = pid;
    return true;
}

void Starter::lost() {
    if (control_ >= 0) ::close(control_);
    control_ = -1;
}

std::optional<StarterReport> Starter::readReport() {
    if (control_ < 0) return std::nullopt;
    StarterReport r;
    const ssize_t n = ::recv(control_, &r, sizeof r, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return std::nullopt;
    // A closed peer reads as 0 bytes, so it ends the link here just as a packet of the wrong size
    // or kind does.
    if (n != static_cast<ssize_t>(sizeof r) || (r.kind != StarterReport::Started && r.kind != StarterReport::Ended)) {
        lost();
        return std::nullopt;
    }
    return r;
}

bool Starter::request(int fd, const SessionRequest& request) {
    if (control_ < 0) return false;
    char control[CMSG_SPACE(sizeof(int))] = {};
    SessionRequest req = request;
    iovec iov{&req, sizeof req};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    // The kernel gives the receiver a descriptor of its own, so the caller may close `fd` once
    // this has returned.
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t sent;
    do {
        sent = ::sendmsg(control_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;  // a starter far behind
    if (sent != static_cast<ssize_t>(sizeof req)) {
        lost();
        return false;
    }
    return true;
}

// ---- the starter ------------------------------------------------------------------------------------

int starterCommand() {
    const int control = kSessionFd;
    const pid_t self = ::getpid();
    // Taken before any fork: in a session getppid() would give the starter, not the server that is
    // to adopt it.
    const pid_t server = ::getppid();
    ::fcntl(control, F_SETFD, FD_CLOEXEC);
    // Neither the starter nor the sessions it forks (which keep this) can be read or traced by another
    // process of the same user: one session cannot reach into another.
    if (::prctl(PR_SET_DUMPABLE, 0) != 0) return kExitInternal;
    // SIGCHLD must be blocked to be read from the signalfd, where poll() can wait for it together
    // with the requests.
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &child, nullptr);
    const int signals = ::signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) return kExitInternal;
    ::signal(SIGPIPE, SIG_IGN);
    // What every session needs, loaded here once so that the sessions share it.
    (void)cp866("А");
    std::set<pid_t> sessions;
    for (;;) {
        pollfd p[2] = {{control, POLLIN, 0}, {signals, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents & POLLIN) {
            signalfd_siginfo info;
            // Pending signals of one kind merge, so the records are thrown away and waitpid() is
            // asked until no ended child is left: three sessions ending together may leave a
            // single record.
            while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            }
            for (;;) {
                int status = 0;
                const pid_t pid = ::waitpid(-1, &status, WNOHANG);
                if (pid <= 0) break;
                // A reaped pid may be given to another process, so it must not stay in the set
                // that is killed at the end.
                sessions.erase(pid);
                sendReport(control, {StarterReport::Ended, pid, status});
            }
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            SessionRequest req;
            char space[CMSG_SPACE(sizeof(int))] = {};
            iovec iov{&req, sizeof req};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = space;
            msg.msg_controllen = sizeof space;
            const ssize_t n = ::recvmsg(control, &msg, MSG_CMSG_CLOEXEC);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the server is gone
            int fd = -1;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
                    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
            // A request that fails the checks or the fork is still answered, with −1, since the
            // server matches answers to requests by their order alone.
            pid_t pid = -1;
            if (fd >= 0 && n == static_cast<ssize_t>(sizeof req) && req.pauseStepUs >= 0) {
                pid = ::fork();
                if (pid == 0) runSession(fd, req, self, server);
                if (pid > 0) sessions.insert(pid);
            }
            // The session has its own copy; one left open here would keep the session's socket
            // from ending with it.
            if (fd >= 0) ::close(fd);
            // Children are reaped only at a later turn of the loop, so this comes before the Ended
            // of the same pid. The other way round the server would enter the pid after its end
            // and keep it.
            if (!sendReport(control, {StarterReport::Started, pid, 0})) break;
        }
    }
    for (const pid_t pid : sessions) ::kill(pid, SIGKILL);
    return 0;
}

}  // namespace kelm::serve
