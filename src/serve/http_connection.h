// One HTTP connection: requests read within the limits and answered by answerRequest, until the
// WebSocket handshake hands the connection over to a web session.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>
#include <optional>
#include <variant>

#include "serve/address_limits.h"
#include "serve/instructor/room.h"
#include "serve/request.h"
#include "serve/session_host.h"

namespace kelm::serve {

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
  public:
    // `head` is the connection's slot among its address's request heads, if it is counted.
    HttpConnection(ConnectionHost& host, boost::asio::ip::tcp::socket socket,
                   std::optional<AddressCounts::Token> head = std::nullopt);
    ~HttpConnection();
    void start() { read(); }
    // The executor of the connection's relay thread.
    boost::asio::any_io_executor executor() { return stream_.get_executor(); }

  private:
    void read();
    void onHeader(boost::system::error_code ec);
    void onRead(boost::system::error_code ec);
    void onRoomRequest(boost::system::error_code ec);
    void answerWatch(Request req, std::variant<instructor::Room::WatchGrant, Response> grant);
    std::string client(const Request::header_type& head, bool* secure = nullptr);
    void send(Response response);

    ConnectionHost& host_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_{kMaxHttpHeaderBytes + 512};
    std::optional<RequestParser> parser_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> roomParser_;
    bool counted_ = true;
    std::optional<AddressCounts::Token> head_;
};

}  // namespace kelm::serve
