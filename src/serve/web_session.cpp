/*
 * Carries a session from the spawning of its process to the closing of its last link. Messages
 * from the process arrive one by one in onSessionMessage, which sorts them into code checks,
 * dialog places, journal events and screen messages; onSessionRead then sends on the screen
 * messages gathered so far. Keys go the other way, through viewerMessage and the limits. Callbacks
 * from the server are posted back to ctx_, and what the room shares is under roomMutex_. The
 * endings meet in finish, which takes effect once and sets finishing_, so that late handlers turn
 * back.
 */
#include "serve/web_session.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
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
using namespace protocol;

std::string newResumeToken() {
    std::string token(kTokenBytes, '\0');
    std::size_t got = 0;
    // getrandom may fill less than asked, so the loop goes on from `got`. When it gives nothing,
    // RAND_bytes fills the whole token instead; if that fails as well, the loop tries again, so a
    // token with unfilled bytes is never returned.
    while (got < token.size()) {
        const ssize_t n = ::getrandom(token.data() + got, token.size() - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (RAND_bytes(reinterpret_cast<unsigned char*>(token.data()), static_cast<int>(token.size())) == 1) break;
    }
    return token;
}

std::string resumeTokenKey(std::string_view token) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(token.data(), token.size(), digest, &n, EVP_sha256(), nullptr);
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    // The high half of the byte goes first: 0x3F becomes "3f". The 32 bytes of SHA-256 make a key
    // of 64 characters.
    for (unsigned int i = 0; i < n; ++i) out += kHex[digest[i] >> 4], out += kHex[digest[i] & 15];
    return out;
}

// The members are initialised in the order the class declares them, and this list leans on it:
// ctx_ is read from `link` before viewer_ moves it away, client_ and origin_ read viewer_ after
// that, and tokenKey_ needs a finished token_.
WebSession::WebSession(SessionHost& host, std::shared_ptr<ViewerLink> link,
                       std::optional<AddressCounts::Token> slot)
    : host_(host),
      ctx_(link->context()),
      viewer_(std::move(link)),
      child_(ctx_),
      client_(viewer_->origin().client),
      origin_(viewer_->origin()),
      token_(newResumeToken()),
      tokenKey_(resumeTokenKey(token_)),
      slot_(std::move(slot)),
      limitTimer_(ctx_),
      graceTimer_(ctx_),
      resumeTimer_(ctx_),
      id_(journal::randomUuid()),
      placeSinceUs_(journal::nowUs()) {}

WebSession::~WebSession() = default;

// Separate from the constructor because weak_from_this and shared_from_this work only once a
// shared_ptr owns the session.
void WebSession::start() {
    viewer_->attachTo(weak_from_this(), ctx_);
    toViewer(encode(SessionMsg{SessionState::New, token_}));
    tellRoad();
    // viewerMessage drops keys until limits_ is set, so the clock of the limits starts here,
    // before the process is asked for.
    limits_.emplace(host_.limitSettings(), SessionClock::now());
    // The session is started away from the relay threads; it comes back to this one.
    const bool taken = host_.spawnSession([self = shared_from_this()](pid_t pid, int fd) {
        net::post(self->ctx_, [self, pid, fd] { self->onSpawned(pid, fd); });
    });
    if (!taken) finish(kNoticeNoSession, CloseCode::try_again_later);
}

// The old link is closed before viewer_ changes. Whatever it still reports afterwards no longer
// matches viewer_ and is ignored by viewerMessage, viewerGone and viewerDrained.
void WebSession::attach(std::shared_ptr<ViewerLink> link) {
    if (viewer_) {
        viewer_->close(kNoticeTakenOver, websocket::close_reason(static_cast<std::uint16_t>(kTakenOverCloseCode)));
        logLine("session " + std::to_string(pid_) + " taken over by another viewer from " + link->origin().client);
    } else {
        logLine("session " + std::to_string(pid_) + " resumed for " + link->origin().client);
    }
    resumeTimer_.cancel();
    viewer_ = std::move(link);
    viewer_->attachTo(weak_from_this(), ctx_);
    toViewer(encode(SessionMsg{SessionState::Resumed, token_}));
    // Sent whatever the value, unlike in tellRoad: roadTold_ described the previous viewer, and
    // this one has been told nothing yet.
    roadTold_ = !openRoad_.empty();
    toViewer(encode(RoadMsg{roadTold_}));
    // What the session sent before it heard of the new viewer belongs to the old copy of the screen:
    // the new one starts with the session's Hello.
    awaitingHello_ = true;
    // The child may have been paused because of the old viewer's queue, whose drain report would
    // now be ignored. Left paused, it would not be read and its Hello would not arrive.
    if (child_.paused()) child_.resume(shared_from_this());
    toChild(ViewerMsg{true});
}

