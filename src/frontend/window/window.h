// The window front-end: the console's screen model in an SDL2 window of its own, pixel for pixel the
// program's own pictures (the 80×25 text screen in the 8×16 code page 866 font, the 320×200 graphics
// screen), scaled by whole factors only, with black bars around a window of another shape.
//
// Keys come from SDL's text input, so that Russian and Latin letters typed on any layout arrive as
// characters (code page 866 bytes); Enter, Backspace, Left and Esc as the line entry wants them.
// Print Screen, Ctrl+P and F12 save the screen shown into files, as in the terminal; a failure beeps
// and says why on the bottom row until the next key.
// The beep is a tone of 800 Hz for a quarter of a second, queued to SDL audio while the program goes
// on; without an audio device there is no sound. Closing the window, Ctrl+C in it, and SIGINT,
// SIGTERM, SIGHUP from outside set the console's interrupt flag: the program ends at its next output,
// and a key wait or a pause ends at once (frontend/program_signals.h); a SIGHUP that the program was
// started with ignored (nohup) stays ignored. The window keeps answering (redraw, resize, close) during
// pauses and during long work: the console presents at a bounded rate, and every present and every
// pause slice looks at the window's events.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "console/screen.h"
#include "frontend/front_end.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

namespace kelm {

class ProgramSignals;

// Plain `kelm` opens the window when standard input is not a terminal and a display is there.
bool windowWanted(bool stdinIsTerminal, const char* display, const char* waylandDisplay);

// The size of the text screen in pixels at 1×: 80×25 cells of 8×16.
constexpr int kWindowWidth = 640;
constexpr int kWindowHeight = 400;

// The whole factor the window opens at: 2 (1280×800) when the usable screen area holds it, else 1.
int initialWindowScale(int usableWidth, int usableHeight);

// Where the screen stands in a drawable area of the given size: the largest whole factor of 640×400
// that fits (at least 1), centred; the rest are black bars.
struct Viewport {
    int x = 0, y = 0, scale = 1;
    int width() const { return kWindowWidth * scale; }
    int height() const { return kWindowHeight * scale; }
};
Viewport viewportFor(int drawableWidth, int drawableHeight);

// The blink of the PC's text mode: blinking characters change every 16 frames of 70 Hz, the cursor
// every 8 frames.
constexpr auto kBlinkHalfPeriod = std::chrono::microseconds(16 * 1'000'000 / 70);
constexpr auto kCursorHalfPeriod = std::chrono::microseconds(8 * 1'000'000 / 70);

// The cursor as the PC draws it in an 8×16 cell: an underline of scan lines 13 and 14 in the cell's
// foreground colour.
constexpr int kCursorFirstLine = 13;
constexpr int kCursorLastLine = 14;

// Pixel pictures of the screen model in 32-bit 0xAARRGGBB, the same pixels as renderTextImage and
// renderGraphicsImage at the same scale: `pixels` holds 640×400 (text) or 320×200 (graphics) times
// scale × scale.
struct TextCursor {
    int row = 1, col = 1;  // 1-based
};
void drawTextPixels(const TextGrid& text, bool blinkVisible, std::optional<TextCursor> cursor,
                    std::uint32_t* pixels, int scale = 1);
void drawGraphicsPixels(const GraphicsScreen& screen, const TextGrid& chartText, std::uint32_t* pixels,
                        int scale = 1);

// The samples of one beep: a square wave of about 800 Hz for a quarter of a second, signed 16 bits.
std::vector<std::int16_t> beepSamples(int sampleRate);

struct WindowOptions {
    int scale = 0;  // the factor to open at; 0: initialWindowScale of the screen
};

class WindowDisplay : public FrontEnd {
  public:
    // Opens the window (throws std::runtime_error when no window can be made) and the audio device
    // (quietly none when there is no sound).
    explicit WindowDisplay(WindowOptions options = {});
    ~WindowDisplay() override;
    WindowDisplay(const WindowDisplay&) = delete;
    WindowDisplay& operator=(const WindowDisplay&) = delete;

