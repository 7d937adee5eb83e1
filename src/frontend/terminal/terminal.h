// The terminal backend: presents the console's screen model in a terminal through ncursesw and
// reads its keys.
//
// The terminal is brought into the program's modes when the TerminalDisplay is made, and its settings
// of that moment are put back when it is closed or destroyed, whatever way the program ends. Output
// flow control (Ctrl+S) is off meanwhile, so that no write can block the program against its signals.
// Ctrl+C, SIGTERM and SIGHUP set the console's interrupt flag; the console ends the program at its
// next output, and a key wait or a pause ends at once. A SIGHUP that the program was started with
// ignored (nohup) stays ignored; Ctrl+Z does nothing where the process group cannot be stopped (a
// session leader's group, as in `ssh -t host kelm`). A terminal smaller than 80×25 gets a message and
// the program waits there until it is large enough, refusing every key typed meanwhile with a beep;
// a resize redraws the screen.
//
// With GraphicsProtocol::Auto the terminal is asked for its device attributes at start-up without
// waiting for the answer: the first screen goes out at once, the answer is taken out of the keys when
// it comes (keys typed before it stay typed input), and the chart waits for it, up to 300 ms from the
// question, only when it is first shown.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fault.h"
#include "console/console.h"
#include "frontend/front_end.h"
#include "frontend/terminal/graphics_view.h"
#include "frontend/terminal/key_parser.h"
#include "frontend/terminal/terminal_caps.h"

struct screen;  // ncurses' SCREEN

namespace kelm {

class ProgramSignals;

// The number of the signal (SIGINT, SIGTERM, SIGHUP) that asked the program to end, or 0.
int terminationSignal() noexcept;

// The message shown while the terminal is smaller than 80×25.
std::wstring tooSmallMessage(int cols, int rows);

class TerminalDisplay : public FrontEnd {
  public:
    // Takes over the terminal on `out` and `in` (the standard streams by default); `termName` as for
    // newterm (nullptr: $TERM). With GraphicsProtocol::Auto the terminal is asked what it can draw.
    explicit TerminalDisplay(GraphicsProtocol graphics = GraphicsProtocol::Auto, std::FILE* out = stdout,
                             std::FILE* in = stdin, const char* termName = nullptr);
    ~TerminalDisplay() override;
    TerminalDisplay(const TerminalDisplay&) = delete;
    TerminalDisplay& operator=(const TerminalDisplay&) = delete;

    void present(const Console& console) override;
    void bell() override;
    // Sleeps in short slices; an interrupt ends the wait with ProgramInterrupted.
    void sleepFor(std::chrono::microseconds duration) override;

    // Gives the terminal back: modes restored, cursor visible. Further calls do nothing.
    void close();
    void close(int status, std::string_view faultMessage) override;
    bool open() const { return screen_ != nullptr; }

    // After a change of the terminal's size: shows the last presented model again, or the message
    // and the wait while the terminal is too small.
    void redraw();

    // The terminal gives no more keys (it was closed).
    bool inputEnded() const { return inputEnded_; }
    // How the chart is drawn: the protocol given, or the one learned from the terminal (once the
    // chart has been shown, or once the terminal has answered).
    GraphicsProtocol graphicsProtocol() const { return view_.protocol(); }
    // The number of chart renders so far (each symbol rendering or picture sent).
    long chartRenders() const { return chartRenders_; }

    // The next key, waiting at most `timeoutMs` for the terminal to send something. UTF-8 becomes
    // Char keys of code page 866 bytes, or Refused keys for invalid sequences and characters that
    // code page 866 lacks. Ctrl+P and F12 save the screen (saveScreen) at once and give no key.
    std::optional<Key> nextKey(int timeoutMs);
    // Waits for a key, polling for the interrupt flag; a resize redraws and goes on waiting, and so
    // does a print key once the screen is saved. EndOfInput once the terminal gives no more keys.
    Key readKey() override;
    std::optional<Key> keyWithin(std::chrono::milliseconds timeout, bool cursor) override;
    bool gone() const override { return inputEnded_; }
    // A signal's (terminationSignal), else the terminal's end ("the terminal went away", 129), else
    // Ctrl+C.
    Interruption interruption() const override;
    // Takes in, without waiting, what the terminal has sent: the print keys act at once, all other
    // keys wait for nextKey in the order typed. The pauses and the long work call it, so that the
    // screen can be saved at any moment.
    void pollKeys();
    // Saves what the screen shows; on a failure one beep and a one-line message on the bottom row,
    // which the next key takes away.
    void printScreen();
    // What the print keys do in place of saving the screen presented (a thin client asks its server).
    void onPrintKey(std::function<void()> print) override { printKey_ = std::move(print); }
    // A one-line message (UTF-8) over the bottom row until the next key; the model is untouched.
    void showMessage(std::string_view utf8) override;
    // The message line shown over the bottom row, empty when none.
    const std::wstring& messageLine() const { return message_; }

