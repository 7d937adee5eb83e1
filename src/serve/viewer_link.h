// One viewer's WebSocket: the handshake, the server's Hello and the viewer's Attach, the Ping it
// answers itself, the queue of what goes to the viewer and its closing. A session that outlives its
// connection is attached to one link after another (web_session.h); the link knows nothing of the
// session behind it but the interface it reports to. A link lives on the relay thread of its
// connection; the session it is attached to may live on another one (a viewer that came back on a
// connection of another thread): what the session asks of the link goes to the link's thread, and
// what the link reports goes to the session's, each in order.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/protocol.h"
#include "serve/request.h"

namespace kelm::serve {

// Who is at the other end of a session's WebSocket, as the journal records it.
struct ViewerOrigin {
    std::string client;    // the client's address (a trusted proxy's X-Forwarded-For)
    std::string signedIn;  // the user a trusted proxy signed in, or empty
    std::string frontEnd;  // "web" or "connect"
};

// Texts of the page's status line about the connection (UTF-8).
constexpr std::string_view kNoticeOldViewer =
    "Эта страница или программа устарела для сервера: обновите страницу (Ctrl+F5) или kelm.";
constexpr std::string_view kNoticeTakenOver = "Сеанс продолжен в другом окне.";

class ViewerLink;

// What a link reports to the session it is attached to.
class ViewerUser {
  public:
    // Text or a key from the viewer (`bytes` as they came, `message` decoded).
    virtual void viewerMessage(ViewerLink& link, const protocol::Message& message, std::string_view bytes) = 0;
    // The viewer is gone: it left (closed the WebSocket as done with it, close code 1000), the
    // connection was lost (a network that broke, no answer to the pings, a tab closed or reloaded:
    // the viewer may come back), or it broke the protocol.
    enum class Gone { Left, Lost, Broke };
    virtual void viewerGone(ViewerLink& link, Gone how) = 0;
    // What was queued for the viewer has gone down to half the limit.
    virtual void viewerDrained(ViewerLink& link) = 0;

  protected:
    ~ViewerUser() = default;
};

class ViewerLink final : public std::enable_shared_from_this<ViewerLink> {
  public:
    using CloseCode = boost::beast::websocket::close_code;
    // Called once the viewer attached: with the token it sent (empty: it asks for a new session).
    using Attached = std::function<void(const std::shared_ptr<ViewerLink>& link, std::string token)>;

    // `socket` belongs to an io_context (the link's relay thread runs it).
    ViewerLink(boost::asio::ip::tcp::socket socket, ViewerOrigin origin);
    ~ViewerLink();
    // Takes the WebSocket handshake `request`, sends the Hello and waits for the Attach; `attached`
    // is called on the link's thread, and the link reads nothing more until attachTo.
    void start(Request request, Attached attached);
    // From now on the viewer's keys and its end go to `user`, on the thread that runs `userContext`.
    // Any thread may call this, send, close and queued.
    void attachTo(std::weak_ptr<ViewerUser> user, boost::asio::io_context& userContext);
    void send(std::string bytes);
    void send(const protocol::Message& message) { send(protocol::encode(message)); }
    std::size_t queued() const { return queued_.load(std::memory_order_relaxed); }
    // Sends `notice` (when not empty) after what is queued, then closes with `code`; reports nothing
    // more to its user.
    void close(std::string_view notice, boost::beast::websocket::close_reason reason);
    const ViewerOrigin& origin() const { return origin_; }
    // The io_context of the link's thread.
    boost::asio::io_context& context() const { return ctx_; }

  private:
    bool onOwnThread() const { return ctx_.get_executor().running_in_this_thread(); }
    // Calls `report` with the user on the user's thread (at once when it is the link's own).
    template <class Report>
    void toUser(Report report);
    void onAccept(boost::system::error_code ec);
    void read();
    void onRead(boost::system::error_code ec);
    void write();
    void gone(ViewerUser::Gone how);
    void closeWhenWritten();

    boost::asio::io_context& ctx_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    ViewerOrigin origin_;
    Attached attached_;
    std::weak_ptr<ViewerUser> user_;
    boost::asio::io_context* userCtx_ = nullptr;
    boost::asio::steady_timer attachTimer_;
    boost::beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    std::atomic<std::size_t> queued_ = 0;
    bool accepted_ = false;
    bool attachedOnce_ = false;
    bool reading_ = false;
    bool writing_ = false;
    bool closing_ = false;  // close() called: the queue's end closes the socket
    bool closed_ = false;   // the socket is done
    boost::beast::websocket::close_reason reason_;
};

}  // namespace kelm::serve
