// The console: every character the program shows and every key it reads passes through here.
//
// The Console implements locate, colours, clear, writing with wrap, the scrolling rule (rows 1–24;
// row 25 never scrolls), the fit rule, the free and picture number forms, line entry, beep, pauses,
// the ENTER pause and the chart's graphics operations on the screen model alone. A Display presents
// the model (a terminal, or nothing in tests) and a Keyboard delivers keys (a terminal, or a script).
// The display is brought up to date at the waits (line entry, pause, the end) and at a bounded rate
// during long work, never after every character.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/place.h"
#include "console/screen.h"

namespace kelm {

class Console;

struct Key {
    // Refused: a character that the keyboard could not take (invalid UTF-8, or one that code page 866
    // lacks); the entry beeps once for it and stores nothing.
    enum Kind { Char, Enter, Backspace, Left, Esc, Other, EndOfInput, Refused };
    Kind kind = Other;
    char ch = 0;  // for Char: the code page 866 byte typed (the entry takes all but 0–31 and 127)
};

// The key of one typed Unicode character: Char with its code page 866 byte, or Refused when code page
// 866 lacks it (control characters included: they are keys of their own, not characters).
Key keyOfCharacter(char32_t cp);
// The keys of a typed UTF-8 text (a window's text input): one Char or Refused key for each character,
// and one Refused key for each invalid byte sequence.
std::vector<Key> keysOfTypedText(std::string_view utf8);

class Keyboard {
  public:
    virtual ~Keyboard() = default;
    // Blocks until a key is pressed. EndOfInput when no key can come any more (a finished script, a
    // closed terminal): the console then ends the program as on an interrupt.
    virtual Key readKey() = 0;
};

class Display {
  public:
    virtual ~Display() = default;
    // The dialog reached another place (see DialogPlace). The default tells no one.
    virtual void reached(const DialogPlace&) {}
    // Brings what the user sees up to date with the console's model (mode, grids, graphics, cursor).
    virtual void present(const Console& console) = 0;
    // One tone of about a quarter of a second, queued.
    virtual void bell() {}
    // Waits for the given time (the pauses). The default sleeps.
    virtual void sleepFor(std::chrono::microseconds duration);
    // The clock the pauses are measured with. The default is the steady clock.
    virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
};

// A display that shows nothing: tests, the answer key, benchmarks.
class NullDisplay : public Display {
  public:
    void present(const Console&) override { ++presents; }
    void bell() override { ++bells; }
    void sleepFor(std::chrono::microseconds d) override { slept += d; }
    // Time passes only by sleeping, so that pauses are exact in tests.
    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::time_point{} + slept;
    }
    long presents = 0;
    long bells = 0;
    std::chrono::microseconds slept{0};
};

// A keyboard that types a fixed script of code page 866 bytes: '\n' or '\r' is Enter, '\b' Backspace,
// '\x1b' Esc, '\x01' the left arrow, '\x02' some other (ignored) key, '\x03' a refused character;
// every other byte is that character.
class ScriptKeyboard : public Keyboard {
  public:
    explicit ScriptKeyboard(std::string script = {}) : script_(std::move(script)) {}
    void append(std::string_view more) { script_ += more; }
    Key readKey() override;
    bool exhausted() const { return pos_ >= script_.size(); }

  private:
    std::string script_;
    size_t pos_ = 0;
};

// The keyboard interrupt (Ctrl+C): the program ends at its next output, without a message.
class ProgramInterrupted : public std::exception {
  public:
    const char* what() const noexcept override { return "interrupted"; }
};

// Sets the interrupt flag; safe to call from a signal handler.
void requestInterrupt() noexcept;
bool interruptRequested() noexcept;
void clearInterrupt() noexcept;

struct EntryOptions {
    bool stayOnLine = false;
    // Each typed character is drawn as a blank in the colours of the entry, so that the screen, and
    // whatever copies it (a terminal's buffer, a page, a print), never holds what was typed.
    bool hidden = false;
};

// The free form of a plain number: sign or blank, up to 16 significant digits, exponent form below
// 0.1 and from 1e16 up, one trailing blank.
std::string freeForm(double value);
// The picture form of table values: literal text, one field of '#' with at most one '.', literal text.
std::string pictureFormat(std::string_view picture, double value);
// Reads a number from an entry line (leading blanks, sign, digits, point, E/D exponent, &H/&O/&B
// bases); a line that is not a number, or a number beyond the 32-bit range, reads as 0.
float readNumber(std::string_view line);
// The one-line message of a numeric fault: "Error", the fault number and " at pgm-ctr:" with the
// place, numbers in free form ("Error 5  at pgm-ctr: 120 ").
std::string faultMessage(int code, long place);
// Reads a text answer from an entry line (leading blanks skipped, "quoted" text, or up to a comma).
std::string readText(std::string_view line);

