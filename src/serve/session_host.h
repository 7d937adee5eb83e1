// What a web session and an HTTP connection see of the server: narrow interfaces, so that each room
// holds only what it is given and tests or new rooms may stand in for the server.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>

#include "journal/event.h"
#include "serve/request.h"
#include "serve/session_limits.h"

namespace kelm::serve {

class CodeTurns;
class WebSession;
namespace instructor {
class Room;
class Watcher;
}  // namespace instructor

class SessionHost {
  public:
    virtual boost::asio::io_context& context() = 0;
    virtual const SessionLimitSettings& limitSettings() const = 0;
    // Every session is taken.
    virtual bool full() const = 0;
    // Starts a session process and calls `done` once (at once or later) with its pid and the
    // server's end of its socket (the caller's then), or with −1 and −1 when none could be started.
    virtual void spawnSession(std::function<void(pid_t pid, int fd)> done) = 0;
    // The session's process runs: the server counts it, reaps it and stops it with the server.
    virtual void sessionStarted(pid_t pid, const std::shared_ptr<WebSession>& session) = 0;
    // The session's process has not been reaped yet.
    virtual bool sessionAlive(pid_t pid) const = 0;
    virtual CodeTurns& codeTurns() = 0;
    // How long a session waits for its viewer to come back (zero: it ends with its connection).
    virtual SessionClock::duration resumeTime() const = 0;
    // The session has ended: its token finds it no more.
    virtual void sessionFinished(const std::string& tokenKey) = 0;
    // The journal: whether there is one, and an event for it.
    virtual bool keepsJournal() const = 0;
    virtual void journal(journal::Event event) = 0;

  protected:
    ~SessionHost() = default;
};

class ConnectionHost {
  public:
    // What the answer to a request of `client` depends on beside the request.
    virtual RequestContext requestContext(const std::string& client) const = 0;
    // The client's address for a request from `peer` (X-Forwarded-For from a trusted proxy).
    virtual std::string clientOf(const std::string& peer, std::optional<std::string_view> forwardedFor) const = 0;
    // A WebSocket handshake was taken: the connection becomes a viewer, of a new session or of the
    // one whose token it brings.
    virtual void openSession(boost::asio::ip::tcp::socket socket, Request request, std::string client) = 0;
    // Connections open at once (pages, handshakes, requests in progress): +1 or −1.
    virtual void countConnection(int delta) = 0;
    // The instructor's room, or nothing when the server has none (no --instructors).
    virtual instructor::Room* room() = 0;
    // Whether a request from `peer` came over TLS: a trusted proxy says so in X-Forwarded-Proto.
    virtual bool secureFrom(const std::string& peer, std::optional<std::string_view> forwardedProto) const = 0;
    // A live session of this id is there to be watched.
    virtual bool hasSession(const std::string& id) const = 0;
    // An instructor's watch of a session: the connection becomes its watcher.
    virtual void openWatch(boost::asio::ip::tcp::socket socket, Request request, const std::string& session,
                           const std::string& instructor, std::string client) = 0;

  protected:
    ~ConnectionHost() = default;
};

}  // namespace kelm::serve
