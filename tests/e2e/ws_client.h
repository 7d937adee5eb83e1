// A client of `kelm serve` that speaks the remote screen protocol over a WebSocket on loopback, as a
// thin client would: Boost.Beast, blocking calls with a receive timeout, a replica of the screen.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace kelm::e2e {

std::size_t tcpBytesReceived(int fd);
// The bytes it sent that the other side acknowledged.
std::size_t tcpBytesSent(int fd);

class WsClient {
  public:
    // Connects to 127.0.0.1:port (from the loopback address `from` when given, such as 127.0.0.2)
    // and opens the session's WebSocket; `origin`, an X-Forwarded-For header and the other `headers`
    // are sent when given. error() tells why when it could not (the handshake's answer, such as 403
    // or 503). `path` opens another WebSocket of the server (the instructor room's watch).
    explicit WsClient(int port, std::optional<std::string> origin = std::nullopt, const std::string& from = {},
                      std::optional<std::string> forwardedFor = std::nullopt,
                      std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& path = "/session",
                      std::optional<std::string> attachWith = std::string())
        : ws_(ioc_) {
        namespace net = boost::asio;
        boost::system::error_code ec;
        if (!from.empty()) {
            const auto address = net::ip::make_address(from, ec);
            if (!ec) ws_.next_layer().open(net::ip::tcp::v4(), ec);
            if (!ec) ws_.next_layer().bind({address, 0}, ec);
            if (ec) {
                error_ = ec.message();
                return;
            }
        }
        ws_.next_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
        if (ec) {
            error_ = ec.message();
            return;
        }
        timeval tv{20, 0};
        ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ws_.set_option(boost::beast::websocket::stream_base::decorator(
            [origin, forwardedFor, headers](boost::beast::websocket::request_type& req) {
                if (origin) req.set(boost::beast::http::field::origin, *origin);
                if (forwardedFor) req.set("X-Forwarded-For", *forwardedFor);
                for (const auto& [name, value] : headers) req.set(name, value);
            }));
        ws_.read_message_max(protocol::kMaxFramedMessage);
        boost::beast::websocket::permessage_deflate deflate;  // as a browser offers it
        deflate.client_enable = true;
        ws_.set_option(deflate);
        boost::beast::websocket::response_type res;
        ws_.handshake(res, "127.0.0.1:" + std::to_string(port), path, ec);
        if (ec) {
            error_ = std::to_string(res.result_int());
            return;
        }
        ws_.binary(true);
        open_ = true;
        // The viewer's first message: a new session (empty), the session of a resume token, or
        // nothing at all (a viewer of an older protocol).
        if (attachWith) send(protocol::Attach{protocol::kProtocolVersion, *attachWith});
    }

    // The resume token the server gave, once its Session message has been read; empty before.
    std::string token() const {
        for (const auto& m : messages)
            if (const auto* s = std::get_if<protocol::SessionMsg>(&m); s && !s->token.empty()) return s->token;
        return {};
    }

    bool open() const { return open_; }
    int fd() { return ws_.next_layer().native_handle(); }
    const std::string& error() const { return error_; }

    void sendRaw(const std::string& bytes) {
        boost::system::error_code ec;
        ws_.write(boost::asio::buffer(bytes), ec);
        if (ec) open_ = false;
        bytesSent += bytes.size();
    }
    void send(const protocol::Message& m) { sendRaw(protocol::encode(m)); }
    void answer(const std::string& utf8) {
        if (!utf8.empty()) send(protocol::TypedText{utf8});
        send(protocol::KeyMsg{protocol::KeyCode::Enter});
    }

    // The next message; nothing when the connection closed (closeCode() says how) or timed out. The
    // messages of a Batch come one by one, as if each had come alone.
    std::optional<protocol::Message> next() {
        if (pending_.empty()) {
            if (!open_) return std::nullopt;
            boost::beast::flat_buffer buffer;
            boost::system::error_code ec;
            ws_.read(buffer, ec);
            if (ec) {
                open_ = false;
                closeCode_ = ws_.reason().code;
                return std::nullopt;
            }
            const std::string bytes = boost::beast::buffers_to_string(buffer.data());
            bytesReceived += bytes.size();
            ++webSocketMessages;
            for (std::string& part : protocol::batchParts(bytes)) pending_.push_back(std::move(part));
        }
        const std::string bytes = std::move(pending_.front());
        pending_.pop_front();
        const protocol::Decoded d = protocol::decode(bytes);
        if (!d.message) {
            open_ = false;
            pending_.clear();
            decodeError = d.error;
            return std::nullopt;
        }
        replica.apply(*d.message);
        messages.push_back(*d.message);
        return d.message;
    }
    // Whether messages of a Batch read wait to be taken.
    bool pending() const { return !pending_.empty(); }
    // Reads until `done` holds after a message, or the connection ends; whether it held.
    template <class Done>
    bool until(Done done) {
        while (!done())
            if (!next()) return done();
        return true;
    }
    // The first message of a type among those read so far.
    template <class T>
    const T* first() const {
        for (const auto& m : messages)
            if (const auto* t = std::get_if<T>(&m)) return t;
        return nullptr;
    }
    // The bytes that came over the connection (TCP's count: headers of the handshake and
    // WebSocket frames included, compressed as they travelled).
    std::size_t wireBytesReceived() { return tcpBytesReceived(ws_.next_layer().native_handle()); }
    int closeCode() const { return static_cast<int>(closeCode_); }
    // The connection ends as a lost network ends it: a reset, no closing handshake.
    void drop() {
        boost::system::error_code ec;
        ws_.next_layer().set_option(boost::asio::socket_base::linger(true, 0), ec);
        ws_.next_layer().close(ec);
        open_ = false;
    }
    void close() {
        boost::system::error_code ec;
        ws_.close(boost::beast::websocket::close_code::normal, ec);
        open_ = false;
    }

    protocol::ScreenReplica replica;
    std::vector<protocol::Message> messages;
    std::size_t bytesSent = 0, bytesReceived = 0;
    std::size_t webSocketMessages = 0;  // as they came: a Batch counts once
    std::string decodeError;

  private:
    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    bool open_ = false;
    std::string error_;
    std::uint16_t closeCode_ = 0;
    std::deque<std::string> pending_;  // the rest of a Batch
};

}  // namespace kelm::e2e