  private:
    // One byte or function key as curses gives it.
    struct RawKey {
        bool isFunctionKey = false;
        int code = 0;  // a byte 0–255, or a curses KEY_ code
    };
    struct Snapshot {
        ScreenMode mode = ScreenMode::Text;
        TextGrid grid{80};
        int cursorRow = 1;
        int cursorCol = 1;
    };

    // One key from curses, waiting at most `timeoutMs`.
    std::optional<RawKey> readCurses(int timeoutMs);
    // One byte or function key, waiting at most `timeoutMs` (−1: forever) and drawing a chart frame
    // held back by the rate limit within the wait; nothing on a timeout.
    std::optional<RawKey> readRaw(int timeoutMs);
    // Reads what comes within `timeoutMs` into the key parser, and on to the end of a sequence that it
    // began; false when nothing came.
    bool readInput(int timeoutMs, bool drawChart = true);
    void feed(const RawKey& key);
    // The parser's events (those held back while the chart waited for the answer first): keys for
    // nextKey, the print key and a resize at once, the answer for the chart.
    void takeEvents();
    // The graphics protocol from the terminal's answer, when it was asked for.
    void takeAnswer(const std::string& answer);
    // The graphics protocol from the answer, or from none once the wait for it is over.
    void learnGraphics(bool wait);
    bool chartUnchanged(const Console& console) const;
    bool sizeLargeEnough() const;
    void followTerminalSize();
    void waitUntilLargeEnough();
    void showTooSmall();
    void draw(bool full);
    void drawText(bool full);
    // The chart screen through the graphics view: symbols in the cells, or a picture after them.
    void drawGraphics();
    void sendPicture();
    void paintAroundPicture(GraphicsView::CellArea covered);
    // The terminal's default background: a colour of the text palette while a chart picture shows,
    // −1 for the terminal's own (restored on the way back to the text screen and on every way out).
    void setPictureBackground(int colour);
    // A chart frame held back by the rate limit is drawn once the limit allows (in pauses and key
    // waits).
    void drawPendingGraphics(bool force);
    void putCell(int y, int x, unsigned char ch, std::uint8_t attr);
    // Reads what comes within `timeoutMs` and takes its events; false when nothing came.
    bool takeInput(int timeoutMs);
    void drawMessage();
    void dismissMessage();
    void putCell(int y, int x, char32_t ch, int fg, int bg, bool blink);

    GraphicsView view_;
    std::FILE* out_;
    int inFd_;
    termios startModes_{};  // the terminal's settings when the program took it over
    bool haveStartModes_ = false;
    bool attributesAsked_ = false;  // the answer is awaited; the protocol is not chosen yet
    std::chrono::steady_clock::time_point attributesAskedAt_{};
    int cellWidth_ = 0;
    int cellHeight_ = 0;
    KeyParser parser_;
    std::deque<KeyEvent> heldEvents_;  // read while the chart waited for the answer, taken in order
    long chartRenders_ = 0;
    GraphicsScreen renderedPicture_;  // the chart model as last rendered
    TextGrid renderedText_{40};
    const Console* console_ = nullptr;  // the console last presented, for the chart's redraws
    struct ::screen* screen_ = nullptr;
    std::unique_ptr<ProgramSignals> signals_;  // the program's handlers, the dispositions before them
    ColourPairs pairs_{false, 0, 0};  // no colour until curses has started its colours
    bool graphicsPending_ = false;
    bool pictureShown_ = false;
    int pictureBackground_ = -1;
    int paintedAround_ = -1;  // the colour of the cells around the picture since the last full drawing
    std::chrono::steady_clock::time_point lastGraphicsDraw_{};
    bool havePresented_ = false;
    bool drawnOnce_ = false;  // the terminal shows the model (no full redraw needed)
    bool inputEnded_ = false;
    int quickFailures_ = 0;
    std::deque<Key> keys_;   // keys read ahead (in pauses, or several from one sequence)
    std::wstring message_;   // the one-line message over the bottom row
    std::function<void()> printKey_;
    Snapshot shown_;         // the last presented model
    TextGrid onScreen_{80};  // what the terminal shows of the text screen
};

// The terminal's keys apart from its display (TerminalDisplay::readKey).
class TerminalKeyboard : public Keyboard {
  public:
    explicit TerminalKeyboard(TerminalDisplay& display) : display_(display) {}
    Key readKey() override { return display_.readKey(); }

  private:
    TerminalDisplay& display_;
};

}  // namespace kelm
