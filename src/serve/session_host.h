// What a web session and an HTTP connection see of the server: narrow interfaces, so that each room
// holds only what it is given and tests or new rooms may stand in for the server. Sessions and
// connections live on the relay threads, each on one for its whole life: every call of these
// interfaces may come from any relay thread at once.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "journal/event.h"
#include "serve/address_limits.h"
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
    virtual const SessionLimitSettings& limitSettings() const = 0;
    // Takes one of the server's sessions and starts its process, then calls `done` once, later and
    // on the server's own thread, with its pid and the server's end of its socket (the caller's
    // then), or with −1 and −1 when none could be started. False (and `done` never called) when
    // every session is taken.
    virtual bool spawnSession(std::function<void(pid_t pid, int fd)> done) = 0;
    // The session's process runs: the server counts it, reaps it and stops it with the server.
    virtual void sessionStarted(pid_t pid, const std::shared_ptr<WebSession>& session) = 0;
    // The session's process has not been reaped yet.
    virtual bool sessionAlive(pid_t pid) const = 0;
    // The code turns, which live on the thread of their context(): reached by posting to it.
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
    // The slot of a new session among `client`'s (held until the session finishes), when its
    // address holds fewer than one address may.
    virtual std::optional<AddressCounts::Token> takeSessionSlot(const std::string& client) = 0;
    // A WebSocket handshake was taken: the connection becomes a viewer, of a new session (holding
    // `slot`) or of the one whose token it brings.
    virtual void openSession(boost::asio::ip::tcp::socket socket, Request request, std::string client,
                             std::optional<AddressCounts::Token> slot) = 0;
    // Connections open at once (pages, handshakes, requests in progress): +1 or −1.
    virtual void countConnection(int delta) = 0;
    // The instructor's room, or nothing when the server has none (no --instructors). It lives on
    // the thread of hub(): reached by posting there.
    virtual instructor::Room* room() = 0;
    // The io_context of the server's own thread (the room, the code turns, the starts).
    virtual boost::asio::io_context& hub() = 0;
    // Whether a request from `peer` came over TLS: a trusted proxy says so in X-Forwarded-Proto.
    virtual bool secureFrom(const std::string& peer, std::optional<std::string_view> forwardedProto) const = 0;
    // A live session of this id is there to be watched.
    virtual bool hasSession(const std::string& id) const = 0;
    // An instructor's watch of a session: the connection (its descriptor `fd`, the caller's no
    // more) becomes its watcher, on the session's thread.
    virtual void openWatch(int fd, Request request, const std::string& session, const std::string& instructor,
                           std::string client) = 0;

  protected:
    ~ConnectionHost() = default;
};

}  // namespace kelm::serve
