// A thin client's WebSocket to its server's session (Boost.Beast on Asio; wss:// through OpenSSL with
// the system's certificate authorities and the server's name checked). One binary WebSocket message
// is one message of the remote screen protocol. Opening is bounded in time; afterwards one thread of
// its own reads and writes, the program takes what came without waiting and sends without blocking.
// The client pings a server that has sent nothing for a while, and one that answers no ping for
// kServerSilence counts as gone.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "frontend/connect/server_url.h"

namespace kelm {

// Why no session could be opened, in one line (English): the name not found, nobody listening, no
// answer in time, a certificate refused, the server full, no session at that address.
class ConnectError : public std::runtime_error {
  public:
    explicit ConnectError(const std::string& what, bool serverFull = false)
        : std::runtime_error(what), serverFull_(serverFull) {}
    // The server is there and full (every session taken), rather than out of reach.
    bool serverFull() const { return serverFull_; }

  private:
    bool serverFull_;
};

constexpr auto kServerSilence = std::chrono::seconds(20);
// The time the whole opening may take (name, connection, TLS, the WebSocket's handshake).
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// The largest message the client takes from the server (a print file of the chart with room to spare).
constexpr std::size_t kMaxServerMessage = 2u << 20;

class SessionLink {
  public:
    // Opens the session's WebSocket; throws ConnectError.
    static std::unique_ptr<SessionLink> open(const ServerUrl& url,
                                             std::chrono::milliseconds timeout = kConnectTimeout);
    virtual ~SessionLink() = default;
    // The messages that came since the last call, in order.
    virtual std::vector<std::string> take() = 0;
    // Queues one message for the server.
    virtual void send(std::string message) = 0;
    // The connection has ended (the server closed it, or it broke): why, in one line; nothing while
    // it is open. Messages that came before the end are still taken first.
    virtual std::optional<std::string> ended() = 0;
    // The WebSocket close code the server ended the connection with (0 when it did not close it).
    virtual int closeCode() = 0;
    // Closes the WebSocket (a closing handshake of at most a second or two) and stops the thread.
    virtual void close() = 0;
};

}  // namespace kelm