    void present(const Console& console) override;
    void bell() override;
    // Waits in short slices, drawing held-back frames and answering the window; an interrupt ends
    // the wait at once.
    void sleepFor(std::chrono::microseconds duration) override;

    // Closes the window and the audio. On a normal end a beep still sounding is let finish first.
    void close(bool letSoundFinish);
    // On a normal end (0) and at a numeric fault (3) a beep still sounding is let finish.
    void close(int status, std::string_view faultMessage) override;
    bool open() const { return window_ != nullptr; }

    // The window was closed by the user (the program ends as on an interrupt).
    bool closedByUser() const { return closedByUser_; }
    // The number of the signal (SIGINT, SIGQUIT, SIGTERM, SIGHUP) that asked the program to end, or 0.
    static int terminationSignal() noexcept;

    // The next key typed, waiting at most `timeout`; nothing on a timeout or an interrupt. The
    // entry's cursor blinks while it waits (unless `cursor` is false: keys typed ahead of an entry).
    std::optional<Key> waitForKey(std::chrono::milliseconds timeout, bool cursor = true);
    // Waits for a key, answering the window meanwhile; an interrupt or a closed window ends the
    // wait with ProgramInterrupted.
    Key readKey() override;
    std::optional<Key> keyWithin(std::chrono::milliseconds timeout, bool cursor) override {
        return waitForKey(timeout, cursor);
    }
    bool gone() const override { return closedByUser_; }
    // The window's close ("the window was closed", 129), else a signal's, else Ctrl+C.
    Interruption interruption() const override;

    // What the print keys do in place of saving the screen presented (a thin client asks its server).
    void onPrintKey(std::function<void()> print) override { printKey_ = std::move(print); }
    // A one-line message (UTF-8) over the bottom row until the next key; the model is untouched.
    void showMessage(std::string_view utf8) override;

    // Draws the last presented model into the window now, every pixel anew (the benchmarks).
    void drawFrameNow();
    // The window's current integer scale (the tests and the benchmarks).
    int scale() const { return viewport_.scale; }

  private:
    void handleEvents(int waitMs);
    void printScreen();
    void dismissMessage();
    void drawIfDue(bool force);
    void drawFrame(bool full);
    void followOutputSize();
    bool ensureScreenTexture();
    bool blinkPhase() const;
    bool cursorPhase() const;
    std::chrono::steady_clock::time_point nextBlinkChange() const;

    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* screenTexture_ = nullptr;   // the screen at the window's scale
    SDL_Texture* messageTexture_ = nullptr;  // the bottom row's message of a failed print
    std::uint32_t audio_ = 0;                // SDL_AudioDeviceID, 0: no sound
    int sampleRate_ = 0;
    std::unique_ptr<ProgramSignals> signals_;  // the program's handlers while the window is open

    const Console* console_ = nullptr;  // the console last presented
    Viewport viewport_;
    std::deque<Key> keys_;
    bool closedByUser_ = false;
    std::string message_;         // code page 866; empty: none
    std::function<void()> printKey_;
    bool waitingForKey_ = false;  // the entry's cursor is shown
    bool pending_ = false;        // a presented model not yet drawn
    bool exposed_ = true;         // the window needs a whole redraw
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_{};

    // What the window shows, so that a frame redraws only the cells that changed.
    int outputWidth_ = 0, outputHeight_ = 0;
    int textureScale_ = 0;
    std::vector<std::uint32_t> pixels_;          // what the screen texture holds
    std::vector<std::uint8_t> graphicsColours_;  // the chart's colours last drawn
    int shownBackground_ = -1, shownPalette_ = -1;
    TextGrid shownText_{80};
    bool shownValid_ = false;
    bool shownBlink_ = true;
    std::optional<TextCursor> shownCursor_;
    ScreenMode shownMode_ = ScreenMode::Text;
};

// The window's keys apart from its display (WindowDisplay::readKey).
class WindowKeyboard : public Keyboard {
  public:
    explicit WindowKeyboard(WindowDisplay& display) : display_(display) {}
    Key readKey() override { return display_.readKey(); }

  private:
    WindowDisplay& display_;
};

}  // namespace kelm
