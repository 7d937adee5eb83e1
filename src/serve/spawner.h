// How the server starts a session process: from the session starter (a fork of the running
// `kelm __zygote`), or as a program of its own (fork and exec of `kelm __session`) when the starter
// is not there. Both set the child up the one way (child_setup.h).
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "serve/zygote.h"

namespace kelm::serve {

class SessionSpawner {
  public:
    virtual ~SessionSpawner() = default;
    // Starts a session process on the socket end `fd` (which stays the caller's to close): its pid,
    // or −1 when it cannot.
    virtual pid_t spawn(int fd, const SessionRequest& request) = 0;
};

// `binary __session --pause-step-us N`, forked and executed by the server itself.
class ExecSpawner final : public SessionSpawner {
  public:
    explicit ExecSpawner(std::string binary) : binary_(std::move(binary)) {}
    pid_t spawn(int fd, const SessionRequest& request) override;

  private:
    std::string binary_;
};

// The sessions forked by the session starter. The starter, not the server, is their parent: its
// Ended reports tell their ends, given to `ended` (pid, status as waitpid gives it).
class StarterSpawner final : public SessionSpawner {
  public:
    using Ended = std::function<void(pid_t pid, int status)>;
    StarterSpawner(boost::asio::io_context& ioc, Ended ended) : ioc_(ioc), ended_(std::move(ended)) {}
    // Starts `binary __zygote`; false (logged) when it cannot.
    bool start(const std::string& binary);
    pid_t spawn(int fd, const SessionRequest& request) override;
    // The starter's pid, to be told apart among the server's children.
    pid_t pid() const { return zygote_.pid(); }
    bool gone() const { return zygote_.gone(); }
    // The starter has ended (its pid reaped) or stopped answering: its sessions end with it, and are
    // told as ended here.
    void lost();
    // The server is stopping: reports are no longer read.
    void beginStop() { stopping_ = true; }
    // The server stops: the starter is killed and reaped.
    void stop();

  private:
    void watch();
    void reports();

    boost::asio::io_context& ioc_;
    Ended ended_;
    Zygote zygote_;
    std::optional<boost::asio::posix::stream_descriptor> watch_;
    std::set<pid_t> sessions_;
    bool stopping_ = false;
};

}  // namespace kelm::serve
