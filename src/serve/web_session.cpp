#include "serve/web_session.h"

#include <signal.h>
#include <unistd.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <utility>

#include "journal/recorder.h"
#include "serve/code_turns.h"
#include "serve/log.h"

namespace kelm::serve {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using error_code = boost::system::error_code;
using namespace remote;

namespace {
beast::string_view bv(std::string_view s) { return {s.data(), s.size()}; }
}  // namespace

WebSession::WebSession(SessionHost& host, net::ip::tcp::socket socket, ViewerOrigin origin,
                       std::optional<AddressCounts::Token> slot)
    : host_(host),
      ws_(std::move(socket)),
      child_(host.context()),
      client_(origin.client),
      origin_(std::move(origin)),
      slot_(std::move(slot)),
      limitTimer_(host.context()),
      graceTimer_(host.context()),
      id_(journal::randomUuid()),
      placeSinceUs_(journal::nowUs()) {}

WebSession::~WebSession() = default;

void WebSession::start(Request request) {
    websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::server);
    t.idle_timeout = kViewerPingTimeout;
    t.keep_alive_pings = true;
    ws_.set_option(t);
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

void WebSession::onAccept(error_code ec) {
    if (ec) return;
    accepted_ = true;
    if (host_.full()) {
        finish(kNoticeNoSession, CloseCode::try_again_later);
        return;
    }
    host_.spawnSession([self = shared_from_this()](pid_t pid, int fd) { self->onSpawned(pid, fd); });
}

void WebSession::onSpawned(pid_t pid, int fd) {
    if (pid <= 0) {
        finish(kNoticeNoSession, CloseCode::try_again_later);
        return;
    }
    pid_ = pid;
    child_.assign(fd);
    host_.sessionStarted(pid_, shared_from_this());
    if (finishing_) {  // the server stopped meanwhile
        killChild();
        return;
    }
    logLine("session " + std::to_string(pid_) + " started for " + client_);
    code_ = std::make_shared<CodeTurn>(host_.codeTurns(), client_, "session " + std::to_string(pid_),
                                       [weak = weak_from_this()](Verdict v) {
                                           if (auto self = weak.lock()) {
                                               self->codeAsked_ = false;
                                               self->toChild(CodeVerdictMsg{v});
                                           }
                                       });
    readViewer();
    child_.read(shared_from_this());
    limits_.emplace(host_.limitSettings(), SessionClock::now());
    armLimits();
}

void WebSession::armLimits() {
    limitTimer_.expires_at(limits_->nextDeadline());
    limitTimer_.async_wait([self = shared_from_this()](error_code e) {
        if (e || self->finishing_) return;
        switch (self->limits_->expired(SessionClock::now())) {
            case SessionLimits::Expiry::Idle:
                self->finish(kNoticeIdle, CloseCode::normal);
                return;
            case SessionLimits::Expiry::Lifetime:
                self->finish(kNoticeLifetime, CloseCode::normal);
                return;
            case SessionLimits::Expiry::None:
                self->armLimits();
                return;
        }
    });
}

void WebSession::readViewer() {
    ws_.async_read(viewerBuffer_, [self = shared_from_this()](error_code ec, std::size_t) { self->onViewer(ec); });
}

void WebSession::onViewer(error_code ec) {
    if (ec) {
        // The page went away (closed, a lost network, a message over the limit): the session ends.
        if (ec == websocket::error::message_too_big) {
            viewerClosed_ = false;
            finish({}, CloseCode::too_big);
            return;
        }
        viewerClosed_ = true;
        finish({}, CloseCode::going_away);
        return;
    }
    const std::string bytes = beast::buffers_to_string(viewerBuffer_.data());
    viewerBuffer_.consume(viewerBuffer_.size());
    const Decoded d = decode(bytes);
    if (!ws_.got_binary() || !d.message || !fromViewer(static_cast<Type>(static_cast<unsigned char>(bytes[0])))) {
        finish({}, CloseCode::policy_error);
        return;
    }
    if (finishing_) return;
    double cost = 1;
    if (const auto* t = std::get_if<TypedText>(&*d.message)) {
        cost = 0;
        for (const char c : t->utf8) cost += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    switch (limits_->key(cost, SessionClock::now())) {
        case SessionLimits::Key::Pass:
            child_.send(frame(bytes), shared_from_this());
            break;
        case SessionLimits::Key::DropAndTell:
            toViewer(encode(Notice{std::string(kNoticeTooFast)}));
            break;
        case SessionLimits::Key::Drop:
            break;
    }
    readViewer();
}

void WebSession::onSessionGone(bool broken) {
    const bool clean = !broken && ended_;
    finish(clean ? std::string_view{} : kNoticeCrashed, clean ? CloseCode::normal : CloseCode::internal_error);
}

void WebSession::onSessionMessage(std::string body) {
    const Decoded d = decode(body);
    if (!d.message) {
        finish(kNoticeCrashed, CloseCode::internal_error);
        return;
    }
    const auto type = static_cast<Type>(static_cast<unsigned char>(body[0]));
    switch (type) {
        case Type::CodeCheck:
            // A code typed at the entry: a let-through that came too late (the entry had ended in
            // the session) was not taken, and the code's own verdict stands.
            codeAsked_ = true;
            letThroughBy_.clear();
            code_->request(std::move(std::get<CodeCheck>(*d.message).typed));
            return;
        case Type::PlaceMsg:
            place_ = std::move(std::get<PlaceMsg>(*d.message).place);
            placeSinceUs_ = journal::nowUs();
            if (place_.place == Place::HiddenEntry) letThroughBy_.clear();
            return;
        case Type::Journal:
            journalEvent(std::get<JournalEvent>(*d.message).json);
            return;
        case Type::End:
            ended_ = true;
            [[fallthrough]];
        case Type::Hello:
        case Type::Cells:
        case Type::Cursor:
        case Type::Mode:
        case Type::Graphics:
        case Type::Beep:
        case Type::PrintFile:
            replica_.apply(*d.message);
            if (type != Type::PrintFile)
                for (auto it = watchers_.begin(); it != watchers_.end();) {
                    auto w = it->lock();
                    if (!w || w->closed()) {
                        it = watchers_.erase(it);
                        continue;
                    }
                    w->send(body);
                    ++it;
                }
            toViewer(std::move(body));
            if (queuedToViewer_ > kMaxQueuedToViewer) child_.pause();
            return;
        default:
            finish(kNoticeCrashed, CloseCode::internal_error);
            return;
    }
}

void WebSession::toViewer(std::string bytes) {
    if (!accepted_ || viewerClosed_) return;
    queuedToViewer_ += bytes.size();
    toViewer_.push_back(std::move(bytes));
    writeViewer();
}

void WebSession::writeViewer() {
    if (writingViewer_ || toViewer_.empty()) return;
    writingViewer_ = true;
    ws_.async_write(net::buffer(toViewer_.front()), [self = shared_from_this()](error_code ec, std::size_t) {
        self->writingViewer_ = false;
        self->queuedToViewer_ -= self->toViewer_.front().size();
        self->toViewer_.pop_front();
        if (ec) {
            self->viewerClosed_ = true;
            self->toViewer_.clear();
            self->queuedToViewer_ = 0;
            self->finish({}, CloseCode::going_away);
            return;
        }
        if (self->child_.paused() && self->queuedToViewer_ < kMaxQueuedToViewer / 2)
            self->child_.resume(self);
        if (self->toViewer_.empty() && self->finishing_) {
            self->closeViewerWhenWritten();
            return;
        }
        self->writeViewer();
    });
}

void WebSession::toChild(const Message& m) { child_.send(frame(encode(m)), shared_from_this()); }

instructor::LiveSession WebSession::live() const {
    return {id_, place_, placeSinceUs_, client_, place_.place == Place::HiddenEntry && !codeAsked_ && !finishing_};
}

bool WebSession::letThrough(const std::string& instructor, const std::string& from) {
    if (place_.place != Place::HiddenEntry || codeAsked_ || finishing_ || !letThroughBy_.empty()) return false;
    letThroughBy_ = instructor;
    toChild(LetThrough{});
    logLine("instructor " + instructor + " from " + from + " let session " + std::to_string(pid_) + " (" +
            place_.student + ", " + place_.group + ") through the hidden entry");
    return true;
}

void WebSession::addWatcher(const std::shared_ptr<instructor::Watcher>& watcher) {
    for (const Message& m : replica_.wholeScreen()) watcher->send(encode(m));
    if (finishing_) {
        watcher->close();
        return;
    }
    watchers_.push_back(watcher);
}

void WebSession::journalEvent(std::string_view json) {
    if (!host_.keepsJournal()) return;
    std::optional<journal::Event> e = journal::eventFromJson(json);
    if (!e) return;
    // The override the room let through says who did: the server knows it, the session does not.
    if (auto* o = std::get_if<journal::OverrideDone>(&e->body); o && o->used && !letThroughBy_.empty())
        o->by = std::exchange(letThroughBy_, {});
    if (auto* started = std::get_if<journal::RoadStarted>(&e->body)) {
        started->origin.frontEnd = origin_.frontEnd;
        started->origin.client = origin_.client;
        started->origin.signedIn = origin_.signedIn;
    }
    if (std::holds_alternative<journal::RoadEnded>(e->body)) {
        openRoad_.clear();
    } else {
        openRoad_ = e->road;
        lastSeq_ = e->seq;
    }
    host_.journal(std::move(*e));
}

void WebSession::endOpenRoad(std::string detail) {
    if (openRoad_.empty()) return;
    journal::Event e;
    e.road = std::exchange(openRoad_, {});
    e.seq = lastSeq_ + 1;
    e.timeUs = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    e.body = journal::RoadEnded{journal::EndKind::Interrupted, std::move(detail)};
    host_.journal(std::move(e));
}

void WebSession::stop(std::string_view notice) { finish(notice, CloseCode::going_away); }

void WebSession::finish(std::string_view notice, CloseCode code) {
    if (finishing_) return;
    finishing_ = true;
    closeCode_ = code;
    slot_.reset();
    endOpenRoad(ended_ ? "session ended" : viewerClosed_ ? "connection lost" : std::string(notice));
    limitTimer_.cancel();
    if (code_) code_->cancel();  // a wrong code's delay stays for its client
    killChild();
    if (!notice.empty()) toViewer(encode(Notice{std::string(notice)}));
    for (const auto& weak : watchers_)
        if (auto w = weak.lock()) {
            w->send(encode(Notice{"Сеанс закончен."}));
            w->close();
        }
    watchers_.clear();
    if (!writingViewer_ && toViewer_.empty()) closeViewerWhenWritten();
}

void WebSession::closeViewerWhenWritten() {
    if (!accepted_ || viewerClosed_) {
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        return;
    }
    viewerClosed_ = true;
    beast::get_lowest_layer(ws_).expires_after(kViewerCloseTimeout);
    ws_.async_close(websocket::close_reason(closeCode_), [self = shared_from_this()](error_code) {
        error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
}

void WebSession::killChild() {
    // The session has nothing left to keep: SIGKILL ends it, and it goes before the socket closes, so
    // that a session never sees its socket gone first and ends in its own way. One that said End is
    // let finish first, with its socket gone. The server reaps it.
    if (pid_ > 0 && !ended_) ::kill(pid_, SIGKILL);
    child_.close();
    if (pid_ <= 0 || !ended_) return;
    graceTimer_.expires_after(kEndGrace);
    graceTimer_.async_wait([self = shared_from_this()](error_code e) {
        if (!e && self->host_.sessionAlive(self->pid_)) ::kill(self->pid_, SIGKILL);
    });
}

}  // namespace kelm::serve
