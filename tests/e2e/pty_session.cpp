/*
 * Starts a program on the slave end of a new pseudo-terminal and plays the terminal at the master
 * end. The constructor prepares the terminal and a temporary folder and forks; a reader thread
 * then gathers the program's bytes in output_ and notes in arrivals_ when they came, both under
 * mutex_. output() and waitForOutput() look only at that buffer, while type() writes to the master
 * from the caller's thread. waitForExit() reaps the child and keeps its status, which the
 * destructor checks before it kills anything.
 */
#include "pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#ifndef KELM_BINARY
#error "KELM_BINARY must name the built program"
#endif

namespace kelm::e2e {
namespace {

// stderr is folded in, so a failing stty leaves its message in the result; the string is empty
// when popen fails.
std::string sttyOf(const std::string& device) {
    std::string out;
    FILE* p = popen(("stty -a -F " + device + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[1024];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace

PtySession::PtySession(PtyOptions options) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(options.rows);
    ws.ws_col = static_cast<unsigned short>(options.cols);
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
    // Without close-on-exec the program would hold its own copy of the master, and closing ours
    // would not hang up the terminal. The dup2 copies made in the child do not carry the flag.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    slaveName_ = ptsname(master_);
    // The program's own folder: what it saves (the print keys) goes there and goes away with it.
    char tmpl[] = "/tmp/kelm-pty-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    sttyBefore_ = sttyOf(slaveName_);
    const std::string binary = options.binary.empty() ? KELM_BINARY : options.binary;
    std::vector<std::string> argv{binary};
    // sh takes the first word after the script as $0, so the binary is "$0" and the options'
    // arguments are "$@". A trapped signal goes back to its default in the command the shell runs,
    // where an ignored one would stay ignored.
    if (options.underShell) argv = {"/bin/sh", "-c", "trap : HUP; \"$0\" \"$@\"; exit $?", binary};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    start_ = std::chrono::steady_clock::now();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        // Only a session leader without a controlling terminal can take one, so setsid must come
        // before TIOCSCTTY.
        setsid();
        ioctl(slave_, TIOCSCTTY, 0);
        dup2(slave_, STDIN_FILENO);
        dup2(slave_, STDOUT_FILENO);
        dup2(slave_, STDERR_FILENO);
        signal(SIGHUP, options.ignoreHangUp ? SIG_IGN : SIG_DFL);
        for (const int s : {SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGPIPE}) signal(s, SIG_DFL);
        // The signal mask, like ignored signals, survives execv, so a signal blocked in the test
        // would stay blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (const char* v :
             {"LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "TMUX", "STY", "KITTY_WINDOW_ID"})
            unsetenv(v);
        setenv("TERM", options.term.c_str(), 1);
        setenv("KELM_CONFIG", "/nonexistent/kelm-e2e/override-code", 1);
        setenv("KELM_SERVER", "", 1);  // the program on the machine, whatever server it names
        setenv("KELM_PRINT_DIR", dir_.c_str(), 1);
        setenv("KELM_JOURNAL", options.journal.c_str(), 1);
        if (chdir(dir_.c_str()) != 0) _exit(126);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    reader_ = std::thread([this] {
        char buf[8192];
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            // The 10 ms limit lets the loop see stop_ soon even when the program is silent;
            // hangUp() waits for that.
            if (poll(&p, 1, 10) <= 0) continue;
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) {
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (n < 0 && errno == EIO) {  // no slave open but ours: nothing to read now
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                break;
            }
            std::lock_guard lock(mutex_);
            output_.append(buf, static_cast<size_t>(n));
            // Stores the total length after this read: reads of 8 and 4 bytes give 8 and 12.
            arrivals_.emplace_back(output_.size(), std::chrono::steady_clock::now());
        }
    });
}

PtySession::~PtySession() {
    // Once the child is reaped its pid may belong to another process, so a known status rules out
    // the kill.
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitForExit(std::chrono::seconds(5));
    }
    hangUp();
    close(slave_);
    std::filesystem::remove_all(dir_);
}

void PtySession::type(std::string_view bytes) {
    // Written as the program takes the bytes: a program that ended, or takes nothing for long, ends
    // the typing instead of holding the test in a write.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!bytes.empty()) {
        pollfd p{master_, POLLOUT, 0};
        if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLOUT)) {
            if (waitForExit(std::chrono::milliseconds(0))) throw std::runtime_error("the program has ended");
            if (std::chrono::steady_clock::now() > end) throw std::runtime_error("the program takes no keys");
            continue;
        }
        const ssize_t n = write(master_, bytes.data(), bytes.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) throw std::runtime_error("write to the terminal");
        // A write may take only part of the bytes; the rest goes in the next round.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

std::string PtySession::output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

std::optional<std::chrono::milliseconds> PtySession::waitForOutput(std::string_view text,
                                                                   std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            const size_t at = output_.find(text);
            if (at != std::string::npos) {
                // The text counts as arrived with the read that brought its last byte: 4 bytes
                // found at offset 6 need 10, so with sizes 8 and 12 the second time is used.
                for (const auto& [size, when] : arrivals_)
                    if (size >= at + text.size())
                        return std::chrono::duration_cast<std::chrono::milliseconds>(when - start_);
            }
        }
        if (std::chrono::steady_clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::optional<int> PtySession::waitForExit(std::chrono::milliseconds timeout) {
    // A reaped child cannot be waited for again, so later calls answer from the stored status.
    if (status_) return status_;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // An exit with 3 gives 3; SIGKILL, signal 9, gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string PtySession::stty() const {
    return sttyOf(slaveName_);
}

void PtySession::resize(int cols, int rows) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    if (master_ >= 0) ioctl(master_, TIOCSWINSZ, &ws);
}

void PtySession::hangUp() {
    if (master_ < 0) return;
    // The reader must be joined before the close, or it could poll a descriptor number already
    // reused. With master_ at -1 a second call, such as the destructor's, does nothing.
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    close(master_);
    master_ = -1;
}

}  // namespace kelm::e2e
