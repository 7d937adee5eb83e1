#include "serve/http_connection.h"

#include <boost/beast/http.hpp>
#include <utility>

#include "serve/log.h"

namespace kelm::serve {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

HttpConnection::HttpConnection(ConnectionHost& host, tcp::socket socket, std::optional<AddressCounts::Token> head)
    : host_(host), stream_(std::move(socket)), head_(std::move(head)) {
    host_.countConnection(+1);
}

HttpConnection::~HttpConnection() {
    if (counted_) host_.countConnection(-1);
}

void HttpConnection::read() {
    parser_.emplace();
    limitRequest(*parser_);
    stream_.expires_after(kHttpTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
}

void HttpConnection::send(Response response) {
    auto sp = std::make_shared<Response>(std::move(response));
    http::async_write(stream_, *sp, [self = shared_from_this(), sp](error_code ec, std::size_t) {
        if (ec || !sp->keep_alive()) {
            error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        self->read();
    });
}

void HttpConnection::onRead(error_code ec) {
    if (ec) {
        if (ec == net::error::operation_aborted) return;
        if (auto a = answerUnreadable(ec)) {
            send(std::move(a->response));
        } else {
            error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
        return;
    }
    Request req = parser_->release();
    error_code e;
    const auto endpoint = stream_.socket().remote_endpoint(e);
    const auto forwarded = req.find("X-Forwarded-For");
    const std::string client =
        e ? std::string("unknown")
          : host_.clientOf(endpoint.address().to_string(),
                           forwarded == req.end()
                               ? std::nullopt
                               : std::optional<std::string_view>(
                                     std::string_view(forwarded->value().data(), forwarded->value().size())));
    Answer a = answerRequest(req, host_.requestContext(client));
    if (!a.logLine.empty()) logLine(a.logLine + " (from " + client + ")");
    if (!a.upgrade) {
        send(std::move(a.response));
        return;
    }
    counted_ = false;
    host_.countConnection(-1);
    head_.reset();
    stream_.expires_never();
    host_.openSession(stream_.release_socket(), std::move(req), client);
}

}  // namespace kelm::serve
