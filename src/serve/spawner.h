// How the server starts a session process: from the session starter (a fork of the running
// `kelm __starter`), or as a program of its own (fork and exec of `kelm __session`) when the starter
// is not there or does not answer in time. Both set the child up the one way (child_setup.h).
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "serve/starter.h"

namespace kelm::serve {

class SessionSpawner {
  public:
    using Done = std::function<void(pid_t)>;
    virtual ~SessionSpawner() = default;
    // Starts a session process on the socket end `fd` (which stays the caller's, to be closed once
    // this returns) and calls `done` once with its pid, at once or later, or with −1 when it could
    // not start it after all. False when it cannot take the request now (`done` is not called).
    virtual bool spawn(int fd, const SessionRequest& request, Done done) = 0;
};

// `binary __session --pause-step-us N`, forked and executed by the server itself.
class ExecSpawner final : public SessionSpawner {
  public:
    explicit ExecSpawner(std::string binary) : binary_(std::move(binary)) {}
    bool spawn(int fd, const SessionRequest& request, Done done) override;

  private:
    std::string binary_;
};

// The sessions forked by the session starter. Nothing here waits for it: a request it has not
// answered within kStarterAnswerTimeout is given up (`done` with −1, for the caller to start the
// session otherwise), and while it is behind, or gone, it takes no requests. Its sessions outlive
// it (the server adopts them). The starter, not the server, is their parent while it lives: its
// Ended reports tell their ends, given to `ended` (pid, status as waitpid gives it).
class StarterSpawner final : public SessionSpawner {
  public:
    using Ended = std::function<void(pid_t pid, int status)>;
    StarterSpawner(boost::asio::io_context& ioc, Ended ended) : ioc_(ioc), ended_(std::move(ended)), timer_(ioc) {}
    // Starts `binary __starter`; false (logged) when it cannot.
    bool start(const std::string& binary, uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1));
    bool spawn(int fd, const SessionRequest& request, Done done) override;
    // The starter's pid, to be told apart among the server's children.
    pid_t pid() const { return starter_.pid(); }
    bool gone() const { return starter_.gone(); }
    // The sessions it started whose end it has not told (the server reaps those it adopted).
    const std::set<pid_t>& sessions() const { return sessions_; }
    // The server reaped one of them, adopted.
    void forget(pid_t pid) { sessions_.erase(pid); }
    // The starter has ended (its pid reaped) or cannot be spoken to: requests in flight are given
    // up; its sessions go on.
    void lost();
    // The server is stopping: reports are no longer read.
    void beginStop() { stopping_ = true; }
    // The server stops: the starter is killed and reaped.
    void stop();

  private:
    struct Pending {
        std::chrono::steady_clock::time_point deadline;
        Done done;
        bool givenUp = false;
    };
    void watch();
    void onReport(const StarterReport& r);
    void armTimer();
    void onTimer();
    bool behind() const;

    boost::asio::io_context& ioc_;
    Ended ended_;
    Starter starter_;
    std::optional<boost::asio::posix::stream_descriptor> watch_;
    boost::asio::steady_timer timer_;
    std::deque<Pending> pending_;  // in the order of the requests, as the starter answers them
    std::set<pid_t> sessions_;
    bool stopping_ = false;
    bool saidFull_ = false;  // the log told that the starter has all the requests it may hold
};

}  // namespace kelm::serve
