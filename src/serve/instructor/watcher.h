// An instructor watching a session from the room: a WebSocket that gets the session's screen in the
// protocol of /session (the whole screen first, then what the session sends) and whose own messages
// are refused (dropped: a watcher never types into a session). A watcher that cannot keep up is
// closed, so that it never slows the session down.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "serve/request.h"

namespace kelm::serve::instructor {

class Watcher final : public std::enable_shared_from_this<Watcher> {
  public:
    explicit Watcher(boost::asio::ip::tcp::socket socket);
    // Takes the handshake; `accepted` is called once it is done.
    void start(Request request, std::function<void(std::shared_ptr<Watcher>)> accepted);
    // One message of the protocol, as the session sent it.
    void send(std::string bytes);
    // Closes after what waits is written.
    void close();
    bool closed() const { return closed_; }

  private:
    void read();
    void write();

    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    boost::beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    std::size_t queued_ = 0;
    bool writing_ = false;
    bool closing_ = false;
    bool closed_ = false;
};

}  // namespace kelm::serve::instructor
