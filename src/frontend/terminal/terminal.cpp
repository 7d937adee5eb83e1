// The terminal backend on ncursesw.
#include "frontend/terminal/terminal.h"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "base/cp866.h"
#include "console/graphics_image.h"
#include "frontend/print/print.h"
#include "frontend/program_signals.h"
#include "frontend/terminal/terminal_caps.h"

// ncurses last: its macros (timeout, erase, clear, …) would clash with names above.
#include <curses.h>

namespace kelm {
namespace {

constexpr int kNeedCols = 80;
constexpr int kNeedRows = 25;
constexpr int kPollMs = 100;

}  // namespace

int terminationSignal() noexcept {
    return endingSignal();
}

// --- display ------------------------------------------------------------------------------------

TerminalDisplay::TerminalDisplay(GraphicsProtocol graphics, std::FILE* out, std::FILE* in,
                                 const char* termName)
    : view_(graphics), out_(out), inFd_(fileno(in)) {
    chooseUtf8Locale([](int category, const char* name) { return std::setlocale(category, name); },
                     [] { return nl_langinfo(CODESET); });
    haveStartModes_ = tcgetattr(inFd_, &startModes_) == 0;
    signals_ = std::make_unique<ProgramSignals>(ProgramSignals::Stop::Terminal);
    if (graphics == GraphicsProtocol::Auto) view_ = GraphicsView(detectGraphicsProtocol(""));
    const bool ask = askDeviceAttributes(graphics, isatty(inFd_) && isatty(fileno(out)), view_.protocol());
    if (struct winsize ws{}; ioctl(fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        cellWidth_ = ws.ws_xpixel / ws.ws_col;
        cellHeight_ = ws.ws_ypixel / ws.ws_row;
        view_.setCellPixels(cellWidth_, cellHeight_);
    }
    screen_ = newterm(termName, out, in);
    if (!screen_) throw std::runtime_error("the terminal cannot be used (TERM not known?)");
    set_term(screen_);
    // The screens are built by positioning the cursor: a terminal that cannot do it shows nothing.
    if (const char* cup = tigetstr("cup"); cup == nullptr || cup == reinterpret_cast<const char*>(-1)) {
        endwin();
        delscreen(screen_);
        screen_ = nullptr;
        if (haveStartModes_) tcsetattr(inFd_, TCSANOW, &startModes_);
        throw std::runtime_error(
            "the terminal cannot position the cursor (TERM=" +
            std::string(termName ? termName : (std::getenv("TERM") ? std::getenv("TERM") : "")) + ")");
    }
    cbreak();  // Ctrl+C still raises SIGINT
    noecho();
    nonl();
    // No output flow control: Ctrl+S would stop every write, and a program blocked in a write
    // cannot end on a signal. No read that waits: curses waits for keys in poll and then reads, and
    // a key that the terminal throws away in between (Ctrl+C, Ctrl+\ and Ctrl+Z flush the input)
    // must not leave it blocked in the read with the interrupt already taken; so the signal keys do
    // not flush, and a read finds nothing rather than waiting. Curses keeps these settings as its own
    // for every return to them.
    if (termios modes{}; tcgetattr(inFd_, &modes) == 0) {
        modes.c_iflag &= static_cast<tcflag_t>(~IXON);
        modes.c_lflag |= NOFLSH;
        modes.c_cc[VMIN] = 0;
        modes.c_cc[VTIME] = 0;
        tcsetattr(inFd_, TCSANOW, &modes);
        def_prog_mode();
    }
    keypad(stdscr, TRUE);
    set_escdelay(25);
    // Every update goes out whole, also while keys (or the terminal's answer) wait to be read.
    typeahead(-1);
    scrollok(stdscr, FALSE);
    idlok(stdscr, FALSE);
    if (has_colors() && start_color() == OK) {
        use_default_colors();  // colour pair 0 is the terminal's default colours (the chart's frame)
        pairs_ = ColourPairs(true, COLORS, COLOR_PAIRS);
        for (const ColourPairs::Pair& p : pairs_.pairs()) init_pair(p.number, p.fg, p.bg);
    }
    // The primary device attributes tell whether the terminal draws sixel pictures. The question
    // goes out now, with echo already off, and nothing waits for its answer here.
    if (ask) {
        static constexpr char kQuery[] = "\x1b[c";
        if (write(fileno(out), kQuery, sizeof kQuery - 1) == static_cast<ssize_t>(sizeof kQuery - 1)) {
            attributesAsked_ = true;
            attributesAskedAt_ = std::chrono::steady_clock::now();
        }
    }
    curs_set(1);
    erase();
    wnoutrefresh(stdscr);
    doupdate();
}

TerminalDisplay::~TerminalDisplay() {
    close();
}

void TerminalDisplay::close() {
    if (!screen_) return;
    // No stop half way through giving the terminal back.
    sigset_t stop, before;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_BLOCK, &stop, &before);
    set_term(screen_);
    setPictureBackground(-1);
    curs_set(1);
    endwin();
    delscreen(screen_);
    screen_ = nullptr;
    std::fflush(out_);
    if (haveStartModes_) tcsetattr(inFd_, TCSANOW, &startModes_);
    signals_.reset();
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

void TerminalDisplay::putCell(int y, int x, char32_t ch, int fg, int bg, bool blink) {
    const ColourPairs::Look look = pairs_.look(fg, bg, blink);
    const attr_t attrs = (look.blink ? A_BLINK : A_NORMAL) | (look.bold ? A_BOLD : A_NORMAL) |
                         (look.invisible ? A_INVIS : A_NORMAL) | (look.reverse ? A_REVERSE : A_NORMAL);
    if (ch < 32 || ch == 127) ch = U' ';
    wchar_t wc[2] = {static_cast<wchar_t>(ch), L'\0'};
    cchar_t cc;
    setcchar(&cc, wc, attrs, look.pair, nullptr);
    mvwadd_wch(stdscr, y, x, &cc);
}

void TerminalDisplay::putCell(int y, int x, unsigned char ch, std::uint8_t attr) {
    putCell(y, x, unicodeOfCp866(ch), Attr::fg(attr), Attr::bg(attr), Attr::blink(attr));
}

bool TerminalDisplay::sizeLargeEnough() const {
    return COLS >= kNeedCols && LINES >= kNeedRows;
}

// Picks up a size change that happened while no key was read (the resize key comes only then).
void TerminalDisplay::followTerminalSize() {
    struct winsize ws {};
    if (ioctl(fileno(out_), TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return;
    if (ws.ws_row != LINES || ws.ws_col != COLS) {
        resize_term(ws.ws_row, ws.ws_col);
        drawnOnce_ = false;
    }
}

std::wstring tooSmallMessage(int cols, int rows) {
    return L"Окно терминала слишком мало. Нужно не менее 80×25 символов, сейчас " + std::to_wstring(cols) +
           L"×" + std::to_wstring(rows) + L". Увеличьте окно.";
}

// The message on a cleared terminal, broken into lines at blanks to fit its width.
void TerminalDisplay::showTooSmall() {
    erase();
    const std::wstring text = tooSmallMessage(COLS, LINES);
    const int width = std::max(COLS, 1);
    std::vector<std::wstring> lines;
    std::wstring line;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find(L' ', pos);
        if (end == std::wstring::npos) end = text.size();
        std::wstring word = text.substr(pos, end - pos);
        pos = end + 1;
        while (static_cast<int>(word.size()) > width) {  // a word longer than the terminal is wide
            if (!line.empty()) lines.push_back(std::exchange(line, {}));
            lines.push_back(word.substr(0, static_cast<std::size_t>(width)));
            word.erase(0, static_cast<std::size_t>(width));
        }
        if (!line.empty() && static_cast<int>(line.size() + 1 + word.size()) > width)
            lines.push_back(std::exchange(line, {}));
        line += (line.empty() ? L"" : L" ") + word;
    }
    if (!line.empty()) lines.push_back(line);
    const int top = std::max(0, (LINES - static_cast<int>(lines.size())) / 2);
    for (std::size_t i = 0; i < lines.size() && top + static_cast<int>(i) < LINES; ++i) {
        const int left = std::max(0, (width - static_cast<int>(lines[i].size())) / 2);
        mvwaddnwstr(stdscr, top + static_cast<int>(i), left, lines[i].c_str(), width);
    }
    wnoutrefresh(stdscr);
    doupdate();
}

void TerminalDisplay::waitUntilLargeEnough() {
    while (!sizeLargeEnough()) {
        showTooSmall();
        const int cols = COLS;
        const int lines = LINES;
        while (COLS == cols && LINES == lines) {
            if (interruptRequested()) throw ProgramInterrupted();
            // The resize key brings the new size. Any other key is refused aloud, since the student
            // cannot see where it would go: one beep for what came with it (the bytes of one
            // character, or of one key's escape sequence), and nothing of it is kept.
            if (readInput(kPollMs)) {
                bool refused = !parser_.hasEvents();  // the first bytes of a character
                bool resized = false;
                const auto look = [&] {
                    while (const auto e = parser_.next()) {
                        if (e->kind == KeyEvent::DeviceAttributes) takeAnswer(e->answer);
                        else if (e->kind == KeyEvent::Resize) resized = true;
                        else if (!resized) refused = true;
                    }
                };
                look();
                if (refused)
                    while (!resized && readInput(0)) look();
                parser_.reset();
                if (refused) beep();
            }
            if (inputEnded_) throw ProgramInterrupted();
            followTerminalSize();
        }
    }
    drawnOnce_ = false;
}

void TerminalDisplay::present(const Console& console) {
    if (!screen_) return;
    set_term(screen_);
    console_ = &console;
    const bool modeChanged = havePresented_ && shown_.mode != console.mode();
    shown_.mode = console.mode();
    if (shown_.mode == ScreenMode::Text) shown_.grid = console.textScreen();
    shown_.cursorRow = console.cursorRow();
    shown_.cursorCol = console.cursorCol();
    havePresented_ = true;
    followTerminalSize();
    if (!sizeLargeEnough()) waitUntilLargeEnough();
    if (shown_.mode == ScreenMode::Graphics && attributesAsked_) learnGraphics(true);
    if (shown_.mode == ScreenMode::Graphics && !modeChanged && drawnOnce_) {
        if (!chartUnchanged(console)) {
            graphicsPending_ = true;
            drawPendingGraphics(false);
        } else if (!view_.usesPixels() && !graphicsPending_) {
            // Only the cursor may have moved: no new rendering.
            wmove(stdscr, shown_.cursorRow - 1, 2 * shown_.cursorCol - 2);
            wnoutrefresh(stdscr);
            doupdate();
        }
    } else {
        draw(!drawnOnce_ || modeChanged);
    }
    pollKeys();  // a print key typed during long work saves the screen now
}

bool TerminalDisplay::chartUnchanged(const Console& console) const {
    return console.graphics() == renderedPicture_ && console.chartText() == renderedText_;
}

namespace {
constexpr auto kGraphicsInterval = std::chrono::milliseconds(40);
}  // namespace

// The chart changes with every point of its curves and every key typed at its prompt; it is rendered
// only when it changed, at most 25 times a second.
void TerminalDisplay::drawPendingGraphics(bool force) {
    if (!screen_ || !graphicsPending_ || shown_.mode != ScreenMode::Graphics) return;
    if (!force && std::chrono::steady_clock::now() - lastGraphicsDraw_ < kGraphicsInterval) return;
    draw(false);
}

void TerminalDisplay::learnGraphics(bool wait) {
    if (!attributesAsked_) return;
    // Keys read meanwhile are kept in order; the answer, when it comes, ends the wait.
    while (wait && attributesAsked_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            attributesAskedAt_ + std::chrono::milliseconds(300) - std::chrono::steady_clock::now());
        if (left.count() <= 0 || inputEnded_) break;
        readInput(static_cast<int>(left.count()), false);
        while (auto e = parser_.next()) {
            if (e->kind == KeyEvent::DeviceAttributes)
                takeAnswer(e->answer);
            else
                heldEvents_.push_back(std::move(*e));
        }
    }
    if (attributesAsked_) {  // no answer in time: what the environment tells
        attributesAsked_ = false;
        view_ = GraphicsView(detectGraphicsProtocol(""));
        view_.setCellPixels(cellWidth_, cellHeight_);
    }
}

void TerminalDisplay::takeAnswer(const std::string& answer) {
    if (!attributesAsked_) return;  // a late answer, or one never asked for, is dropped all the same
    attributesAsked_ = false;
    view_ = GraphicsView(detectGraphicsProtocol(answer));
    view_.setCellPixels(cellWidth_, cellHeight_);
}

void TerminalDisplay::redraw() {
    if (!screen_) return;
    set_term(screen_);
    followTerminalSize();
    drawnOnce_ = false;
    if (!sizeLargeEnough()) waitUntilLargeEnough();
    if (havePresented_) {
        draw(true);
    } else {
        erase();
        wnoutrefresh(stdscr);
        doupdate();
    }
}

void TerminalDisplay::draw(bool full) {
    if (full) {
        erase();
        clearok(curscr, TRUE);
        paintedAround_ = -1;
    }
    if (shown_.mode == ScreenMode::Text) {
        if (pictureShown_ && view_.protocol() == GraphicsProtocol::Kitty) {
            std::fputs("\x1b_Ga=d,q=2\x1b\\", out_);  // kitty pictures lie above the text: take them away
            std::fflush(out_);
        }
        pictureShown_ = false;
        setPictureBackground(-1);
        curs_set(1);
        drawText(full);
    } else {
        drawGraphics();
    }
    drawnOnce_ = true;
    drawMessage();
    wnoutrefresh(stdscr);
    doupdate();
    if (shown_.mode == ScreenMode::Graphics && view_.usesPixels() && console_) {
        setPictureBackground(console_->graphics().background);
        sendPicture();
    }
}

// OSC 11 sets the terminal's default background colour; OSC 111 gives back the terminal's own.
void TerminalDisplay::setPictureBackground(int colour) {
    if (pictureBackground_ == colour) return;
    if (colour < 0) {
        std::fputs("\x1b]111\x1b\\", out_);
    } else {
        const Rgb rgb = textPaletteRgb(colour);
        char osc[40];
        std::snprintf(osc, sizeof osc, "\x1b]11;rgb:%02x/%02x/%02x\x1b\\", rgb.r, rgb.g, rgb.b);
        std::fputs(osc, out_);
    }
    std::fflush(out_);
    pictureBackground_ = colour;
}

void TerminalDisplay::drawText(bool full) {
    const TextGrid& g = shown_.grid;
    const bool wasText = onScreen_.cols() == 80;
    for (int r = 1; r <= TextGrid::kRows; ++r)
        for (int c = 1; c <= 80; ++c) {
            const Cell& cell = g.at(r, c);
            if (!full && wasText && onScreen_.at(r, c) == cell) continue;
            putCell(r - 1, c - 1, cell.ch, cell.attr);
        }
    onScreen_ = g;
    wmove(stdscr, shown_.cursorRow - 1, shown_.cursorCol - 1);
}

// The chart on the 80×25 cells: its symbols, or for a picture protocol the background colour that
// the picture then covers. The text cursor of the 40-column grid stands on terminal column 2k − 1.
void TerminalDisplay::drawGraphics() {
    graphicsPending_ = false;
    lastGraphicsDraw_ = std::chrono::steady_clock::now();
    if (!console_) return;
    renderedPicture_ = console_->graphics();
    renderedText_ = console_->chartText();
    ++chartRenders_;
    if (view_.usesPixels()) {
        // The cells in the terminal's default background, which is the chart's while the picture
        // shows (setPictureBackground): the whole window around the picture in its colour, with
        // no frame of the terminal's own idea of blue.
        cchar_t blank;
        const wchar_t space[2] = {L' ', L'\0'};
        setcchar(&blank, space, A_NORMAL, 0, nullptr);
        for (int y = 0; y < kNeedRows; ++y)
            for (int x = 0; x < kNeedCols; ++x) mvwadd_wch(stdscr, y, x, &blank);
        curs_set(0);  // the picture has the chart's text and entry; a cell cursor would stand elsewhere
    } else {
        const std::vector<TermCell> cells = view_.renderCells(*console_, kNeedCols, kNeedRows);
        for (int y = 0; y < kNeedRows; ++y)
            for (int x = 0; x < kNeedCols; ++x) {
                const TermCell& c = cells[static_cast<size_t>(y * kNeedCols + x)];
                putCell(y, x, c.ch, c.fg, c.bg, false);
            }
    }
    onScreen_ = TextGrid(40);
    wmove(stdscr, shown_.cursorRow - 1, 2 * shown_.cursorCol - 2);
}

// The cells of the 80×25 that the picture does not cover whole (its last column and row, the bottom
// row) in the chart's background colour as well, in direct colour so that they are the picture's own
// blue: the terminal's default background (OSC 11) is the chart's only where the terminal lets
// programs change its colours. Curses has them as blanks and never writes them while the picture
// shows, so that they are painted once after each full drawing of the cells.
void TerminalDisplay::paintAroundPicture(GraphicsView::CellArea covered) {
    const int colour = console_->graphics().background;
    if (paintedAround_ == colour) return;
    const Rgb rgb = textPaletteRgb(colour);
    char sgr[32];
    std::snprintf(sgr, sizeof sgr, "\x1b[0;48;2;%d;%d;%dm", rgb.r, rgb.g, rgb.b);
    std::string out = sgr;
    for (int row = 1; row <= kNeedRows; ++row) {
        const int from = row <= covered.rows ? covered.cols + 1 : 1;
        if (from > kNeedCols) continue;
        out += "\x1b[" + std::to_string(row) + ";" + std::to_string(from) + "H";
        out.append(static_cast<size_t>(kNeedCols - from + 1), ' ');
    }
    out += "\x1b[0m";
    std::fwrite(out.data(), 1, out.size(), out_);
    paintedAround_ = colour;
}

// The picture goes out after curses has drawn the cells, from the top left corner; the cursor is
// saved and restored around it, so that curses' idea of the cursor stays true.
void TerminalDisplay::sendPicture() {
    static constexpr char kSaveCursor[] =
        "\x1b"
        "7";
    static constexpr char kGoHome[] = "\x1b[1;1H";
    static constexpr char kRestoreCursor[] =
        "\x1b"
        "8";
    // The picture keeps to the rows above the last one: a sixel picture moves the cursor below
    // itself, and one reaching the last row would scroll the screen; and the last row stays free for
    // the message of a failed print, which a kitty picture would cover.
    const int rows = kNeedRows - 1;
    const std::string picture = view_.renderPixels(*console_, kNeedCols, rows);
    std::fputs(kSaveCursor, out_);
    paintAroundPicture(view_.coveredCells(kNeedCols, rows));
    std::fputs(kGoHome, out_);
    std::fwrite(picture.data(), 1, picture.size(), out_);
    std::fputs(kRestoreCursor, out_);
    std::fflush(out_);
    pictureShown_ = true;
}

void TerminalDisplay::bell() {
    if (!screen_) return;
    set_term(screen_);
    beep();
}

void TerminalDisplay::sleepFor(std::chrono::microseconds duration) {
    using namespace std::chrono;
    const auto end = steady_clock::now() + duration;
    for (;;) {
        // An interrupt cuts the pause short; the program ends at its next output.
        if (interruptRequested()) return;
        const auto now = steady_clock::now();
        if (now >= end) return;
        drawPendingGraphics(false);
        pollKeys();
        std::this_thread::sleep_for(std::min<steady_clock::duration>(end - now, milliseconds(10)));
    }
}

std::optional<TerminalDisplay::RawKey> TerminalDisplay::readCurses(int timeoutMs) {
    wtimeout(stdscr, timeoutMs);
    const auto start = std::chrono::steady_clock::now();
    // Bytes, not wide characters: the UTF-8 decoding is the program's own, so that an invalid
    // sequence is seen (and refused) rather than dropped or guessed at.
    const int r = wgetch(stdscr);
    if (r == ERR) {
        // A closed terminal answers at once, again and again; a timeout or a signal does not.
        if (timeoutMs > 0 && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1)) {
            if (++quickFailures_ >= 50) inputEnded_ = true;
        } else {
            quickFailures_ = 0;
        }
        return std::nullopt;
    }
    quickFailures_ = 0;
    return RawKey{r >= KEY_MIN, r};
}

std::optional<Key> TerminalDisplay::nextKey(int timeoutMs) {
    // A chart frame held back by the rate limit is drawn within the wait (see readRaw).
    if (keys_.empty()) takeInput(timeoutMs);
    if (keys_.empty()) return std::nullopt;
    const Key k = keys_.front();
    keys_.pop_front();
    return k;
}

void TerminalDisplay::pollKeys() {
    if (!screen_) return;
    while (takeInput(0)) {
    }
}

bool TerminalDisplay::takeInput(int timeoutMs) {
    if (!heldEvents_.empty()) {
        takeEvents();
        return true;
    }
    const bool got = readInput(timeoutMs);
    takeEvents();
    return got;
}

void TerminalDisplay::takeEvents() {
    for (;;) {
        std::optional<KeyEvent> e;
        if (!heldEvents_.empty()) {
            e = std::move(heldEvents_.front());
            heldEvents_.pop_front();
        } else {
            e = parser_.next();
        }
        if (!e) return;
        switch (e->kind) {
            case KeyEvent::DeviceAttributes:
                takeAnswer(e->answer);
                break;
            case KeyEvent::Resize:
                redraw();
                break;
            case KeyEvent::Print:
                dismissMessage();
                printScreen();
                break;
            case KeyEvent::Typed:
                dismissMessage();
                keys_.push_back(e->key);
                break;
        }
    }
}

void TerminalDisplay::printScreen() {
    if (printKey_) {
        printKey_();
        return;
    }
    if (!screen_ || !console_) return;
    const SavedScreen saved = saveScreen(*console_);
    if (saved.ok()) return;
    bell();
    showMessage(failureLine(saved, kNeedCols));
}

void TerminalDisplay::showMessage(std::string_view utf8) {
    if (!screen_) return;
    set_term(screen_);
    const std::string line(utf8);
    std::mbstate_t state{};
    const char* src = line.c_str();
    std::wstring wide(line.size() + 1, L'\0');
    const size_t n = std::mbsrtowcs(wide.data(), &src, wide.size(), &state);
    wide.resize(n == static_cast<size_t>(-1) ? 0 : n);
    message_ = wide;
    drawMessage();
    wnoutrefresh(stdscr);
    doupdate();
}

// The message in yellow on red over the bottom row, as the program's own messages stand; the model
// underneath is untouched.
void TerminalDisplay::drawMessage() {
    if (message_.empty() || !sizeLargeEnough()) return;
    int y = 0, x = 0;
    getyx(stdscr, y, x);
    for (int col = 0; col < kNeedCols; ++col)
        putCell(kNeedRows - 1, col,
                col < static_cast<int>(message_.size()) ? char32_t(message_[static_cast<size_t>(col)]) : U' ',
                14, 4, false);
    wmove(stdscr, y, x);
}

void TerminalDisplay::dismissMessage() {
    if (message_.empty()) return;
    message_.clear();
    if (!havePresented_) return;
    draw(true);  // the bottom row as the model has it, and a picture that it may have covered
}

std::optional<TerminalDisplay::RawKey> TerminalDisplay::readRaw(int timeoutMs) {
    if (!screen_) return std::nullopt;
    set_term(screen_);
    using namespace std::chrono;
    const auto end = steady_clock::now() + milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        drawPendingGraphics(false);
        if (inputEnded_) return std::nullopt;
        // A chart held back by the rate limit is drawn when the limit allows, within the wait.
        int wait = timeoutMs < 0 ? -1
                                 : static_cast<int>(std::max<long>(
                                       0, duration_cast<milliseconds>(end - steady_clock::now()).count()));
        bool forChart = false;
        if (graphicsPending_) {
            const auto due =
                duration_cast<milliseconds>(lastGraphicsDraw_ + kGraphicsInterval - steady_clock::now());
            const int untilDraw = static_cast<int>(std::max<long>(2, due.count() + 1));
            if (wait < 0 || untilDraw < wait) wait = untilDraw, forChart = true;
        }
        const auto key = readCurses(wait);
        if (!key) {
            if (forChart) continue;
            return std::nullopt;
        }
        return key;
    }
}

