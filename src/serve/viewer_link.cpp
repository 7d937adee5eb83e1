/*
 * Carries one viewer's WebSocket between the network and a ViewerUser that may live on another
 * thread. attachTo(), send() and close() move themselves to the thread of ctx_, and toUser() posts
 * reports the other way. start() accepts the handshake, the viewer is greeted, its first message
 * must be an Attach, and reading then pauses until attachTo() names the user. Output goes through
 * one queue, written a message at a time, and a close waits for that queue to empty. Pending
 * handlers hold a shared pointer, so the link lives while one is outstanding.
 */
#include "serve/viewer_link.h"

#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <utility>

#include "serve/http.h"

namespace kelm::serve {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using error_code = boost::system::error_code;
using namespace protocol;

namespace {
beast::string_view bv(std::string_view s) { return {s.data(), s.size()}; }
}  // namespace

ViewerLink::ViewerLink(net::ip::tcp::socket socket, ViewerOrigin origin)
    : ctx_(static_cast<net::io_context&>(net::query(socket.get_executor(), net::execution::context))),
      ws_(std::move(socket)),
      origin_(std::move(origin)),
      attachTimer_(ws_.get_executor()) {}

ViewerLink::~ViewerLink() = default;

void ViewerLink::start(Request request, Attached attached) {
    attached_ = std::move(attached);
    // The server's heartbeat: a ping when the viewer has been quiet for half the timeout, and the end
    // of a viewer that answers nothing for the whole of it, long before TCP would tell.
    websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::server);
    t.idle_timeout = kViewerPingTimeout;
    t.keep_alive_pings = true;
    ws_.set_option(t);
    // Runs on the handshake's answer, so it has to be set before async_accept().
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        for (const Header& h : securityHeaders()) res.set(bv(h.name), bv(h.value));
    }));
    // Compression of the whole connection (permessage-deflate with context takeover, when the
    // viewer offers it, as browsers do): the screens repeat themselves, so that a road costs a
    // fraction of its bytes. A small window and memory level keep a session's share small.
    websocket::permessage_deflate deflate;
    deflate.server_enable = true;
    deflate.server_max_window_bits = kDeflateWindowBits;
    deflate.client_max_window_bits = kDeflateWindowBits;
    deflate.compLevel = kDeflateLevel;
    deflate.memLevel = kDeflateMemLevel;
    ws_.set_option(deflate);
    ws_.read_message_max(kMaxWebSocketMessage);
    ws_.binary(true);
    ws_.auto_fragment(false);
    ws_.async_accept(request, [self = shared_from_this()](error_code ec) { self->onAccept(ec); });
}

void ViewerLink::onAccept(error_code ec) {
    if (ec) {
        closed_ = true;
        return;
    }
    accepted_ = true;
    // Only after accepted_ is set, as send() drops whatever comes before it.
    send(Hello{});
    // An old viewer sends no Attach: it is told so, instead of waiting for a session that never comes.
    attachTimer_.expires_after(std::chrono::seconds(kAttachSeconds));
    attachTimer_.async_wait([self = shared_from_this()](error_code e) {
        if (!e && !self->attachedOnce_) self->close(kNoticeOldViewer, CloseCode::policy_error);
    });
    read();
}

// The caller keeps `userContext` alive for as long as the link may post to it: only its address is
// held.
void ViewerLink::attachTo(std::weak_ptr<ViewerUser> user, net::io_context& userContext) {
    if (!onOwnThread()) {
        net::post(ctx_, [self = shared_from_this(), user = std::move(user), &userContext]() mutable {
            self->attachTo(std::move(user), userContext);
        });
        return;
    }
    user_ = std::move(user);
    userCtx_ = &userContext;
    // The viewer's messages after its Attach are read once they have a user to go to.
    if (!reading_ && !closing_ && !closed_) read();
}

// Gives the report to the user on the user's thread, at once when that is this one. The posted
// handler holds the user by a strong pointer, so the user cannot go before its report has run;
// without a user the report is dropped.
template <class Report>
void ViewerLink::toUser(Report report) {
    auto user = user_.lock();
    if (!user) return;
    if (userCtx_ == &ctx_) {
        report(*user);
        return;
    }
    net::post(*userCtx_, [self = shared_from_this(), user = std::move(user), report = std::move(report)]() mutable {
        report(*user);
    });
}

void ViewerLink::read() {
    reading_ = true;
    ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) {
        // Cleared first: onRead() may lead to read() or, through attached_, to attachTo(), which
        // starts a read only when none is pending.
        self->reading_ = false;
        self->onRead(ec);
    });
}

