// One visitor's WebSocket and the session process behind it: the relay between the page and the
// session (screens to the page, keys within the limits to the session, the code check and the
// journal's events to the server), and the closing of both.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/remote/protocol.h"
#include "serve/address_limits.h"
#include "serve/instructor/room.h"
#include "serve/instructor/watcher.h"
#include "serve/request.h"
#include "serve/session_channel.h"
#include "serve/session_host.h"
#include "serve/session_limits.h"

namespace kelm::serve {

class CodeTurn;

// Texts of the page's status line about the connection (UTF-8).
constexpr std::string_view kNoticeTooFast = "Ввод слишком быстрый: часть клавиш пропущена.";
constexpr std::string_view kNoticeIdle = "Сеанс закрыт: долго не было ввода.";
constexpr std::string_view kNoticeLifetime = "Сеанс закрыт: время сеанса истекло.";
constexpr std::string_view kNoticeCrashed = "Сеанс прервался: программа сеанса завершилась.";
constexpr std::string_view kNoticeNoSession = "Сервер не смог начать сеанс.";
constexpr std::string_view kNoticeShutdown = "Сервер остановлен.";

// Who is at the other end of a session's WebSocket, as the journal records it.
struct ViewerOrigin {
    std::string client;    // the client's address (a trusted proxy's X-Forwarded-For)
    std::string signedIn;  // the user a trusted proxy signed in, or empty
    std::string frontEnd;  // "web" or "connect"
};

class WebSession final : public std::enable_shared_from_this<WebSession>, public ChannelReader {
  public:
    // `slot` is the session's among its client address's, given back when the session finishes.
    WebSession(SessionHost& host, boost::asio::ip::tcp::socket socket, ViewerOrigin origin,
               std::optional<AddressCounts::Token> slot = std::nullopt);
    ~WebSession();
    // Takes the WebSocket handshake `request`, then starts the session process.
    void start(Request request);
    // The server stops: the page is told `notice` and the session ends.
    void stop(std::string_view notice);
    pid_t pid() const { return pid_; }

    // The instructor room's view: the session's random id, where its dialog stands and since when.
    const std::string& id() const { return id_; }
    instructor::LiveSession live() const;
    // Lets a session that waits at the hidden entry through, in the name of `instructor`; false
    // when it does not wait there.
    bool letThrough(const std::string& instructor, const std::string& from);
    // An instructor watches: the whole screen first, then every screen message.
    void addWatcher(const std::shared_ptr<instructor::Watcher>& watcher);

    void onSessionMessage(std::string body) override;
    void onSessionGone(bool broken) override;

  private:
    using CloseCode = boost::beast::websocket::close_code;
    void onAccept(boost::system::error_code ec);
    void onSpawned(pid_t pid, int fd);
    void readViewer();
    void onViewer(boost::system::error_code ec);
    void toViewer(std::string bytes);
    void writeViewer();
    void toChild(const remote::Message& m);
    void armLimits();
    void finish(std::string_view notice, CloseCode code);
    void closeViewerWhenWritten();
    void killChild();
    void journalEvent(std::string_view json);
    void endOpenRoad(std::string detail);

    SessionHost& host_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    SessionChannel child_;
    std::string client_;
    ViewerOrigin origin_;
    std::optional<AddressCounts::Token> slot_;
    pid_t pid_ = -1;
    boost::beast::flat_buffer viewerBuffer_;
    std::deque<std::string> toViewer_;
    std::size_t queuedToViewer_ = 0;
    bool writingViewer_ = false;
    std::optional<SessionLimits> limits_;
    boost::asio::steady_timer limitTimer_;
    boost::asio::steady_timer graceTimer_;
    std::shared_ptr<CodeTurn> code_;
    bool accepted_ = false;
    bool ended_ = false;      // the session sent End
    bool finishing_ = false;  // closing the viewer
    bool viewerClosed_ = false;
    CloseCode closeCode_ = CloseCode::normal;
    std::string id_;
    DialogPlace place_;
    std::int64_t placeSinceUs_ = 0;
    bool codeAsked_ = false;       // the session asked about a typed code and has no verdict yet
    std::string letThroughBy_;     // the instructor who let the student through, for the journal
    remote::ScreenReplica replica_;
    std::vector<std::weak_ptr<instructor::Watcher>> watchers_;
    std::string openRoad_;  // the road in play, to be ended here if the session goes first
    std::int64_t lastSeq_ = 0;
};

}  // namespace kelm::serve