void WebSession::onSpawned(pid_t pid, int fd) {
    if (pid <= 0) {
        finish(kNoticeNoSession, CloseCode::try_again_later);
        return;
    }
    pid_ = pid;
    // The descriptor is handed to child_ before the check of finishing_, so that killChild closes
    // it in that case too.
    child_.assign(fd);
    host_.sessionStarted(pid_, shared_from_this());
    if (finishing_) {  // the server stopped meanwhile
        // The finish that ran earlier found pid_ at -1 and had no process to kill, and calling
        // finish again would return at once; so the process is ended here directly.
        killChild();
        return;
    }
    logLine("session " + std::to_string(pid_) + " started for " + client_);
    // The code turns live on the server's thread: the verdict comes back to this one.
    code_ = std::make_shared<CodeTurn>(host_.codeTurns(), client_, "session " + std::to_string(pid_),
                                       [weak = weak_from_this(), &ctx = ctx_](Verdict v) {
                                           // The callback holds the session weakly, since the
                                           // session itself holds the CodeTurn: a verdict for a
                                           // session that is gone is dropped.
                                           net::post(ctx, [weak, v] {
                                               if (auto self = weak.lock()) {
                                                   {
                                                       std::lock_guard lock(self->roomMutex_);
                                                       self->codeAsked_ = false;
                                                   }
                                                   self->toChild(CodeVerdictMsg{v});
                                               }
                                           });
                                       });
    child_.read(shared_from_this());
    // Goes out in the order typed. pid_ was set in this same handler on the session's thread, so
    // no later key can get ahead of the early ones.
    for (std::string& framed : std::exchange(early_, {})) child_.send(std::move(framed), shared_from_this());
    armLimits();
}

// One timer serves both the warning and the deadlines. With a warning due at minute 14 and a
// deadline at 15, it fires at 14, sends the notice, sets idleTold_ and is armed again for 15. Keys
// need not move it: if the limits have shifted meanwhile, expired gives None and the timer is set
// from the new times.
void WebSession::armLimits() {
    const bool warn = !idleTold_ && limits_->idleWarning() < limits_->nextDeadline();
    limitTimer_.expires_at(warn ? limits_->idleWarning() : limits_->nextDeadline());
    limitTimer_.async_wait([self = shared_from_this()](error_code e) {
        // Cancelling does not recall a handler that is already queued with no error, hence the
        // second test.
        if (e || self->finishing_) return;
        const auto now = SessionClock::now();
        switch (self->limits_->expired(now)) {
            case SessionLimits::Expiry::Idle:
                self->finish(kNoticeIdle, CloseCode::normal);
                return;
            case SessionLimits::Expiry::Lifetime:
                self->finish(kNoticeLifetime, CloseCode::normal);
                return;
            case SessionLimits::Expiry::None:
                if (!self->idleTold_ && now >= self->limits_->idleWarning()) {
                    self->idleTold_ = true;
                    self->toViewer(encode(Notice{std::string(kNoticeIdleSoon)}));
                }
                self->armLimits();
                return;
        }
    });
}

