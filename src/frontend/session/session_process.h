// The remote front-end: the session process's side of the remote screen protocol (protocol.h). The
// console's screen model goes out on a socket as what changed (cells, the graphics band, the cursor),
// beeps and the print files with it; keys, the server's verdicts on instructor codes come back.
//
// The socket is a stream to the server (a socketpair end that `kelm serve` gives its session
// process). The messages of one update (what the dialog sent between two waits) are written in one
// write, at the wait (or during long work, kGraphicsInterval after the last). Writes block, so that a
// server that cannot keep up slows the session down instead of queueing without end; reads never
// block the dialog except at its waits, which sleep in the kernel until the socket has something,
// their deadline or a signal (no polling: an idle session costs nothing). When the socket ends
// (the viewer went away and the server closed it, or the server is gone) the program ends as on an
// interrupt and inputEnded() says so.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "console/console.h"
#include "frontend/front_end.h"
#include "protocol/protocol.h"

namespace kelm {

class SessionDisplay : public FrontEnd {
  public:
    // The screen goes out at its next wait, or during long work this long after the first change
    // held back (what changed in between goes along).
    static constexpr auto kGraphicsInterval = std::chrono::milliseconds(40);

    // Takes the socket (closed by the destructor) and sends Hello.
    explicit SessionDisplay(int fd);
    ~SessionDisplay() override;
    SessionDisplay(const SessionDisplay&) = delete;
    SessionDisplay& operator=(const SessionDisplay&) = delete;

    void present(const Console& console) override;
    void bell() override;
    // Tells the server where the dialog stands (the instructor room's list).
    void reached(const DialogPlace& place) override;
    // Waits, taking keys meanwhile; an interrupt (Ctrl+C from the viewer, the socket's end) ends the
    // wait at once.
    void sleepFor(std::chrono::microseconds duration) override;

    // The next key, waiting at most `timeout` (kNoTimeout: as long as it takes), with the entry's
    // cursor shown; nothing on a timeout or an interrupt. A signal that sets the interrupt (its
    // handler calls requestInterrupt()) ends the wait at once.
    static constexpr auto kNoTimeout = std::chrono::milliseconds::max();
    std::optional<Key> waitForKey(std::chrono::milliseconds timeout);
    // Waits for a key; an interrupt or the socket's end ends the wait with ProgramInterrupted.
    Key readKey() override;
    std::optional<Key> keyWithin(std::chrono::milliseconds timeout, bool /*cursor*/) override {
        return waitForKey(timeout);
    }
    // The page draws no message line of the session's: nothing is shown.
    void showMessage(std::string_view) override {}
    // What the viewer's print key does in place of sending the print files.
    void onPrintKey(std::function<void()> print) override { printKey_ = std::move(print); }
    bool gone() const override { return ended_; }
    // Ctrl+C from the viewer (130), or the socket's end (129, with no text: the server saw the
    // connection go and ends the road itself).
    Interruption interruption() const override;
    // Sends the end (see end) once, the interrupt flag cleared first.
    void close(int status, std::string_view faultMessage) override;

    // Asks the server whether the typed code (code page 866) is the instructor code, and waits for the
    // answer; Unchecked when the socket ends first.
    protocol::Verdict checkCode(std::string_view typed);
    // One event of the road for the server's journal (JSON).
    void journal(std::string_view json);
    // The dialog's end: its status and the line to show (a numeric fault's message), then nothing more.
    void end(int status, std::string_view utf8Message);

    // Called when the server says that the viewer went away (false) or that one is attached again
    // (true, after the whole screen has gone out anew).
    void onViewer(std::function<void(bool attached)> call) { onViewer_ = std::move(call); }

    // The socket ended: no more keys can come.
    bool inputEnded() const { return ended_; }
    // Ctrl+C came from the viewer.
    bool interruptedByViewer() const { return viewerInterrupt_; }

  private:
    // Adds a message to the update that goes out at the next flush.
    void send(const protocol::Message& message);
    // Writes the update in one go.
    void flush();
    void sendScreen();
    // Writes the update (unless not `flushFirst`), then reads what the socket holds, waiting at most
    // `timeoutMs` for the first bytes (0: no wait; -1: no end), and writes what the messages read add
    // (with the update). The wait ends early on an interrupt unless `throughInterrupt`.
    void pump(int timeoutMs, bool throughInterrupt = false, bool flushFirst = true);
    // Waits until the socket can be read (true), the time is up, or a signal came (false).
    bool waitReadable(int timeoutMs, bool throughInterrupt);
    void handle(const protocol::Message& message);
    void printScreen();
    bool flushDue() const;

    int fd_;
    bool ended_ = false;
    bool viewerInterrupt_ = false;
    bool waitingForKey_ = false;
    bool held_ = false;  // a presented screen not sent yet
    std::chrono::steady_clock::time_point lastOut_{};  // the last update written (or key taken)
    std::string out_;                                   // the update's frames, not written yet
    bool afterKey_ = false;                             // a key was taken and nothing written since
    std::chrono::steady_clock::time_point heldSince_{};  // the first change held back
    const Console* console_ = nullptr;
    protocol::ScreenEncoder encoder_;
    protocol::FrameReader reader_;
    std::deque<Key> keys_;
    std::optional<protocol::Verdict> verdict_;
    Place place_ = Place::Other;
    bool letThrough_ = false;  // the instructor let the student through the hidden entry
    std::function<void(bool)> onViewer_;
    std::function<void()> printKey_;
    bool closed_ = false;
};

// The session's keys apart from its display (SessionDisplay::readKey).
class SessionKeyboard : public Keyboard {
  public:
    explicit SessionKeyboard(SessionDisplay& display) : display_(display) {}
    Key readKey() override { return display_.readKey(); }

  private:
    SessionDisplay& display_;
};

// Runs the whole dialog as a session process on the socket `fd`: the exit status (0 normal end,
// 3 numeric fault, 129 the socket ended, 130 Ctrl+C from the viewer, 70 an internal error). The
// instructor code is checked by the server.
int runSessionProcess(int fd, std::chrono::microseconds pauseStep);

}  // namespace kelm
