// The front-end contract: what the program needs of a place the dialog is shown in and typed into
// (the terminal, the window, a session of `kelm serve`), and what the thin client's screen loop uses
// of the terminal and the window.
//
// A front-end is the console's Display and its Keyboard, and besides: a key within a time limit, a
// one-line message over the bottom row, what the print keys do, whether it went away, what
// interrupted the dialog on it, and its close, which gives the screen back.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/exit_status.h"
#include "console/console.h"

namespace kelm {

// What interrupted the dialog: the program's exit status, and the text that the road in play ends
// with in the journal ("Ctrl+C", "SIGTERM", "the terminal went away", "the window was closed", …).
// An empty text leaves the road to whoever saw its front-end go (the server, for a session whose
// connection ended).
struct Interruption {
    int status = 0;
    std::string text;
    bool operator==(const Interruption&) const = default;
};

// The journal's text for an exit status of 128 + a signal: "Ctrl+C", "Ctrl+\", "SIGTERM", "SIGHUP",
// "signal N".
std::string signalText(int status);

class FrontEnd : public Display, public Keyboard {
  public:
    // readKey (the Keyboard's) waits for a key; an interrupt ends the wait with ProgramInterrupted.

    // The next key, waiting at most `timeout`; nothing on a timeout or an interrupt. `cursor`: the
    // entry's cursor is shown meanwhile where the front-end draws one (not for keys typed ahead).
    virtual std::optional<Key> keyWithin(std::chrono::milliseconds timeout, bool cursor) = 0;
    // A one-line message (UTF-8) over the bottom row until the next key; the model is untouched.
    virtual void showMessage(std::string_view utf8) = 0;
    // What the print keys do in place of saving the screen presented (a thin client asks its server);
    // an empty function: they save it.
    virtual void onPrintKey(std::function<void()> print) = 0;
    // The front-end went away (the terminal or the socket ended, the window was closed): no key can
    // come any more.
    virtual bool gone() const = 0;
    // What interrupted the dialog, once ProgramInterrupted has ended it.
    virtual Interruption interruption() const = 0;
    // Gives the screen back once the dialog has ended with `status` (a numeric fault's message with
    // it). Further calls do nothing.
    virtual void close(int status, std::string_view faultMessage) = 0;
};

}  // namespace kelm
