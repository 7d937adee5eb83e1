// The session starter of `kelm serve`: one process, the kelm binary started once with the hidden
// starter subcommand (so that it never holds the instructor code either), that forks a session
// process for each WebSocket. Its sessions share the pages it loaded and relocated at its start (the
// program and its libraries), so that a session costs only the memory it writes itself, and a
// session starts with a fork instead of loading the program again.
//
// The server talks to it on a SOCK_SEQPACKET socket (its descriptor 3): a request is a
// SessionRequest with the session's socket end attached (SCM_RIGHTS), answered by a Started packet
// with the session's pid (or −1); an Ended packet tells each session's exit status, since the starter
// and not the server is the sessions' parent. The starter ends with its socket (and with the server,
// PR_SET_PDEATHSIG), and its sessions with it; a starter killed or stalled leaves its sessions running:
// the server, a child subreaper, adopts them (and they end with the server).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::serve {

constexpr std::string_view kStarterCommand = "__starter";

struct SessionRequest {
    std::int64_t pauseStepUs = 0;
    std::int64_t memoryBytes = 0;  // RLIMIT_AS of the session, 0: none
    std::int64_t cpuSeconds = 0;   // RLIMIT_CPU of the session, 0: none
};

struct StarterReport {
    enum Kind : std::int32_t { Started = 1, Ended = 2 } kind = Started;
    std::int32_t pid = -1;
    std::int32_t status = 0;  // Ended: as waitpid gives it
};

// The server's side.
class Starter {
  public:
    Starter() = default;
    ~Starter();
    Starter(const Starter&) = delete;
    Starter& operator=(const Starter&) = delete;

    // Starts `binary __starter` (as the user `uid`, group `gid` when they are set: the server is root
    // then); false when it cannot be started.
    bool start(const std::string& binary, uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1));
    // Asks for a session process on the socket end `fd` (which stays the caller's to close), without
    // waiting: its Started report comes later, in the order of the requests. False when the starter
    // is gone or cannot take the request now.
    bool request(int fd, const SessionRequest& request);
    // The control socket, for the server to wait on reports (read them with readReport()).
    int socket() const { return control_; }
    // One report from the socket without waiting; nothing when none is there, or when the starter is
    // gone (then gone() is true).
    std::optional<StarterReport> readReport();
    pid_t pid() const { return pid_; }
    bool gone() const { return control_ < 0; }
    // The starter has ended (its pid reaped): no more sessions from it.
    void lost();

  private:
    int control_ = -1;
    pid_t pid_ = -1;
};

// The starter process: `kelm __starter`, its control socket on descriptor 3. Runs until the socket
// ends; the exit status is 0 then, 70 when it cannot work at all.
int starterCommand();

}  // namespace kelm::serve