bool TerminalDisplay::readInput(int timeoutMs, bool drawChart) {
    using namespace std::chrono;
    if (!screen_) return false;
    set_term(screen_);
    const auto first = drawChart ? readRaw(timeoutMs) : readCurses(timeoutMs);
    const auto nothingMore = [&] {
        if (inputEnded_)
            parser_.end();
        else
            parser_.idle(steady_clock::now());
    };
    if (!first) {
        nothingMore();
        return false;
    }
    feed(*first);
    // The rest of a sequence is there at once, or comes within its time (the answer's bytes).
    while (parser_.inSequence()) {
        const auto left = ceil<milliseconds>(*parser_.deadline() - steady_clock::now()).count();
        if (const auto more = readCurses(static_cast<int>(std::max<long>(left, 0))))
            feed(*more);
        else
            nothingMore();
    }
    return true;
}

// The keys of the terminal's description that the program knows are given as such; every other
// one is some other key.
void TerminalDisplay::feed(const RawKey& key) {
    using TK = KeyParser::TerminalKey;
    const auto now = std::chrono::steady_clock::now();
    if (!key.isFunctionKey) {
        parser_.feed(static_cast<unsigned char>(key.code), now);
        return;
    }
    switch (key.code) {
        case KEY_ENTER:
            return parser_.feed(TK::Enter, now);
        case KEY_BACKSPACE:
            return parser_.feed(TK::Backspace, now);
        case KEY_LEFT:
            return parser_.feed(TK::Left, now);
        case KEY_F(12):
            return parser_.feed(TK::F12, now);
        case KEY_RESIZE:
            return parser_.feed(TK::Resize, now);
        default:
            return parser_.feed(TK::Other, now);
    }
}

// --- keyboard -----------------------------------------------------------------------------------

Key TerminalDisplay::readKey() {
    for (;;) {
        if (interruptRequested()) throw ProgramInterrupted();
        if (const auto key = nextKey(kPollMs)) return *key;
        if (inputEnded()) return Key{Key::EndOfInput, 0};
    }
}

std::optional<Key> TerminalDisplay::keyWithin(std::chrono::milliseconds timeout, bool /*cursor*/) {
    return nextKey(static_cast<int>(timeout.count()));
}

Interruption TerminalDisplay::interruption() const {
    if (const int sig = terminationSignal()) return {exitStatusOfSignal(sig), signalText(exitStatusOfSignal(sig))};
    if (inputEnded()) return {kExitHangUp, "the terminal went away"};
    return {kExitInterrupted, signalText(kExitInterrupted)};
}

void TerminalDisplay::close(int /*status*/, std::string_view /*faultMessage*/) { close(); }

}  // namespace kelm
