// One student's session process and the viewers it has one after another: the relay between the
// viewer and the session (screens to the viewer, keys within the limits to the session, the code
// check and the journal's events to the server), the resume token that brings a viewer back to it
// after a lost connection or a reload, and the end of both. A session lives on the relay thread of
// the connection that started it, with its channel and timers, for its whole life; the server and
// the instructor's room reach it from other threads by posting to its context(), except for the
// room's view (live, letThrough), which has a small lock of its own.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol.h"
#include "serve/address_limits.h"
#include "serve/instructor/room.h"
#include "serve/instructor/watcher.h"
#include "serve/request.h"
#include "serve/session_channel.h"
#include "serve/session_host.h"
#include "serve/session_limits.h"
#include "serve/viewer_link.h"

namespace kelm::serve {

class CodeTurn;

// Texts of the page's status line about the connection (UTF-8).
constexpr std::string_view kNoticeTooFast = "Ввод слишком быстрый: часть клавиш пропущена.";
constexpr std::string_view kNoticeIdle = "Сеанс закрыт: долго не было ввода.";
constexpr std::string_view kNoticeLifetime = "Сеанс закрыт: время сеанса истекло.";
constexpr std::string_view kNoticeCrashed = "Сеанс прервался: программа сеанса завершилась.";
constexpr std::string_view kNoticeNoSession = "Сервер не смог начать сеанс.";
constexpr std::string_view kNoticeShutdown = "Сервер остановлен.";
constexpr std::string_view kNoticeIdleSoon =
    "Сеанс закроется через минуту: долго не было ввода. Нажмите любую клавишу, чтобы продолжить.";

class WebSession final : public std::enable_shared_from_this<WebSession>, public ChannelReader, public ViewerUser {
  public:
    // A new session for the viewer on `link`, with a fresh resume token; `slot` is the session's among
    // its client address's, given back when the session finishes.
    WebSession(SessionHost& host, std::shared_ptr<ViewerLink> link,
               std::optional<AddressCounts::Token> slot = std::nullopt);
    ~WebSession();
    // Tells the viewer its session and token, then starts the session process.
    void start();
    // A viewer came back with the token: it takes the session over from any viewer it still has.
    // On the session's thread, as stop and addWatcher.
    void attach(std::shared_ptr<ViewerLink> link);
    // The server stops: the viewer is told `notice` and the session ends.
    void stop(std::string_view notice);
    // The io_context of the session's relay thread.
    boost::asio::io_context& context() const { return ctx_; }
    pid_t pid() const { return pid_; }
    // The key under which the server finds the session by its token (resumeTokenKey of the token).
    const std::string& tokenKey() const { return tokenKey_; }
    bool finishing() const { return finishing_; }

    // The instructor room's view: the session's random id, where its dialog stands and since when.
    // Any thread.
    const std::string& id() const { return id_; }
    instructor::LiveSession live() const;
    // Lets a session that waits at the hidden entry through, in the name of `instructor`; false
    // when it does not wait there. Any thread.
    bool letThrough(const std::string& instructor, const std::string& from);
    // An instructor watches: the whole screen first, then every screen message.
    void addWatcher(const std::shared_ptr<instructor::Watcher>& watcher);

    void onSessionMessage(std::string_view body) override;
    void onSessionRead() override;
    void onSessionGone(bool broken) override;
    void viewerMessage(ViewerLink& link, const protocol::Message& message, std::string_view bytes) override;
    void viewerGone(ViewerLink& link, Gone how) override;
    void viewerDrained(ViewerLink& link) override;

  private:
    using CloseCode = boost::beast::websocket::close_code;
    void onSpawned(pid_t pid, int fd);
    void toViewer(std::string bytes);
    void toChild(const protocol::Message& m);
    void armLimits();
    void finish(std::string_view notice, CloseCode code);
    void killChild();
    void journalEvent(std::string_view json);
    void endOpenRoad(std::string detail);
    void tellRoad();

    SessionHost& host_;
    boost::asio::io_context& ctx_;
    std::shared_ptr<ViewerLink> viewer_;  // none while the session waits for its viewer to come back
    SessionChannel child_;
    std::string client_;
    ViewerOrigin origin_;  // of the viewer that started the session
    std::string token_;    // the resume token (kTokenBytes random bytes)
    std::string tokenKey_;
    std::optional<AddressCounts::Token> slot_;
    std::atomic<pid_t> pid_ = -1;
    std::optional<SessionLimits> limits_;
    boost::asio::steady_timer limitTimer_;
    boost::asio::steady_timer graceTimer_;
    boost::asio::steady_timer resumeTimer_;
    std::shared_ptr<CodeTurn> code_;
    bool ended_ = false;         // the session sent End
    std::atomic<bool> finishing_ = false;  // ending the session and closing the viewer
    bool awaitingHello_ = false;  // a viewer came back: the screen's messages wait for the session's Hello
    bool roadTold_ = false;      // the viewer was last told that a road is under way
    bool idleTold_ = false;      // the viewer was told that the idle limit is near
    std::vector<std::string> early_;  // keys that came before the session process ran (framed)
    static constexpr std::size_t kMaxEarlyKeys = 1024;
    std::string id_;
    // What the room reads and the let-through sets, from the room's thread: under roomMutex_.
    mutable std::mutex roomMutex_;
    DialogPlace place_;
    std::int64_t placeSinceUs_ = 0;
    bool codeAsked_ = false;       // the session asked about a typed code and has no verdict yet
    std::string letThroughBy_;     // the instructor who let the student through, for the journal
    protocol::ScreenReplica replica_;
    std::vector<std::weak_ptr<instructor::Watcher>> watchers_;
    // The screen's messages of the read in hand, for the viewer and for the watchers: they go as one
    // message (a Batch when more than one) at the read's end.
    std::vector<std::string_view> forViewer_, forWatchers_;
    std::string openRoad_;       // the road in play, to be ended here if the session goes first
    std::int64_t lastSeq_ = 0;
};

// A fresh resume token: kTokenBytes from the system's random source.
std::string newResumeToken();
// The key a token is kept under (its SHA-256 in hex), so that no lookup compares the secret itself.
std::string resumeTokenKey(std::string_view token);

}  // namespace kelm::serve
