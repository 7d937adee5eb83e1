/*
 * Starts session processes in two ways, by fork and exec from the server or by asking the starter
 * over its socket. The starter's answers carry no request number, so pending_ is a queue whose
 * front belongs to the next Started report. One timer watches the oldest request not given up; a
 * late request stays queued, without its callback, until its answer comes. Callbacks get −1 when
 * the starter is late or lost, and new requests are refused while it is behind.
 */
#include "serve/spawner.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <utility>
#include <vector>

#include "serve/child_setup.h"
#include "serve/http.h"
#include "serve/log.h"
#include "serve/server.h"

namespace kelm::serve {

namespace net = boost::asio;
using error_code = boost::system::error_code;

bool ExecSpawner::spawn(int fd, const SessionRequest& request, Done done) {
    // What needs memory is built before the fork, as the child may not allocate between fork and
    // exec.
    const std::string pause = std::to_string(request.pauseStepUs);
    std::vector<std::string> args = {binary_, std::string(kSessionCommand), "--pause-step-us", pause};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ChildSetup setup;
    setup.parent = ::getpid();
    setup.sessionFd = fd;
    setup.memoryBytes = request.memoryBytes;
    setup.cpuSeconds = request.cpuSeconds;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        if (!setUpChild(setup)) ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0) return false;
    done(pid);
    return true;
}

bool StarterSpawner::start(const std::string& binary, uid_t uid, gid_t gid) {
    if (!starter_.start(binary, uid, gid)) {
        logLine("cannot start the session starter; sessions start as programs of their own");
        return false;
    }
    error_code ec;
    watch_.emplace(ioc_);
    // The stream descriptor closes what it holds, so it gets a duplicate and the Starter keeps its
    // own.
    watch_->assign(::dup(starter_.socket()), ec);
    if (ec) {
        lost();
        return false;
    }
    watch();
    return true;
}

void StarterSpawner::watch() {
    if (!watch_) return;
    watch_->async_wait(net::posix::stream_descriptor::wait_read, [this](error_code ec) {
        if (ec || stopping_) return;
        while (const auto r = starter_.readReport()) onReport(*r);
        if (starter_.gone()) {
            lost();
            return;
        }
        // A wait reports once, so it is set again after the waiting reports have been read.
        watch();
    });
}

void StarterSpawner::onReport(const StarterReport& r) {
    if (r.kind == StarterReport::Ended) {
        sessions_.erase(r.pid);
        ended_(r.pid, r.status);
        return;
    }
    if (pending_.empty()) return;  // an answer to nothing asked
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    // The log line may come again only once the queue has fallen below half, so that a queue
    // wavering at the limit does not repeat it.
    if (pending_.size() < kStarterMaxPending / 2) saidFull_ = false;
    if (r.pid > 0) sessions_.insert(r.pid);
    if (p.givenUp) {
        // Its session was started otherwise: this one has no page, and goes at once.
        if (r.pid > 0) {
            logLine("the session starter answered late; its session " + std::to_string(r.pid) + " is ended");
            ::kill(r.pid, SIGKILL);
        }
    } else {
        p.done(r.pid);
    }
    armTimer();
}

bool StarterSpawner::behind() const {
    // One late request without an answer is enough to refuse new ones, which would wait behind it.
    for (const Pending& p : pending_)
        if (p.givenUp) return true;
    return pending_.size() >= kStarterMaxPending;
}

bool StarterSpawner::spawn(int fd, const SessionRequest& request, Done done) {
    if (starter_.gone() || stopping_) return false;
    if (pending_.size() >= kStarterMaxPending && !std::exchange(saidFull_, true))
        logLine("the session starter has " + std::to_string(kStarterMaxPending) +
                " requests in hand; sessions start as programs of their own until it catches up");
    if (behind()) return false;
    if (!starter_.request(fd, request)) {
        // Posted, so that the callbacks of other requests do not run inside this call and the
        // caller has its false first.
        if (starter_.gone()) net::post(ioc_, [this] { lost(); });
        return false;
    }
    pending_.push_back({std::chrono::steady_clock::now() + kStarterAnswerTimeout, std::move(done)});
    if (pending_.size() == 1) armTimer();
    return true;
}

void StarterSpawner::armTimer() {
    for (const Pending& p : pending_) {
        if (p.givenUp) continue;
        // Deadlines do not fall along the queue, since each adds the same timeout, so the first
        // entry not given up is the earliest. Setting the time cancels a wait still pending, whose
        // handler then gets an error and does nothing.
        timer_.expires_at(p.deadline);
        timer_.async_wait([this](error_code ec) {
            if (!ec) onTimer();
        });
        return;
    }
    timer_.cancel();
}

void StarterSpawner::onTimer() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<Done> late;
    for (Pending& p : pending_) {
        if (p.givenUp || p.deadline > now) continue;
        p.givenUp = true;
        late.push_back(std::move(p.done));
    }
    if (!late.empty())
        logLine("the session starter has not answered for " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kStarterAnswerTimeout).count()) +
                " ms; sessions start as programs of their own until it answers");
    armTimer();
    // Called last, when pending_ is no longer being walked: a callback that calls spawn() changes
    // the queue.
    for (Done& d : late) d(-1);
}

void StarterSpawner::lost() {
    starter_.lost();
    if (watch_) {
        error_code ignored;
        watch_->close(ignored);
        watch_.reset();
    }
    timer_.cancel();
    // Requests in flight are started otherwise; its sessions go on, the server's now.
    std::vector<Done> waiting;
    // Those given up have had their −1 already.
    for (Pending& p : pending_)
        if (!p.givenUp) waiting.push_back(std::move(p.done));
    pending_.clear();
    for (Done& d : waiting) d(-1);
}

void StarterSpawner::stop() {
    stopping_ = true;
    if (starter_.pid() > 0 && !starter_.gone()) {
        ::kill(starter_.pid(), SIGKILL);
        ::waitpid(starter_.pid(), nullptr, 0);
    }
}

}  // namespace kelm::serve