class Console {
  public:
    Console(Display& display, Keyboard& keyboard, std::chrono::microseconds pauseStep);

    // --- text operations (Part of every screen) -----------------------------------------------
    void setTextMode();
    void locate(int row, int col);  // fault 5 outside 1–25 × 1–width
    void setColor(int fg, int bg);  // fg 0–31 (16–31 blink), bg 0–15 taken modulo 8; else fault 5
    void clearScreen();
    void printText(std::string_view cp866Text);
    void printNumber(double value);
    void printUsing(std::string_view picture, double value);
    void endLine();
    float inputNumber(std::string_view prompt, EntryOptions options = {});
    std::string inputText(std::string_view prompt, EntryOptions options = {});
    // The line of an entry as typed (code page 866), before it is read as a number or a text.
    std::string inputLine(std::string_view prompt, EntryOptions options = {}) { return readLine(prompt, options); }
    void beep();
    void pause(int steps);
    void enterPause();

    // --- graphics operations of the chart ------------------------------------------------------
    void enterGraphics();  // 320×200, 40×25 text grid, text cursor home
    void graphicsColors(int background, int palette);
    void graphicsClear();  // whole screen to the background, text cursor home
    void line(int x1, int y1, int x2, int y2, int colour);  // clipped to the screen
    void point(double x, double y, int colour);             // rounded half to even; off-screen ignored

    // Brings the display up to date now (the waits do it themselves).
    void present();

    // --- the model, for displays and tests -------------------------------------------------------
    ScreenMode mode() const { return mode_; }
    const TextGrid& text() const { return mode_ == ScreenMode::Text ? text80_ : text40_; }
    const TextGrid& textScreen() const { return text80_; }
    const TextGrid& chartText() const { return text40_; }
    const GraphicsScreen& graphics() const { return graphics_; }
    int cursorRow() const { return row_; }
    int cursorCol() const { return col_; }
    std::uint8_t currentAttr() const { return attr_; }
    std::chrono::microseconds pauseStep() const { return pauseStep_; }

    // The variant whose screens are shown, as its digits ("849"), or empty before a task: the
    // dialog sets it, and a saved screen carries it in its file name.
    void setPrintLabel(std::string label) { printLabel_ = std::move(label); }
    // Tells the display where the dialog stands, when that changed.
    void reached(DialogPlace place) {
        if (place == place_) return;
        place_ = std::move(place);
        display_.reached(place_);
    }
    const DialogPlace& place() const { return place_; }
    const std::string& printLabel() const { return printLabel_; }

    // Takes the screen of a program that runs elsewhere (a thin client's copy of a session's screen)
    // as the model, whole: the mode, the 80-column text screen, the chart's 40-column text grid and
    // graphics screen, and the cursor (1-based, in the grid of the mode). Nothing is presented.
    void mirror(ScreenMode mode, const TextGrid& textScreen, const TextGrid& chartText,
                const GraphicsScreen& graphics, int cursorRow, int cursorCol);

  private:
    TextGrid& grid() { return mode_ == ScreenMode::Text ? text80_ : text40_; }
    int width() const { return mode_ == ScreenMode::Text ? 80 : 40; }
    void putChar(unsigned char ch);
    void newLine();
    void writeItem(std::string_view bytes);
    std::string readLine(std::string_view prompt, EntryOptions options);
    void checkInterrupt();
    void maybePresent();

    Display& display_;
    Keyboard& keyboard_;
    std::chrono::microseconds pauseStep_;
    std::string printLabel_;
    DialogPlace place_;
    ScreenMode mode_ = ScreenMode::Text;
    TextGrid text80_{80};
    TextGrid text40_{40};
    GraphicsScreen graphics_;
    int row_ = 1;
    int col_ = 1;
    std::uint8_t attr_ = Attr::make(7, 0);
    std::chrono::steady_clock::time_point lastPresent_{};
    unsigned outputsSinceCheck_ = 0;
    // Where each echoed character of the running entry stands, kept up to date by the scrolling
    // (row 0: scrolled off the top), so that Backspace finds it again across wrapped rows.
    static constexpr int kEntryMax = 255;
    std::array<std::uint8_t, kEntryMax> entryRow_{};
    std::array<std::uint8_t, kEntryMax> entryCol_{};
    int entryLen_ = 0;
    // The last few picture forms written: the search's progress lines repeat the same pictures and
    // values before every candidate, and formatting them anew would cost more than the evaluation.
    struct PictureMemo {
        std::array<char, 32> picture{};
        std::array<char, 64> text{};
        double value = 0;
        std::uint8_t pictureLen = 0;  // 0: empty slot
        std::uint8_t textLen = 0;
    };
    std::array<PictureMemo, 4> pictureMemo_{};
    unsigned pictureMemoNext_ = 0;
};

}  // namespace kelm
