// Runs the built kelm in a detached tmux session of its own and reads its screen back: text and
// the colours of every cell, as a student would see them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::e2e {

using namespace std::chrono_literals;

// Colours of one terminal cell in the 16-colour text palette (0 black, 1 blue, … 14 yellow,
// 15 white); −1 where the terminal's default colour stands.
struct CellStyle {
    int fg = -1;
    int bg = -1;
    bool blink = false;
};

struct CellView {
    std::string ch;  // the character, UTF-8
    CellStyle style;
};

struct SessionOptions {
    std::vector<std::string> args;  // after kelm --pause-step-us 0
    int cols = 80;
    int rows = 25;
    std::string term = "screen-256color";
    std::string stdinFrom;  // a file for the program's standard input, or the pane
    bool pauseStepZero = true;
    std::string before;  // a shell command run in the terminal just before the program ("sleep 1")
    std::vector<std::string> launcher;  // a command that starts the program ("setpriv", "--reuid=…")
    std::string binary;                 // the program, when not the built kelm

    SessionOptions& first(std::string command) { return before = std::move(command), *this; }
    // KELM_PRINT_DIR of the program; empty: a fresh folder of the session (TmuxSession::printFolder).
    std::string printDir;
    // KELM_JOURNAL of the program: off unless a test gives a journal.
    std::string journal = "off";
    SessionOptions& journalAt(std::string location) { return journal = std::move(location), *this; }
    // Starts `program` (the built kelm when empty) through the launcher's command.
    SessionOptions& runBy(std::vector<std::string> command, std::string program = {}) {
        return launcher = std::move(command), binary = std::move(program), *this;
    }

    SessionOptions& size(int c, int r) { return cols = c, rows = r, *this; }
    SessionOptions& terminal(std::string t) { return term = std::move(t), *this; }
    SessionOptions& input(std::string file) { return stdinFrom = std::move(file), *this; }
    SessionOptions& printInto(std::string folder) { return printDir = std::move(folder), *this; }
    // Runs with these arguments in place of --pause-step-us 0.
    SessionOptions& arguments(std::vector<std::string> a) {
        return args = std::move(a), pauseStepZero = false, *this;
    }
};

class TmuxSession {
  public:
    explicit TmuxSession(SessionOptions options = {});
    ~TmuxSession();
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    // Types text literally, without a line end.
    void sendKeys(std::string_view literal);
    void sendEnter();
    // A key by its tmux name: "C-c", "Escape", "BSpace", "Left", "Up", "F1", …
    void sendKey(std::string_view tmuxKey);
    // Types an answer and Enter.
    void answer(std::string_view literal) {
        sendKeys(literal);
        sendEnter();
    }
    void resize(int cols, int rows);
    // Sends a signal to the program (not to the shell around it).
    void signalProgram(int sig);
    // The program's process id (the launcher's, which becomes the program).
    int programPid() const;

    // The screen as rows of UTF-8 text, each exactly as wide as the pane (blanks kept).
    std::vector<std::string> screen() const;
    // One row, 1-based.
    std::string row(int r) const;
    // Every cell with its colours, row by row.
    std::vector<std::vector<CellView>> cells() const;
    CellView cell(int row, int col) const { return cells().at(size_t(row - 1)).at(size_t(col - 1)); }

    // Waits until `text` stands somewhere on the screen (or on row `row` when given).
    bool waitFor(std::string_view text, std::chrono::milliseconds timeout = 10s, int row = 0) const;
    // Waits until `text` is gone from the screen.
    bool waitForGone(std::string_view text, std::chrono::milliseconds timeout = 10s) const;
    // Waits for the program to end; its exit status.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = 10s) const;
    // After the end: the terminal settings (`stty -a`) as the program left them, and whether the
    // cursor is visible and the normal screen back.
    std::string sttyAfterExit() const;
    // The terminal settings (`stty -a`) just before the program started.
    std::string sttyBefore() const;
    bool cursorVisible() const;
    // The cursor's row and column (1-based).
    std::pair<int, int> cursor() const;
    // Everything the pane holds as tmux keeps it: the screen with its attributes' escapes, the normal
    // screen behind the alternate one, and the history above it.
    std::string wholeBuffer() const;
    // The pane's title, as an escape sequence of the program may set it, and tmux's paste buffers, which
    // a clipboard write of the program fills.
    std::string paneTitle() const;
    std::string pasteBuffers() const;
    bool alternateScreen() const;

    std::string dump() const;  // the screen, for failure messages

    // The folder where the program saves its screens (KELM_PRINT_DIR), and the names in it, sorted.
    const std::string& printFolder() const { return printDir_; }
    std::vector<std::string> printedFiles() const;
    // The bells the program has rung so far, and a wait until there are `count` of them.
    int bells() const;
    bool waitForBells(int count, std::chrono::milliseconds timeout = 10s) const;

  private:
    std::string tmux(const std::vector<std::string>& args, bool check = true) const;
    std::string socket_;
    std::string dir_;
    std::string printDir_;
    int cols_;
    int rows_;
};

}  // namespace kelm::e2e
