// The console: the screen model and every text and graphics operation on it.
#include "console/console.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>

#include "base/cp866.h"
#include "base/fault.h"
#include "base/utf8_decoder.h"
#include "console/number_format.h"

namespace kelm {
namespace {

// Relaxed ordering is enough because the flag carries no other data. It stays set until
// clearInterrupt() runs.
std::atomic<bool> interruptFlag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the interrupt flag is set from a signal handler");

// During long work without a wait the display is brought up to date at most this often; the clock
// is looked at only every kOutputsPerClockCheck outputs.
constexpr unsigned kOutputsPerClockCheck = 64;
constexpr auto kPresentInterval = std::chrono::milliseconds(40);

// Products of coordinate differences of far-off line end points need more than 64 bits.
__extension__ typedef __int128 Wide;

}  // namespace

void requestInterrupt() noexcept {
    interruptFlag.store(true, std::memory_order_relaxed);
}
bool interruptRequested() noexcept {
    return interruptFlag.load(std::memory_order_relaxed);
}
void clearInterrupt() noexcept {
    interruptFlag.store(false, std::memory_order_relaxed);
}

void Display::sleepFor(std::chrono::microseconds duration) {
    std::this_thread::sleep_for(duration);
}

Key ScriptKeyboard::readKey() {
    // The position never moves past the end, so an exhausted script answers EndOfInput on each
    // call until append() adds bytes; reading then goes on where it stopped.
    if (pos_ >= script_.size()) return Key{Key::EndOfInput, 0};
    const char c = script_[pos_++];
    switch (c) {
        case '\n':
        case '\r':
            return Key{Key::Enter, 0};
        case '\b':
            return Key{Key::Backspace, 0};
        case '\x1b':
            return Key{Key::Esc, 0};
        case '\x01':
            return Key{Key::Left, 0};
        case '\x02':
            return Key{Key::Other, 0};
        case '\x03':
            return Key{Key::Refused, 0};
        default:
            return Key{Key::Char, c};
    }
}

Key keyOfCharacter(char32_t cp) {
    const auto byte = cp866OfUnicode(cp);
    if (!byte) return Key{Key::Refused, 0};
    return Key{Key::Char, static_cast<char>(*byte)};
}

std::vector<Key> keysOfTypedText(std::string_view utf8) {
    std::vector<Key> keys;
    for (const Utf8Result& r : decodeUtf8(utf8))
        keys.push_back(r.kind == Utf8Result::Character ? keyOfCharacter(r.cp) : Key{Key::Refused, 0});
    return keys;
}

Console::Console(Display& display, Keyboard& keyboard, std::chrono::microseconds pauseStep)
    : display_(display),
      keyboard_(keyboard),
      pauseStep_(pauseStep),
      lastPresent_(std::chrono::steady_clock::now()) {}

// --- model ------------------------------------------------------------------------------------

void Console::checkInterrupt() {
    // Throwing leaves the flag set, so each later print throws again until clearInterrupt() is
    // called.
    if (interruptRequested()) throw ProgramInterrupted();
}

void Console::maybePresent() {
    // Counting first keeps the clock call out of most outputs: 63 of them return here, and the
    // 64th resets the count and looks at the time.
    if (++outputsSinceCheck_ < kOutputsPerClockCheck) return;
    outputsSinceCheck_ = 0;
    if (std::chrono::steady_clock::now() - lastPresent_ >= kPresentInterval) present();
}

void Console::mirror(ScreenMode mode, const TextGrid& textScreen, const TextGrid& chartText,
                     const GraphicsScreen& graphics, int cursorRow, int cursorCol) {
    // The mode must be taken over before the cursor is clamped, because width() depends on it:
    // column 60 stays 60 in text mode but becomes 40 in graphics mode. The current colour is left
    // alone.
    mode_ = mode;
    text80_ = textScreen;
    text40_ = chartText;
    graphics_ = graphics;
    row_ = std::clamp(cursorRow, 1, TextGrid::kRows);
    col_ = std::clamp(cursorCol, 1, width());
}

void Console::present() {
    display_.present(*this);
    // Both marks restart here, so a frame drawn at a wait also puts off the next one that
    // maybePresent() would draw.
    lastPresent_ = std::chrono::steady_clock::now();
    outputsSinceCheck_ = 0;
}

// Scrolling rule: rows 1–23 go down a row; from row 24 (and from row 25, which goes to row 24
// first) rows 2–24 move up, row 24 is blanked in the current colour. Row 25 never moves.
void Console::newLine() {
    if (row_ < 24) {
        ++row_;
        col_ = 1;
        return;
    }
    TextGrid& g = grid();
    const int cols = g.cols();
    // Rows 2–24 are copied over rows 1–23 as one run of cells, which relies on the grid storing
    // its rows one after another. The ranges overlap, but the target starts before the source, so
    // a forward copy is right.
    std::copy(&g.at(2, 1), &g.at(24, cols) + 1, &g.at(1, 1));
    std::fill(&g.at(24, 1), &g.at(24, cols) + 1, Cell{' ', attr_});
    // On the graphics screen the text rows are pixel rows: the picture scrolls with the text.
    if (mode_ == ScreenMode::Graphics) graphics_.scrollTextRows();
    // Echoed characters of a running entry move up with their cells. One on row 1 gets row 0 and
    // stays there, since the test skips 0 and so keeps the unsigned byte from wrapping to 255. Row
    // 25 does not scroll, so its entries keep their row. Outside an entry the length is 0 and
    // nothing is touched.
    for (int i = 0; i < entryLen_; ++i)
        if (entryRow_[static_cast<size_t>(i)] >= 1 && entryRow_[static_cast<size_t>(i)] <= 24)
            --entryRow_[static_cast<size_t>(i)];
    row_ = 24;
    col_ = 1;
}

void Console::putChar(unsigned char ch) {
    grid().at(row_, col_) = Cell{ch, attr_};
    // The wrap comes at once after the last column, not before the next character, so the cursor
    // is never left beyond the width. A character in the last column of row 24 therefore scrolls
    // the screen immediately.
    if (++col_ > width()) newLine();
}

// Fit rule: an item that would pass the last column starts on the next row.
void Console::writeItem(std::string_view bytes) {
    const int w = width();
    // With width 80 and the cursor in column 75, six bytes end in column 80 and stay, while seven
    // would end in 81 and move down. An item longer than a whole row also takes a new row first,
    // even from column 1.
    if (col_ + static_cast<int>(bytes.size()) - 1 > w) newLine();
    // Row by row: the cells up to the last column, then the wrap.
    while (!bytes.empty()) {
        const auto chunk = std::min(bytes.size(), static_cast<size_t>(w - col_ + 1));
        // The pointer is taken anew for each chunk, because newLine() moves the cursor to another
        // row.
        Cell* cell = &grid().at(row_, col_);
        for (size_t i = 0; i < chunk; ++i) cell[i] = Cell{static_cast<unsigned char>(bytes[i]), attr_};
        bytes.remove_prefix(chunk);
        col_ += static_cast<int>(chunk);
        if (col_ > w) newLine();
    }
    maybePresent();
}

// --- text operations --------------------------------------------------------------------------

void Console::setTextMode() {
    // In text mode already, the screen, colours and cursor stay as they are; only a real change of
    // mode resets them.
    if (mode_ == ScreenMode::Text) return;
    mode_ = ScreenMode::Text;
    attr_ = Attr::make(7, 0);
    text80_.fill(Cell{' ', attr_});
    row_ = 1;
    col_ = 1;
}

void Console::locate(int row, int col) {
    // The check comes before either assignment, so a fault leaves the cursor where it was. The
    // column limit follows the mode: 80 or 40.
    if (row < 1 || row > TextGrid::kRows || col < 1 || col > width()) raiseFault(kInvalidOperation);
    row_ = row;
    col_ = col;
}

void Console::setColor(int fg, int bg) {
    if (fg < 0 || fg > 31 || bg < 0 || bg > 15) raiseFault(kInvalidOperation);
    // Foreground 30 becomes colour 14 with blinking, and background 12 becomes 4.
    attr_ = Attr::make(fg & 15, bg & 7, fg >= 16);
}

void Console::clearScreen() {
    grid().fill(Cell{' ', attr_});
    if (mode_ == ScreenMode::Graphics) graphics_.clear();
    row_ = 1;
    col_ = 1;
}

void Console::printText(std::string_view cp866Text) {
    checkInterrupt();
    writeItem(cp866Text);
}

void Console::printNumber(double value) {
    checkInterrupt();
    char buf[format::kFreeFormMax];
    writeItem(std::string_view(buf, format::freeFormTo(buf, value)));
}

void Console::printUsing(std::string_view picture, double value) {
    checkInterrupt();
    // Comparing the bytes tells 0.0 from -0.0, which == would not, and lets a NaN match an
    // identical NaN.
    const auto sameValue = [value](double v) { return std::memcmp(&v, &value, sizeof v) == 0; };
    for (const PictureMemo& m : pictureMemo_) {
        if (m.pictureLen != 0 && m.pictureLen == picture.size() && sameValue(m.value) &&
            std::memcmp(m.picture.data(), picture.data(), picture.size()) == 0) {
            writeItem(std::string_view(m.text.data(), m.textLen));
            return;
        }
    }
    char buf[256];
    const std::size_t n = format::pictureFormatTo(buf, sizeof buf, picture, value);
    // A length above the buffer size means that the text did not fit, so it is formatted again as
    // a string and not remembered.
    if (n > sizeof buf) {
        writeItem(pictureFormat(picture, value));
        return;
    }
    // Only what fits the slot's arrays is kept (a picture up to 32 bytes, a text up to 64), which
    // also keeps both lengths within a byte. The slots are refilled in turn, so a fifth distinct
    // form replaces the oldest.
    if (picture.size() <= PictureMemo{}.picture.size() && n <= PictureMemo{}.text.size()) {
        PictureMemo& m = pictureMemo_[pictureMemoNext_++ % pictureMemo_.size()];
        std::memcpy(m.picture.data(), picture.data(), picture.size());
        std::memcpy(m.text.data(), buf, n);
        m.value = value;
        m.pictureLen = static_cast<std::uint8_t>(picture.size());
        m.textLen = static_cast<std::uint8_t>(n);
    }
    writeItem(std::string_view(buf, n));
}

void Console::endLine() {
    checkInterrupt();
    newLine();
    maybePresent();
}

std::string Console::readLine(std::string_view prompt, EntryOptions options) {
    checkInterrupt();
    // The prompt goes out character by character and so wraps in the middle, without the fit rule
    // of writeItem().
    for (char c : prompt) putChar(static_cast<unsigned char>(c));
    putChar('?');
    putChar(' ');
    std::string typed;
    entryLen_ = 0;
    // Takes back the last echoed character: cursor back, blank, cursor back.
    const auto eraseLast = [&] {
        typed.pop_back();
        --entryLen_;
        const int r = entryRow_[static_cast<size_t>(entryLen_)];
        const int c = entryCol_[static_cast<size_t>(entryLen_)];
        // A character that has scrolled off the top has no cell left to blank; only the cursor
        // goes back, to row 1 in the old column.
        if (r >= 1) {
            grid().at(r, c) = Cell{' ', attr_};
            row_ = r;
        } else {
            row_ = 1;
        }
        col_ = c;
    };
    for (;;) {
        present();
        const Key key = keyboard_.readKey();
        if (key.kind == Key::EndOfInput) {
            entryLen_ = 0;
            throw ProgramInterrupted();
        }
        // The flag is tested after the wait and before the key is used, so an interrupt during the
        // wait discards even an Enter.
        if (interruptRequested()) {
            entryLen_ = 0;
            throw ProgramInterrupted();
        }
        if (key.kind == Key::Enter) break;
        switch (key.kind) {
            case Key::Char: {
                const auto ch = static_cast<unsigned char>(key.ch);
                // This break leaves only the switch: a control byte, or a character after the
                // 255th, is dropped without a beep and the entry goes on.
                if (ch < 32 || ch == 127 || entryLen_ >= kEntryMax) break;
                typed += key.ch;
                // The position is stored and counted before the echo, because putChar() may
                // scroll. Typed at row 24, column 80, the character is recorded on row 24, then
                // newLine() corrects that to 23, where its cell now stands.
                entryRow_[static_cast<size_t>(entryLen_)] = static_cast<std::uint8_t>(row_);
                entryCol_[static_cast<size_t>(entryLen_)] = static_cast<std::uint8_t>(col_);
                ++entryLen_;
                putChar(options.hidden ? ' ' : ch);
                break;
            }
            case Key::Backspace:
            case Key::Left:
                if (!typed.empty()) eraseLast();
                break;
            case Key::Esc:
                while (!typed.empty()) eraseLast();
                break;
            case Key::Refused:
                beep();
                break;
            default:
                break;
        }
    }
    entryLen_ = 0;
    if (!options.stayOnLine) newLine();
    return typed;
}

float Console::inputNumber(std::string_view prompt, EntryOptions options) {
    return readNumber(readLine(prompt, options));
}

std::string Console::inputText(std::string_view prompt, EntryOptions options) {
    return readText(readLine(prompt, options));
}

void Console::beep() {
    display_.bell();
}

void Console::pause(int steps) {
    // The time spent bringing the display up to date belongs to the pause, so that the pauses keep
    // their proportions however long a frame takes to draw.
    const auto start = display_.now();
    // The frame is drawn even for zero steps. With 50 steps of 1 ms, a frame that took 20 ms
    // leaves 30 ms to sleep, and one that took 60 ms leaves none.
    present();
    if (steps <= 0 || pauseStep_.count() <= 0) return;
    const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(display_.now() - start);
    const auto total = pauseStep_ * steps;
    if (spent < total) display_.sleepFor(total - spent);
}

void Console::enterPause() {
    static const std::string kPrompt = cp866("Нажмите клавишу <ENTER> для продолжения работы");
    beep();
    locate(24, 14);
    setColor(14, 4);
    // The answer is discarded; Enter at row 24 scrolls the screen, which the clearing below then
    // wipes in the new colours.
    inputNumber(kPrompt);
    setColor(1, 3);
    clearScreen();
}

// --- graphics operations ----------------------------------------------------------------------

void Console::enterGraphics() {
    // The 80-column screen is not touched here; setTextMode() blanks it on the way back. The
    // current colour carries over into the chart's text.
    mode_ = ScreenMode::Graphics;
    graphics_.clear();
    text40_.fill(Cell{' ', attr_});
    row_ = 1;
    col_ = 1;
}

void Console::graphicsColors(int background, int palette) {
    if (background < 0 || background > 15 || palette < 0 || palette > 1) raiseFault(kInvalidOperation);
    graphics_.background = background;
    graphics_.palette = palette;
}

void Console::graphicsClear() {
    graphics_.clear();
    text40_.fill(Cell{' ', attr_});
    row_ = 1;
    col_ = 1;
}

// A straight line by the Bresenham rule (minor coordinate rounded to nearest along the major
// axis), drawn only over the steps whose pixels lie on the screen; the end points may be far off.
void Console::line(int x1, int y1, int x2, int y2, int colour) {
    if (colour < 0 || colour > 3) raiseFault(kInvalidOperation);
    // The operands are widened before subtracting, since the difference of two far-off int values
    // can overflow int.
    const std::int64_t dx = std::int64_t{x2} - x1;
    const std::int64_t dy = std::int64_t{y2} - y1;
    const bool xMajor = (dx < 0 ? -dx : dx) >= (dy < 0 ? -dy : dy);
    const std::int64_t major0 = xMajor ? x1 : y1;
    const std::int64_t minor0 = xMajor ? y1 : x1;
    const std::int64_t dMajor = xMajor ? dx : dy;
    const std::int64_t dMinor = xMajor ? dy : dx;
    const std::int64_t majorLimit = xMajor ? GraphicsScreen::kWidth : GraphicsScreen::kHeight;
    const std::int64_t minorLimit = xMajor ? GraphicsScreen::kHeight : GraphicsScreen::kWidth;
    const std::int64_t steps = dMajor < 0 ? -dMajor : dMajor;
    const std::int64_t dir = dMajor < 0 ? -1 : 1;
    const std::int64_t minorDir = dMinor < 0 ? -1 : 1;
    const std::int64_t minorSpan = dMinor < 0 ? -dMinor : dMinor;
    // Steps k with 0 <= major0 + dir·k < majorLimit.
    std::int64_t kFirst = 0;
    std::int64_t kLast = steps;
    if (dir > 0) {
        // From x = -10 to 330 on a row, the steps run from 10 to 329, that is pixels 0 to 319. The
        // loop is thus bounded by the screen size however long the line is, and a line wholly
        // beside the screen gives an empty range.
        kFirst = std::max(kFirst, -major0);
        kLast = std::min(kLast, majorLimit - 1 - major0);
    } else {
        kFirst = std::max(kFirst, major0 - (majorLimit - 1));
        kLast = std::min(kLast, major0);
    }
    for (std::int64_t k = kFirst; k <= kLast; ++k) {
        // This is k · minorSpan / steps rounded to nearest, halves away from the starting point.
        // From (0,0) to (4,2) the offsets are 0, 1, 1, 2, 2. Zero steps means that both ends
        // coincide, and one pixel is drawn without dividing.
        const auto offset =
            static_cast<std::int64_t>(steps == 0 ? 0 : (Wide{2} * k * minorSpan + steps) / (Wide{2} * steps));
        const std::int64_t minor = minor0 + minorDir * offset;
        // The steps were limited along the major axis only, so a slanting line can still leave the
        // screen here and come into it at a later step.
        if (minor < 0 || minor >= minorLimit) continue;
        const std::int64_t major = major0 + dir * k;
        const int x = static_cast<int>(xMajor ? major : minor);
        const int y = static_cast<int>(xMajor ? minor : major);
        graphics_.setPixel(x, y, static_cast<std::uint8_t>(colour));
    }
}

void Console::point(double x, double y, int colour) {
    if (colour < 0 || colour > 3) raiseFault(kInvalidOperation);
    const double rx = std::nearbyint(x);
    const double ry = std::nearbyint(y);
    // Written as a negated range test so that a NaN, which fails every comparison, is dropped too,
    // and the casts below see only values on the screen. A coordinate of -0.5 rounds to -0.0,
    // which passes as 0.
    if (!(rx >= 0 && rx < GraphicsScreen::kWidth && ry >= 0 && ry < GraphicsScreen::kHeight)) return;
    graphics_.setPixel(static_cast<int>(rx), static_cast<int>(ry), static_cast<std::uint8_t>(colour));
}

}  // namespace kelm
