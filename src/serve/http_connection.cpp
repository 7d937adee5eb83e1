/*
 * Reads requests from one socket in turn and answers each, or hands the socket over. The steps
 * form a loop: read() takes a head, onHeader() picks the path by the target, the path ends in
 * send(), and send() starts read() again while keep-alive holds. An error, a closing answer or a
 * handover to the host ends the loop. Pending handlers hold shared_from_this(), so the object
 * lives as long as a step is outstanding. Work for the room is posted to the host's hub and its
 * result posted back to the stream's executor before the stream is touched.
 */
#include "serve/http_connection.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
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
    // A handover has already counted the connection down and cleared counted_, so the pair of +1
    // and -1 stays balanced on every path.
    if (counted_) host_.countConnection(-1);
}

void HttpConnection::read() {
    // A Beast parser serves one message, so each request gets a new one; buffer_ stays, since it
    // may already hold the first bytes of the next request.
    parser_.emplace();
    limitRequest(*parser_);
    // The head alone first: what follows it is read by the parser for its target.
    parser_->eager(false);
    // The head's length is checked against the body's limit as the head is read: the room's forms
    // may have one (any other request with a body is still refused, by its empty body).
    if (host_.room()) parser_->body_limit(instructor::kMaxRoomBody);
    // One deadline for the head and, as onHeader() does not renew it, for the body too: a head
    // that takes 7 of the 10 seconds leaves 3 for the body. After a kept-alive answer it also
    // bounds the wait for the next request.
    stream_.expires_after(kHttpTimeout);
    // The head first: a request of the instructor's room may have a body (a login form).
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
}

void HttpConnection::onHeader(error_code ec) {
    // A failed head shares onRead()'s error path, which returns before it would release the
    // unfinished parser.
    if (ec) return onRead(ec);
    const auto& head = parser_->get();
    const std::string_view target(head.target().data(), head.target().size());
    if (host_.room() && instructor::Room::owns(target)) {
        if (boost::beast::websocket::is_upgrade(head)) {
            http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](error_code e, std::size_t) {
                if (e) return self->onRead(e);
                // The room's logins are its thread's: the grant is asked there.
                auto req = std::make_shared<Request>(self->parser_->release());
                // The request is shared by both posted steps: the room reads it on the hub, and
                // answerWatch() takes it over afterwards.
                net::post(self->host_.hub(), [self, req] {
                    auto grant = std::make_shared<std::variant<instructor::Room::WatchGrant, Response>>(
                        self->host_.room()->watch(*req));
                    net::post(self->stream_.get_executor(),
                              [self, req, grant] { self->answerWatch(std::move(*req), std::move(*grant)); });
                });
            });
            return;
        }
        // Keeps the parsed head and changes the body type to a string. Beast allows this only
        // while no body has been parsed, which is why read() turns eager off.
        roomParser_.emplace(std::move(*parser_));
        roomParser_->body_limit(instructor::kMaxRoomBody);
        http::async_read(stream_, buffer_, *roomParser_,
                         [self = shared_from_this()](error_code e, std::size_t) { self->onRoomRequest(e); });
        return;
    }
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code e, std::size_t) { self->onRead(e); });
}

std::string HttpConnection::client(const Request::header_type& head, bool* secure) {
    error_code e;
    const auto endpoint = stream_.socket().remote_endpoint(e);
    // The peer may be gone already; then `secure` is left untouched, so a caller has to initialise
    // it.
    if (e) return "unknown";
    const auto field = [&](const char* name) {
        const auto f = head.find(name);
        return f == head.end() ? std::nullopt
                               : std::optional<std::string_view>(std::string_view(f->value().data(), f->value().size()));
    };
    const std::string peer = endpoint.address().to_string();
    if (secure) *secure = host_.secureFrom(peer, field("X-Forwarded-Proto"));
    return host_.clientOf(peer, field("X-Forwarded-For"));
}