void WebSession::viewerMessage(ViewerLink& link, const Message& message, std::string_view bytes) {
    // A report posted by a link on another thread can arrive after a takeover, so the link is
    // compared with the present one.
    if (&link != viewer_.get() || finishing_ || !limits_) return;
    if (pid_ <= 0 && early_.size() >= kMaxEarlyKeys) return;
    double cost = 1;
    if (const auto* t = std::get_if<TypedText>(&message)) {
        cost = 0;
        // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
        // passed over. "да" is D0 B4 D0 B0, four bytes, and costs 2. A message other than typed
        // text costs 1.
        for (const char c : t->utf8) cost += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    const bool wasTold = std::exchange(idleTold_, false);
    switch (limits_->key(cost, SessionClock::now())) {
        case SessionLimits::Key::Pass:
            // Keys typed before the session process runs wait for it.
            if (pid_ <= 0) early_.push_back(frame(bytes));
            else child_.send(frame(bytes), shared_from_this());
            break;
        case SessionLimits::Key::DropAndTell:
            toViewer(encode(Notice{std::string(kNoticeTooFast)}));
            break;
        case SessionLimits::Key::Drop:
            break;
    }
    // After a warning the timer stands at a deadline. With idleTold_ cleared, arming it anew takes
    // the next warning into account again.
    if (wasTold) {
        limitTimer_.cancel();
        armLimits();
    }
}

void WebSession::viewerGone(ViewerLink& link, Gone how) {
    if (&link != viewer_.get()) return;
    // Cleared before finish, which then records "connection lost" for an open road and has no link
    // to close.
    viewer_.reset();
    if (finishing_) return;
    const auto wait = host_.resumeTime();
    // Waiting makes sense only for a lost connection with a running process that has not said End
    // and a resume time above zero; otherwise the session ends now.
    if (how != Gone::Lost || ended_ || wait <= SessionClock::duration::zero() || pid_ <= 0) {
        finish({}, how == Gone::Broke ? CloseCode::policy_error : CloseCode::going_away);
        return;
    }
    // The session waits for its viewer; the session itself records the drop in the road.
    logLine("session " + std::to_string(pid_) + " lost its viewer and waits for it");
    toChild(ViewerMsg{false});
    // With no viewer there is no queue to drain, so nothing else would resume a paused child until
    // someone attaches.
    if (child_.paused()) child_.resume(shared_from_this());
    resumeTimer_.expires_after(wait);
    resumeTimer_.async_wait([self = shared_from_this()](error_code e) {
        // The test of viewer_ covers a timer that had already fired when attach cancelled it.
        if (!e && !self->viewer_) self->finish({}, CloseCode::going_away);
    });
}

void WebSession::viewerDrained(ViewerLink& link) {
    if (&link == viewer_.get() && child_.paused()) child_.resume(shared_from_this());
}

void WebSession::onSessionGone(bool broken) {
    // An end is clean only when End came first and the channel did not break. After finish has
    // run, this call changes nothing.
    const bool clean = !broken && ended_;
    finish(clean ? std::string_view{} : kNoticeCrashed, clean ? CloseCode::normal : CloseCode::internal_error);
}

void WebSession::onSessionMessage(std::string_view body) {
    // `body` must not be empty: its first byte is the type. In the switch below, a handled message
    // returns, while a break leads to the refusal at the bottom, which ends the session.
    const auto type = static_cast<Type>(static_cast<unsigned char>(body[0]));
    switch (type) {
        case Type::CodeCheck:
        case Type::PlaceMsg:
        case Type::Journal: {
            Decoded d = decode(body);
            if (!d.message) break;
            if (type == Type::CodeCheck) {
                // A code typed at the entry: a let-through that came too late (the entry had ended
                // in the session) was not taken, and the code's own verdict stands.
                {
                    std::lock_guard lock(roomMutex_);
                    codeAsked_ = true;
                    letThroughBy_.clear();
                }
                // The CodeTurn is used on the server's thread, so the request is posted there with
                // its own reference to it.
                net::post(host_.codeTurns().context(),
                          [code = code_, typed = std::move(std::get<CodeCheck>(*d.message).typed)]() mutable {
                              code->request(std::move(typed));
                          });
            } else if (type == Type::PlaceMsg) {
                std::lock_guard lock(roomMutex_);
                place_ = std::move(std::get<PlaceMsg>(*d.message).place);
                placeSinceUs_ = journal::nowUs();
                // A new stop at the hidden entry starts without a let-through; a name left from an
                // earlier one would otherwise block letThrough and be credited in the journal.
                if (place_.place == Place::HiddenEntry) letThroughBy_.clear();
            } else {
                journalEvent(std::get<JournalEvent>(*d.message).json);
            }
            return;
        }
        case Type::End:
        case Type::Hello:
        case Type::Cells:
        case Type::Cursor:
        case Type::Mode:
        case Type::Graphics:
        case Type::Beep:
        case Type::PrintFile:
            // Checked without building the message; the replica takes the bytes themselves.
            if (!check(body).empty() || !replica_.applyEncoded(body)) break;
            if (type == Type::End) {
                ended_ = true;
                awaitingHello_ = false;  // the end goes to the viewer whatever it has of the screen
            }
            // Cleared before the message is queued below, so the Hello itself is the first screen
            // message the returned viewer gets.
            if (type == Type::Hello) awaitingHello_ = false;
            if (type != Type::PrintFile && !watchers_.empty()) forWatchers_.push_back(body);
            // Without a viewer the screen goes nowhere: the next one gets it whole.
            if (!awaitingHello_ && viewer_) forViewer_.push_back(body);
            return;
        default:
            break;
    }
    // Messages gathered earlier in the same read are dropped with the refused one; the viewer gets
    // the crash notice instead.
    forViewer_.clear();
    forWatchers_.clear();
    finish(kNoticeCrashed, CloseCode::internal_error);
}

namespace {

// One message, or a Batch of several (more than one Batch only when they do not fit in one).
template <class Send>
void sendTogether(const std::vector<std::string_view>& parts, Send send) {
    if (parts.size() == 1) {
        send(std::string(parts.front()));
        return;
    }
    BatchWriter batch;
    for (const std::string_view part : parts) {
        // Order is kept by sending the full batch before going on. If A and B fit and C does not,
        // A and B leave together and C opens the next batch; a C too big even for an empty batch
        // goes alone.
        if (!batch.fits(part.size()) && batch.count() > 0) {
            send(std::move(batch.bytes()));
            batch.start();
        }
        if (!batch.fits(part.size())) {
            send(std::string(part));
            continue;
        }
        batch.add(part);
    }
    if (batch.count() > 0) send(std::move(batch.bytes()));
}

}  // namespace

// The gathered parts are views of the bytes just read, so both lists are sent and emptied here
// rather than kept for the next read.
void WebSession::onSessionRead() {
    if (!forWatchers_.empty()) {
        sendTogether(forWatchers_, [&](std::string bytes) {
            for (auto it = watchers_.begin(); it != watchers_.end();) {
                auto w = it->lock();
                // Watchers that are gone or closed are removed as they are met; erase gives the
                // next one, so the iterator moves on only after a send.
                if (!w || w->closed()) {
                    it = watchers_.erase(it);
                    continue;
                }
                w->send(bytes);
                ++it;
            }
        });
        forWatchers_.clear();
    }
    if (!forViewer_.empty()) {
        if (viewer_) sendTogether(forViewer_, [&](std::string bytes) { toViewer(std::move(bytes)); });
        forViewer_.clear();
        // Stops reading from the session while the viewer lags, which bounds the queue;
        // viewerDrained resumes it. Watchers play no part in this.
        if (viewer_ && viewer_->queued() > kMaxQueuedToViewer) child_.pause();
    }
}

void WebSession::toViewer(std::string bytes) {
    // Without a viewer the bytes are dropped, not stored.
    if (viewer_) viewer_->send(std::move(bytes));
}

void WebSession::toChild(const Message& m) { child_.send(frame(encode(m)), shared_from_this()); }

instructor::LiveSession WebSession::live() const {
    std::lock_guard lock(roomMutex_);
    // The last value tells the room whether the session waits to be let through: at the hidden
    // entry, with no typed code under check and not ending.
    return {id_, place_, placeSinceUs_, client_, place_.place == Place::HiddenEntry && !codeAsked_ && !finishing_};
}

bool WebSession::letThrough(const std::string& instructor, const std::string& from) {
    std::string student, group;
    {
        std::lock_guard lock(roomMutex_);
        if (place_.place != Place::HiddenEntry || codeAsked_ || finishing_ || !letThroughBy_.empty()) return false;
        // The name claims the entry under the lock, so of two instructors at once one gets true
        // and the other false. It is set before LetThrough is posted, so that journalEvent finds
        // it when the session reports the override.
        letThroughBy_ = instructor;
        student = place_.student;
        group = place_.group;
    }
    net::post(ctx_, [self = shared_from_this()] { self->toChild(LetThrough{}); });
    logLine("instructor " + instructor + " from " + from + " let session " + std::to_string(pid_) + " (" + student +
            ", " + group + ") through the hidden entry");
    return true;
}

void WebSession::addWatcher(const std::shared_ptr<instructor::Watcher>& watcher) {
    // Screen first, then the list: both happen on the session's thread, so no message falls
    // between them. When the session is ending, finish has already emptied the list, and the
    // watcher is closed here.
    for (const Message& m : replica_.wholeScreen()) watcher->send(encode(m));
    if (finishing_) {
        watcher->close();
        return;
    }
    watchers_.push_back(watcher);
}

void WebSession::journalEvent(std::string_view json) {
    std::optional<journal::Event> e = journal::eventFromJson(json);
    // An event that cannot be parsed is skipped and the session goes on.
    if (!e) return;
    // Whether a road is under way, for the viewer, with a journal or without.
    const bool ends = std::holds_alternative<journal::RoadEnded>(e->body);
    if (!host_.keepsJournal()) {
        if (ends) openRoad_.clear();
        else openRoad_ = e->road, lastSeq_ = e->seq;
        tellRoad();
        return;
    }
    // The override the room let through says who did: the server knows it, the session does not.
    if (auto* o = std::get_if<journal::OverrideDone>(&e->body); o && o->used) {
        std::lock_guard lock(roomMutex_);
        // The exchange uses the name up, so one let-through is credited to one override.
        if (!letThroughBy_.empty()) o->by = std::exchange(letThroughBy_, {});
    }
    if (auto* started = std::get_if<journal::RoadStarted>(&e->body)) {
        // These come from the viewer that started the session, even if another one is attached by
        // now.
        started->origin.frontEnd = origin_.frontEnd;
        started->origin.client = origin_.client;
        started->origin.signedIn = origin_.signedIn;
    }
    if (std::holds_alternative<journal::RoadEnded>(e->body)) {
        openRoad_.clear();
    } else {
        // Copied before the event is moved to the host; endOpenRoad needs both values if the
        // session goes first.
        openRoad_ = e->road;
        lastSeq_ = e->seq;
    }
    host_.journal(std::move(*e));
    tellRoad();
}

void WebSession::tellRoad() {
    const bool underWay = !openRoad_.empty();
    // Sends only a change: further events of the same road tell the viewer nothing new.
    if (underWay == roadTold_) return;
    roadTold_ = underWay;
    toViewer(encode(RoadMsg{underWay}));
}

// Writes the ending the session did not send itself. The number follows the last event seen, so
// after 41 it is 42, and openRoad_ is emptied so that the road is not ended twice.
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
    slot_.reset();
    // Must come before viewer_ is given up below, since an empty viewer_ is what marks the
    // connection as lost.
    endOpenRoad(ended_ ? "session ended" : !viewer_ ? "connection lost" : std::string(notice));
    limitTimer_.cancel();
    resumeTimer_.cancel();
    // A wrong code's delay stays for its client.
    if (code_) net::post(host_.codeTurns().context(), [code = code_] { code->cancel(); });
    killChild();
    for (const auto& weak : watchers_)
        if (auto w = weak.lock()) {
            w->send(encode(Notice{"Сеанс закончен."}));
            w->close();
        }
    watchers_.clear();
    host_.sessionFinished(tokenKey_);
    // viewer_ is emptied before the close, so nothing more is sent to this link and its later
    // reports are ignored.
    if (viewer_) std::exchange(viewer_, {})->close(notice, code);
}

void WebSession::killChild() {
    // The session has nothing left to keep: SIGKILL ends it, and it goes before the socket closes, so
    // that a session never sees its socket gone first and ends in its own way. One that said End is
    // let finish first, with its socket gone. The server reaps it.
    if (pid_ > 0 && !ended_) ::kill(pid_, SIGKILL);
    child_.close();
    if (pid_ <= 0 || !ended_) return;
    // The handler holds the session, which thus outlives its removal from the server until the
    // grace is over.
    graceTimer_.expires_after(kEndGrace);
    graceTimer_.async_wait([self = shared_from_this()](error_code e) {
        // The process may have been reaped meanwhile and its number given to another, so the
        // server is asked before the signal.
        if (!e && self->host_.sessionAlive(self->pid_)) ::kill(self->pid_, SIGKILL);
    });
}

}  // namespace kelm::serve
