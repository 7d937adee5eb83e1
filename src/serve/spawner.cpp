#include "serve/spawner.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <utility>
#include <vector>

#include "serve/child_setup.h"
#include "serve/log.h"
#include "serve/server.h"

namespace kelm::serve {

namespace net = boost::asio;
using error_code = boost::system::error_code;

pid_t ExecSpawner::spawn(int fd, const SessionRequest& request) {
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
    return pid < 0 ? -1 : pid;
}

bool StarterSpawner::start(const std::string& binary) {
    if (!zygote_.start(binary)) {
        logLine("cannot start the session starter; sessions start as programs of their own");
        return false;
    }
    error_code ec;
    watch_.emplace(ioc_);
    watch_->assign(::dup(zygote_.socket()), ec);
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
        while (const auto r = zygote_.readReport())
            if (r->kind == ZygoteReport::Ended) {
                sessions_.erase(r->pid);
                ended_(r->pid, r->status);
            }
        if (zygote_.gone()) {
            lost();
            return;
        }
        watch();
    });
}

void StarterSpawner::reports() {
    while (const auto r = zygote_.takeEnded()) {
        sessions_.erase(r->pid);
        ended_(r->pid, r->status);
    }
}

pid_t StarterSpawner::spawn(int fd, const SessionRequest& request) {
    if (zygote_.gone()) return -1;
    const pid_t pid = zygote_.spawn(fd, request);
    // Sessions that ended meanwhile are told after this one is counted.
    net::post(ioc_, [this] { reports(); });
    if (pid > 0) sessions_.insert(pid);
    if (zygote_.gone()) lost();
    return pid;
}

void StarterSpawner::lost() {
    zygote_.lost();
    if (watch_) {
        error_code ignored;
        watch_->close(ignored);
        watch_.reset();
    }
    // Its sessions end with it; they are told as ended here, since nobody reaps them for the server.
    const std::set<pid_t> orphans = std::exchange(sessions_, {});
    for (const pid_t pid : orphans) {
        ::kill(pid, SIGKILL);
        ended_(pid, SIGKILL);
    }
}

void StarterSpawner::stop() {
    stopping_ = true;
    if (zygote_.pid() > 0 && !zygote_.gone()) {
        ::kill(zygote_.pid(), SIGKILL);
        ::waitpid(zygote_.pid(), nullptr, 0);
    }
}

}  // namespace kelm::serve