void HttpConnection::onRoomRequest(error_code ec) {
    if (ec) {
        if (ec == net::error::operation_aborted) return;
        if (auto a = answerUnreadable(ec == http::error::body_limit ? http::error::body_limit : ec)) {
            send(std::move(a->response));
        } else {
            // No answer is possible for this error, so only the sending side is closed; the object
            // goes when this handler's reference does.
            error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
        return;
    }
    auto req = roomParser_->release();
    roomParser_.reset();
    bool secure = false;
    const std::string from = client(req, &secure);
    // The room may answer long after the request's deadline, and a deadline that had passed by
    // then would fail the write.
    stream_.expires_never();
    // The room answers on its thread; the answer is sent from this one. The request stays until the
    // answer, which may come later and still read it (a login's, a journal's).
    auto request = std::make_shared<instructor::BodyRequest>(std::move(req));
    net::post(host_.hub(), [self = shared_from_this(), request, from, secure] {
        self->host_.room()->answer(*request, from, secure, [self, request](Response res) {
            net::post(self->stream_.get_executor(),
                      [self, res = std::make_shared<Response>(std::move(res))] { self->send(std::move(*res)); });
        });
    });
}

void HttpConnection::answerWatch(Request req, std::variant<instructor::Room::WatchGrant, Response> grant) {
    if (auto* refusal = std::get_if<Response>(&grant)) {
        logLine("instructor room: a watch of " + std::string(req.target().data(), req.target().size()) + " refused (" +
                std::to_string(refusal->result_int()) + ")");
        send(std::move(*refusal));
        return;
    }
    const auto& g = std::get<instructor::Room::WatchGrant>(grant);
    // The grant only names a session, and the host may not have it; this is asked before the
    // socket is given away, while a plain answer can still be sent.
    if (!host_.hasSession(g.session)) {
        Response res{http::status::not_found, req.version()};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        for (const Header& h : securityHeaders())
            res.set(boost::beast::string_view(h.name.data(), h.name.size()),
                    boost::beast::string_view(h.value.data(), h.value.size()));
        // Makes send() close the sending side after this answer instead of reading another
        // request.
        res.keep_alive(false);
        res.body() = "no such session\n";
        // Sets Content-Length from the body, so it has to follow the body's assignment.
        res.prepare_payload();
        send(std::move(res));
        return;
    }
    // Has to come before the socket is released, as the peer's address is read from it.
    const std::string from = client(req);
    // Counted down here and not again by the destructor: with 5 connections open the count goes to
    // 4 and stays there.
    counted_ = false;
    host_.countConnection(-1);
    stream_.expires_never();
    host_.openWatch(stream_.release_socket().release(), std::move(req), g.session, g.instructor, from);
}

void HttpConnection::send(Response response) {
    // async_write only refers to the message, so the handler keeps it alive until the last byte is
    // written.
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
    RequestContext context = host_.requestContext(client);
    // A new session's slot among its address's is taken before the answer, so that handshakes on
    // every thread at once never take more than the address may have.
    std::optional<AddressCounts::Token> slot;
    if (boost::beast::websocket::is_upgrade(req)) {
        // Without a slot the handshake still goes to answerRequest(), which learns of it through
        // addressFull and words the answer.
        slot = host_.takeSessionSlot(client);
        context.addressFull = !slot;
    }
    Answer a = answerRequest(req, context);
    if (!a.logLine.empty()) logLine(a.logLine + " (from " + client + ")");
    if (!a.upgrade) {
        send(std::move(a.response));
        return;
    }
    counted_ = false;
    host_.countConnection(-1);
    // The connection is no longer a request head in progress, so its place among its address's
    // heads is given up now, not when this object dies.
    head_.reset();
    // The HTTP deadline must not outlive the handover; the slot moves on with the socket, so the
    // session holds it from here.
    stream_.expires_never();
    host_.openSession(stream_.release_socket(), std::move(req), client, std::move(slot));
}

}  // namespace kelm::serve