void ViewerLink::onRead(error_code ec) {
    if (ec) {
        // The viewer went away (closed, a lost network, no answer to the pings, a message over the
        // limit).
        if (ec == websocket::error::message_too_big) {
            // The user is told before close(), which forgets it.
            gone(ViewerUser::Gone::Broke);
            close({}, CloseCode::too_big);
            return;
        }
        const bool left = ec == websocket::error::closed && ws_.reason().code == CloseCode::normal;
        closed_ = true;
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        gone(left ? ViewerUser::Gone::Left : ViewerUser::Gone::Lost);
        return;
    }
    const std::string bytes = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    // What the viewer sends after a close began is dropped, but reading goes on so that control
    // frames are still handled.
    if (closing_) {
        read();
        return;
    }
    const Decoded d = decode(bytes);
    const auto type = bytes.empty() ? Type{} : static_cast<Type>(static_cast<unsigned char>(bytes[0]));
    const bool attach = d.message && std::holds_alternative<Attach>(*d.message);
    if (!attachedOnce_) {
        // The first message must be the Attach of a viewer of this version.
        if (!ws_.got_binary() || !attach || std::get<Attach>(*d.message).version != kProtocolVersion) {
            close(kNoticeOldViewer, CloseCode::policy_error);
            return;
        }
        attachedOnce_ = true;
        attachTimer_.cancel();
        attached_(shared_from_this(), std::get<Attach>(*d.message).token);
        attached_ = nullptr;
        return;
    }
    if (!ws_.got_binary() || !d.message || attach || !fromViewer(type)) {
        gone(ViewerUser::Gone::Broke);
        close({}, CloseCode::policy_error);
        return;
    }
    // The message has been copied out and the buffer emptied, so the next read may start before
    // this one is handled.
    read();
    if (std::holds_alternative<Ping>(*d.message)) {
        send(Pong{});
        return;
    }
    // On one thread the message is passed without the copies that a posted report needs.
    if (userCtx_ == &ctx_) {
        if (auto user = user_.lock()) user->viewerMessage(*this, *d.message, bytes);
        return;
    }
    toUser([self = shared_from_this(), message = *d.message, bytes](ViewerUser& u) {
        u.viewerMessage(*self, message, bytes);
    });
}

void ViewerLink::gone(ViewerUser::Gone how) {
    toUser([self = shared_from_this(), how](ViewerUser& u) { u.viewerGone(*self, how); });
    // With the user forgotten a second end is not reported, as when a read and a write both fail.
    user_.reset();
}

void ViewerLink::send(std::string bytes) {
    if (!onOwnThread()) {
        net::post(ctx_, [self = shared_from_this(), bytes = std::move(bytes)]() mutable { self->send(std::move(bytes)); });
        return;
    }
    if (!accepted_ || closed_ || closing_) return;
    queued_ += bytes.size();
    queue_.push_back(std::move(bytes));
    write();
}

void ViewerLink::write() {
    // The stream takes one write at a time. The front string stays in the queue until its write
    // has ended, since the buffer points into it, and adding at the back of a deque does not move
    // it.
    if (writing_ || queue_.empty() || closed_) return;
    writing_ = true;
    ws_.async_write(net::buffer(queue_.front()), [self = shared_from_this()](error_code ec, std::size_t) {
        self->writing_ = false;
        self->queued_ -= self->queue_.front().size();
        self->queue_.pop_front();
        if (ec) {
            self->queue_.clear();
            self->queued_ = 0;
            self->closed_ = true;
            error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
            self->gone(ViewerUser::Gone::Lost);
            return;
        }
        if (self->queue_.empty() && self->closing_) {
            self->closeWhenWritten();
            return;
        }
        // Below half the limit the user hears after a written message that there is room: were the
        // limit 100 bytes, 49 still queued would do and 50 would not.
        if (self->queued_ < kMaxQueuedToViewer / 2)
            self->toUser([self](ViewerUser& u) { u.viewerDrained(*self); });
        self->write();
    });
}

void ViewerLink::close(std::string_view notice, websocket::close_reason reason) {
    if (!onOwnThread()) {
        net::post(ctx_, [self = shared_from_this(), notice = std::string(notice), reason] { self->close(notice, reason); });
        return;
    }
    if (closing_ || closed_) return;
    // Queued before closing_ is set, since send() refuses everything after it.
    if (!notice.empty()) send(Notice{std::string(notice)});
    closing_ = true;
    reason_ = reason;
    user_.reset();
    attachTimer_.cancel();
    // With a write under way, its handler sees closing_ and ends the connection once the queue is
    // empty.
    if (!writing_ && queue_.empty()) closeWhenWritten();
}

void ViewerLink::closeWhenWritten() {
    if (closed_) return;
    closed_ = true;
    if (!accepted_) {
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        return;
    }
    // The viewer may never answer the closing handshake; the time limit ends the wait, and the
    // socket is closed whatever the outcome.
    beast::get_lowest_layer(ws_).expires_after(kViewerCloseTimeout);
    ws_.async_close(reason_, [self = shared_from_this()](error_code) {
        error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
}

}  // namespace kelm::serve
