#include "frontend/session/session_process.h"

#include "base/exit_status.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <thread>

#include "base/fault.h"
#include "frontend/run_dialog.h"
#include "frontend/print/print.h"
#include "journal/event.h"
#include "journal/recorder.h"
#include "verify/code_checker.h"

namespace kelm {

using namespace protocol;

namespace {

// The signals whose handlers may set the interrupt: they are let through only inside a wait, so that
// one that comes between the look at the flag and the wait still ends it.
sigset_t interruptSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
    return set;
}

// Milliseconds from now to `end`, rounded up (0 once it is past).
int msUntil(std::chrono::steady_clock::time_point end) {
    using namespace std::chrono;
    const auto left = end - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return 0;
    return static_cast<int>(std::min<long long>(ceil<milliseconds>(left).count(), 1 << 30));
}

}  // namespace

SessionDisplay::SessionDisplay(int fd) : fd_(fd) { send(Hello{}); }

SessionDisplay::~SessionDisplay() {
    flush();
    if (fd_ >= 0) ::close(fd_);
}

void SessionDisplay::send(const Message& message) {
    if (ended_) return;
    out_ += frame(encode(message));
}

void SessionDisplay::flush() {
    if (out_.empty()) return;
    std::size_t done = 0;
    while (!ended_ && done < out_.size()) {
        const ssize_t n = ::send(fd_, out_.data() + done, out_.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended_ = true;
            requestInterrupt();
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    out_.clear();
    lastOut_ = std::chrono::steady_clock::now();
    afterKey_ = false;
}

void SessionDisplay::sendScreen() {
    if (!console_) return;
    held_ = false;
    const Console& con = *console_;
    const CursorMsg cursor{con.cursorRow() - 1, con.cursorCol() - 1,
                           waitingForKey_ && con.mode() == ScreenMode::Text};
    for (const Message& m : encoder_.update(con.mode(), con.textScreen(), con.graphics(), con.chartText(), cursor))
        send(m);
}

void SessionDisplay::present(const Console& console) {
    console_ = &console;
    // The screen goes out at the next wait, with all that changed before it. The chart is drawn point
    // by point, and work without waits (at pause 0) changes the text screen many times in a row:
    // there the screen goes out kGraphicsInterval after the first change held back.
    const auto now = std::chrono::steady_clock::now();
    if (!held_) {
        held_ = true;
        heldSince_ = now;
    }
    if (now - heldSince_ >= kGraphicsInterval) {
        sendScreen();
        pump(0);
    } else {
        pump(0, false, false);  // what is held back goes with the screen
    }
}

bool SessionDisplay::flushDue() const { return std::chrono::steady_clock::now() - lastOut_ >= kGraphicsInterval; }

void SessionDisplay::bell() {
    if (held_) sendScreen();  // the beep comes with the screen it belongs to
    send(Beep{});
}

bool SessionDisplay::waitReadable(int timeoutMs, bool throughInterrupt) {
    static const sigset_t signals = interruptSignals();
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &signals, &before);
    int r = 0;
    if (throughInterrupt || !interruptRequested()) {
        pollfd p{fd_, POLLIN, 0};
        timespec ts{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
        // The signals blocked here come through inside the wait only, and end it.
        r = ::ppoll(&p, 1, timeoutMs < 0 ? nullptr : &ts, &before);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return r > 0;
}

void SessionDisplay::pump(int timeoutMs, bool throughInterrupt, bool flushFirst) {
    if (flushFirst) flush();
    const std::size_t before = out_.size();
    if (timeoutMs != 0 && !ended_ && !waitReadable(timeoutMs, throughInterrupt)) return;
    for (;;) {
        if (ended_) break;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            ended_ = true;
            requestInterrupt();
            break;
        }
        reader_.feed({buf, static_cast<std::size_t>(n)});
        while (auto bytes = reader_.next()) {
            const Decoded d = decode(*bytes);
            // Only the server writes here; anything it would not send ends the session.
            if (!d.message) {
                ended_ = true;
                requestInterrupt();
                break;
            }
            handle(*d.message);
        }
        if (!reader_.error().empty()) {
            ended_ = true;
            requestInterrupt();
            break;
        }
    }
    // What the messages asked for (the whole screen for a viewer back, print files) goes at once.
    if (flushFirst || out_.size() != before) flush();
}

void SessionDisplay::handle(const Message& message) {
    if (const auto* t = std::get_if<TypedText>(&message)) {
        for (const Key& k : keysOfTypedText(t->utf8)) keys_.push_back(k);
    } else if (const auto* k = std::get_if<KeyMsg>(&message)) {
        switch (k->key) {
            case KeyCode::Enter:
                keys_.push_back(Key{Key::Enter, 0});
                break;
            case KeyCode::Backspace:
                keys_.push_back(Key{Key::Backspace, 0});
                break;
            case KeyCode::Left:
                keys_.push_back(Key{Key::Left, 0});
                break;
            case KeyCode::Esc:
                keys_.push_back(Key{Key::Esc, 0});
                break;
            case KeyCode::Interrupt:
                viewerInterrupt_ = true;
                requestInterrupt();
                break;
            case KeyCode::Print:
                if (printKey_)
                    printKey_();
                else
                    printScreen();
                break;
            default:  // the other arrows and the function keys: keys the entry ignores, as in the terminal
                keys_.push_back(Key{Key::Other, 0});
                break;
        }
    } else if (const auto* v = std::get_if<CodeVerdictMsg>(&message)) {
        verdict_ = v->verdict;
    } else if (std::holds_alternative<LetThrough>(message)) {
        // Only at the hidden entry: the entry ends there, and its check is the instructor's yes.
        if (place_ == Place::HiddenEntry && !letThrough_) {
            letThrough_ = true;
            keys_.clear();
            // An empty entry is no code and is not checked: the entry gets one character (a blank
            // is drawn for it, as for any) and its end.
            keys_.push_back(Key{Key::Char, '*'});
            keys_.push_back(Key{Key::Enter, 0});
        }
    } else if (const auto* viewer = std::get_if<ViewerMsg>(&message)) {
        if (viewer->attached) {
            // The viewer's copy starts over with the Hello: the whole screen goes out again.
            send(Hello{});
            encoder_ = ScreenEncoder();
            sendScreen();
        }
        if (onViewer_) onViewer_(viewer->attached);
    } else {
        // A screen message from the server: not the session's to take.
        ended_ = true;
        requestInterrupt();
    }
}

void SessionDisplay::printScreen() {
    if (!console_) return;
    const std::string stem = printStem(console_->printLabel(), std::chrono::system_clock::now());
    for (ScreenFile& f : screenFiles(*console_)) send(PrintFile{stem + f.extension, std::move(f.content)});
}

void SessionDisplay::sleepFor(std::chrono::microseconds duration) {
    using namespace std::chrono;
    const auto end = steady_clock::now() + duration;
    for (;;) {
        if (interruptRequested()) return;
        // A pause is a wait: the screen since the key goes out with the first one.
        if (held_ && (afterKey_ || flushDue())) sendScreen();
        const auto now = steady_clock::now();
        if (now >= end) {
            pump(0);
            return;
        }
        if (end - now < milliseconds(1)) {
            // Below a millisecond: the rest is slept, the keys are read at the next wait.
            pump(0);
            std::this_thread::sleep_for(end - steady_clock::now());
            return;
        }
        // Until the end, or until a held screen is due.
        // Until the end, or until a held screen is due (what waits goes with it then).
        const auto until = held_ ? std::min(end, lastOut_ + kGraphicsInterval) : end;
        pump(std::max(1, msUntil(until)), false, !held_);
    }
}

std::optional<Key> SessionDisplay::waitForKey(std::chrono::milliseconds timeout) {
    using namespace std::chrono;
    waitingForKey_ = true;
    struct Reset {
        SessionDisplay& d;
        ~Reset() { d.waitingForKey_ = false; }
    } reset{*this};
    const bool forever = timeout == kNoTimeout;
    const auto deadline = forever ? steady_clock::time_point::max() : steady_clock::now() + timeout;
    bool shown = false;
    for (;;) {
        if (!keys_.empty()) {
            // A key typed ahead is taken without a wait: the screen goes with the next one that
            // waits. What the key changes goes with that wait (or, in long work, kGraphicsInterval
            // on), in one update.
            const Key k = keys_.front();
            keys_.pop_front();
            lastOut_ = steady_clock::now();
            afterKey_ = true;
            return k;
        }
        if (interruptRequested() || ended_) {
            flush();
            return std::nullopt;
        }
        if (!shown) {
            sendScreen();  // the screen with the entry's cursor, before the wait
            shown = true;
        }
        if (forever) {
            pump(-1);
        } else {
            const int left = msUntil(deadline);
            if (left == 0) {
                flush();
                return std::nullopt;
            }
            pump(left);
        }
    }
}

void SessionDisplay::reached(const DialogPlace& place) {
    place_ = place.place;
    send(PlaceMsg{place});
}

Verdict SessionDisplay::checkCode(std::string_view typed) {
    if (std::exchange(letThrough_, false)) return Verdict::Accepted;
    verdict_.reset();
    send(CodeCheck{std::string(typed.substr(0, kMaxCodeBytes))});
    // The answer is waited for even through an interrupt, so that the hidden entry's result stands
    // before the program ends; only the socket's end gives up.
    while (!verdict_ && !ended_) pump(-1, true);
    const Verdict v = verdict_.value_or(Verdict::Unchecked);
    verdict_.reset();
    return v;
}

void SessionDisplay::journal(std::string_view json) {
    if (json.size() <= kMaxJournalBytes) send(JournalEvent{std::string(json)});
}

void SessionDisplay::end(int status, std::string_view utf8Message) {
    sendScreen();
    send(End{status, std::string(utf8Message)});
    flush();
}

Key SessionDisplay::readKey() {
    for (;;) {
        if (interruptRequested()) throw ProgramInterrupted();
        if (const auto key = waitForKey(kNoTimeout)) return *key;
    }
}

Interruption SessionDisplay::interruption() const {
    if (ended_ && !viewerInterrupt_) return {kExitHangUp, ""};
    return {kExitInterrupted, "Ctrl+C"};
}

void SessionDisplay::close(int status, std::string_view faultMessage) {
    if (std::exchange(closed_, true)) return;
    clearInterrupt();
    end(status, faultMessage);
}

namespace {

// The instructor code is the server's to check: the session only asks.
class RemoteCodeChecker final : public CodeChecker {
  public:
    explicit RemoteCodeChecker(SessionDisplay& display) : display_(display) {}
    CodeVerdict check(std::string_view typedCp866) override {
        switch (display_.checkCode(typedCp866)) {
            case Verdict::Accepted:
                return CodeVerdict::Accepted;
            case Verdict::Wrong:
                return CodeVerdict::Wrong;
            default:
                return CodeVerdict::Unchecked;
        }
    }
    std::string problem() const override { return "the server did not check the code"; }

  private:
    SessionDisplay& display_;
};

// The road's events go to the server, which writes them into its journal.
class ServerEventSink final : public journal::EventSink {
  public:
    explicit ServerEventSink(SessionDisplay& display) : display_(display) {}
    void put(journal::Event event) override { display_.journal(journal::toJson(event)); }

  private:
    SessionDisplay& display_;
};

}  // namespace

int runSessionProcess(int fd, std::chrono::microseconds pauseStep) {
    // The session's standard error is the server's log; its standard output goes nowhere: the fault's
    // message goes to the server with the end.
    const DialogReport report{"kelm session " + std::to_string(::getpid()) + ": ended by an error: ", false};
    return runReported(
        [&] {
            SessionDisplay display(fd);
            RemoteCodeChecker checker(display);
            ServerEventSink sink(display);
            journal::RoadRecorder recorder(journal::localOrigin("web"), sink);
            display.onViewer([&](bool attached) { recorder.record(journal::ConnectionChanged{!attached}); });
            // A road cut off by a lost connection, or by an error, is ended by the server, which saw
            // the session go.
            return playDialogOn(display, {checker, &recorder, pauseStep, false});
        },
        report);
}

}  // namespace kelm
