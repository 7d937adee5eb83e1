// The window front-end on SDL2.
#include "frontend/window/window.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/cp866.h"
#include "console/graphics_image.h"
#include "frontend/print/print.h"
#include "frontend/program_signals.h"

namespace kelm {
namespace {

// The chart is drawn into the same buffer as the text screen, each chart pixel as 2 × 2 at window
// scale 1 (see drawFrame). Twice the chart's width and height must therefore stay the window's
// width and height.
constexpr int kGraphicsWidth = GraphicsScreen::kWidth;
constexpr int kGraphicsHeight = GraphicsScreen::kHeight;
// The width is tied to the font: a glyph line is one byte, and drawCell takes its 8 pixels from
// the bits.
constexpr int kCellW = 8;
constexpr int kCellH = 16;
// A model presented during work is drawn at most this often; key waits draw at once.
constexpr auto kFrameInterval = std::chrono::milliseconds(20);
// Pauses wait in slices of this length, answering the window between them.
constexpr auto kSleepSlice = std::chrono::milliseconds(5);
// The sound queue holds at most this many tones; a beep beyond them is dropped.
constexpr int kMaxQueuedBeeps = 8;
constexpr int kBeepHz = 800;

// Opaque alpha in the top byte, then red, green and blue, as SDL_PIXELFORMAT_ARGB8888 packs a
// 32-bit value. Red 170, green 85 and blue 0 give 0xFFAA5500.
std::uint32_t argb(Rgb c) {
    return 0xFF000000u | (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | std::uint32_t{c.b};
}

const std::array<std::uint32_t, 16>& textPaletteArgb() {
    // Converted once, at the first call; later calls return a reference to the same table, which
    // lives until the program ends.
    static const auto palette = [] {
        std::array<std::uint32_t, 16> p{};
        for (int i = 0; i < 16; ++i) p[static_cast<size_t>(i)] = argb(textPaletteRgb(i));
        return p;
    }();
    return palette;
}

// One cell of the text screen into the picture of the 80×25 screen with each pixel as scale × scale.
void drawCell(std::uint32_t* pixels, int scale, int row, int col, Cell cell, bool blinkVisible, bool cursor) {
    const auto& palette = textPaletteArgb();
    const std::uint32_t fg = palette[static_cast<size_t>(Attr::fg(cell.attr))];
    const std::uint32_t bg = palette[static_cast<size_t>(Attr::bg(cell.attr))];
    // In the hidden half of the blink the glyph's bits count as 0, so the whole cell takes the
    // background colour.
    const bool showGlyph = blinkVisible || !Attr::blink(cell.attr);
    const size_t stride = static_cast<size_t>(kWindowWidth * scale);
    // Rows and columns count from 1. At scale 2, row 2 and column 3 start 1 × 16 × 2 = 32 lines
    // down and 2 × 8 × 2 = 32 pixels in.
    std::uint32_t* out = pixels + static_cast<size_t>((row - 1) * kCellH * scale) * stride +
                         static_cast<size_t>((col - 1) * kCellW * scale);
    const size_t lineWidth = static_cast<size_t>(kCellW * scale);
    for (int gy = 0; gy < kCellH; ++gy) {
        std::uint8_t bits = showGlyph ? kFont8x16[cell.ch][gy] : 0;
        // Set after the blink test, so the cursor's lines stay solid foreground even while the
        // character under them is blinked away.
        if (cursor && gy >= kCursorFirstLine && gy <= kCursorLastLine) bits = 0xFF;
        std::uint32_t* line = out;
        for (int gx = 0; gx < kCellW; ++gx) {
            // The highest bit is the leftmost pixel: 0x80 moves right by gx places.
            const std::uint32_t p = (bits & (0x80 >> gx)) ? fg : bg;
            for (int sx = 0; sx < scale; ++sx) *out++ = p;
        }
        // The loop above left out at the cell's right edge. It goes to the same cell's next pixel
        // line, and the copies below move it on, so after scale lines it stands at the start of
        // the next glyph line.
        out = line + stride;
        for (int sy = 1; sy < scale; ++sy, out += stride) std::copy(line, line + lineWidth, out);
    }
}

}  // namespace

// A program started from a terminal gets no window even where a display exists. A display variable
// that is set but empty counts as not set.
bool windowWanted(bool stdinIsTerminal, const char* display, const char* waylandDisplay) {
    const auto set = [](const char* v) { return v != nullptr && *v != '\0'; };
    return !stdinIsTerminal && (set(display) || set(waylandDisplay));
}

// Both dimensions must have room for the doubled screen; a desktop that is large enough in one
// alone gets scale 1.
int initialWindowScale(int usableWidth, int usableHeight) {
    return usableWidth >= 2 * kWindowWidth && usableHeight >= 2 * kWindowHeight ? 2 : 1;
}

Viewport viewportFor(int drawableWidth, int drawableHeight) {
    Viewport v;
    // The smaller of the two whole factors, so that the picture fits both ways. For a 640 × 400
    // picture, a drawable of 1500 × 1000 gives min(2, 2) = 2 and leaves borders of 110 and 100
    // pixels. Below the picture's own size the factor stays 1 and the offsets turn negative, which
    // cuts the picture evenly on both sides.
    v.scale = std::max(1, std::min(drawableWidth / kWindowWidth, drawableHeight / kWindowHeight));
    v.x = (drawableWidth - v.width()) / 2;
    v.y = (drawableHeight - v.height()) / 2;
    return v;
}

void drawTextPixels(const TextGrid& text, bool blinkVisible, std::optional<TextCursor> cursor,
                    std::uint32_t* pixels, int scale) {
    // Every cell paints its whole area, background included, so the buffer needs no clearing
    // first. It must hold the window's size times scale in both directions.
    for (int row = 1; row <= TextGrid::kRows; ++row)
        for (int col = 1; col <= 80; ++col)
            drawCell(pixels, scale, row, col, text.at(row, col), blinkVisible,
                     cursor && cursor->row == row && cursor->col == col);
}

void drawGraphicsPixels(const GraphicsScreen& screen, const TextGrid& chartText, std::uint32_t* pixels,
                        int scale) {
    // One byte for each chart pixel, holding a colour number and not yet a colour; the table below
    // turns the four numbers into colours once for the whole picture.
    const std::vector<std::uint8_t> colours = composeGraphics(screen, chartText);
    std::array<std::uint32_t, 4> rgb{};
    for (int c = 0; c < 4; ++c)
        rgb[static_cast<size_t>(c)] =
            argb(textPaletteRgb(graphicsColourIndex(c, screen.background, screen.palette)));
    const size_t stride = static_cast<size_t>(kGraphicsWidth * scale);
    std::uint32_t* out = pixels;
    for (int y = 0; y < kGraphicsHeight; ++y) {
        std::uint32_t* line = out;
        const std::uint8_t* src = &colours[static_cast<size_t>(y * kGraphicsWidth)];
        for (int x = 0; x < kGraphicsWidth; ++x) {
            const std::uint32_t p = rgb[src[x] & 3];
            for (int sx = 0; sx < scale; ++sx) *out++ = p;
        }
        // The chart fills the full stride, so after the first line out already stands at the start
        // of the next one and needs no reset as in drawCell. The line is then repeated scale − 1
        // times.
        for (int sy = 1; sy < scale; ++sy, out += stride) std::copy(line, line + stride, out);
    }
}

std::vector<std::int16_t> beepSamples(int sampleRate) {
    // A quarter of a second: 11025 samples at 44100 Hz. The bounds in bell and close count on this
    // length.
    const int n = sampleRate / 4;
    std::vector<std::int16_t> s(static_cast<size_t>(n));
    // A square wave, as the PC's speaker gives, at a moderate level.
    constexpr std::int16_t kLevel = 6000;
    for (int i = 0; i < n; ++i) {
        // The place within the current period, from 0 up to 1. At 44100 Hz a period is 55.125
        // samples; taking the fraction afresh for each sample keeps the pitch exact where a
        // rounded period would shift it. Sample 27 (0.49) is still high, sample 28 (0.51) is low.
        const double phase = std::fmod(static_cast<double>(i) * kBeepHz / sampleRate, 1.0);
        s[static_cast<size_t>(i)] = phase < 0.5 ? kLevel : static_cast<std::int16_t>(-kLevel);
    }
    return s;
}

int WindowDisplay::terminationSignal() noexcept {
    return endingSignal();
}

// The hints come before SDL_Init, which reads them. A constructor that throws gets no destructor
// call, so the failure paths after a successful SDL_Init shut SDL down themselves before they
// throw.
WindowDisplay::WindowDisplay(WindowOptions options)
    : start_(std::chrono::steady_clock::now()),
      graphicsColours_(static_cast<size_t>(kGraphicsWidth * kGraphicsHeight)) {
    // The program's own handlers below: SDL must not turn SIGINT and SIGTERM into a quit event.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // Whole factors only, and never a blurred pixel.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    // Without a display nothing is tried: the drivers SDL would probe write lines of their own (the
    // Wayland client library about XDG_RUNTIME_DIR), and the user is to read one line, the program's.
    // With only an X display, only X is tried.
    const char* asked = SDL_getenv("SDL_VIDEODRIVER");
    std::string where;
    // A driver named in SDL_VIDEODRIVER skips the display checks and may also be one that shows
    // nothing.
    if (!(asked && *asked)) {
        const auto named = [](const char* var) {
            const char* v = SDL_getenv(var);
            return v && *v;
        };
        if (!named("DISPLAY") && !named("WAYLAND_DISPLAY"))
            throw std::runtime_error("cannot open a window: no display (DISPLAY or WAYLAND_DISPLAY)");
        if (!named("WAYLAND_DISPLAY")) {
            SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
            where = std::string("on the display ") + SDL_getenv("DISPLAY") + " ";
        }
    }
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0)
        throw std::runtime_error("cannot open a window " + where + "(" + SDL_GetError() + ")");
    // Without a display SDL falls back on drivers that show nothing; they serve only when asked for.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0) &&
        !(asked && *asked)) {
        SDL_Quit();
        throw std::runtime_error("cannot open a window: no display (DISPLAY or WAYLAND_DISPLAY)");
    }
    // A scale of 0 or less leaves the choice to the program: by the usable area of the first
    // display, or 1 when SDL cannot tell it.
    int scale = options.scale;
    if (scale <= 0) {
        SDL_Rect usable{};
        scale = SDL_GetDisplayUsableBounds(0, &usable) == 0 ? initialWindowScale(usable.w, usable.h) : 1;
    }
    // Hidden until the renderer and the textures exist, so that a failure on the way flashes no
    // empty window.
    window_ = SDL_CreateWindow("kelm", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, kWindowWidth * scale,
                               kWindowHeight * scale, SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIDDEN);
    if (window_) renderer_ = SDL_CreateRenderer(window_, -1, 0);
    if (renderer_)
        messageTexture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                            kWindowWidth, kCellH);
    // Each step above runs only if the one before it succeeded, so this one test covers window,
    // renderer and texture.
    if (!messageTexture_) {
        // Copied before close, whose own SDL calls could replace the error text.
        const std::string why = SDL_GetError();
        close(false);
        throw std::runtime_error("cannot open a window: " + why);
    }
    SDL_SetWindowMinimumSize(window_, kWindowWidth, kWindowHeight);
    // Must come before ensureScreenTexture, which takes the texture's size from the viewport's
    // scale.
    followOutputSize();
    if (!ensureScreenTexture()) {
        const std::string why = SDL_GetError();
        close(false);
        throw std::runtime_error("cannot open a window: " + why);
    }
    // Taken over only once the window stands, so a failed start leaves the signal handlers as they
    // were; close gives them up again.
    signals_ = std::make_unique<ProgramSignals>(ProgramSignals::Stop::Untouched);
    // Typed characters arrive as SDL_TEXTINPUT events, with the keyboard layout applied;
    // handleEvents takes just the editing and control keys from SDL_KEYDOWN.
    SDL_StartTextInput();

    // Sound: none when there is no audio device.
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
        SDL_AudioSpec want{}, have{};
        want.freq = 44100;
        want.format = AUDIO_S16SYS;
        want.channels = 1;
        want.samples = 1024;
        // Without a callback in want, SDL plays what bell queues. The device may choose another
        // rate, which have.freq then tells; SDL converts format and channels itself. A failure
        // leaves audio_ at 0, which bell and close take as no sound.
        audio_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
        if (audio_ != 0) {
            sampleRate_ = have.freq;
            // SDL opens a device paused; without this call the queued beeps would stay silent.
            SDL_PauseAudioDevice(audio_, 0);
        }
    }
    // Shown once it is complete: making the renderer may make the window anew.
    SDL_ShowWindow(window_);
    SDL_RenderClear(renderer_);
    SDL_RenderPresent(renderer_);
}

WindowDisplay::~WindowDisplay() {
    close(false);
}

// Can be called again and on a half-built display: each handle is tested before it is released and
// cleared afterwards, which the constructor's failure paths and the destructor rely on.
void WindowDisplay::close(bool letSoundFinish) {
    // Cleared first, because the wait below still handles events and the console may be going
    // away: with no console, drawing and saving the screen do nothing.
    console_ = nullptr;
    if (audio_ != 0) {
        if (letSoundFinish) {
            // A beep still sounding finishes before the program ends (the queue is bounded).
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(kMaxQueuedBeeps) / 4 +
                               std::chrono::milliseconds(500);
            // The limit is 8 / 4 s for a full queue plus half a second, 2.5 s in all, so a device
            // that stops playing cannot hold up the end of the program.
            while (SDL_GetQueuedAudioSize(audio_) > 0 && std::chrono::steady_clock::now() < limit) {
                if (window_) handleEvents(0);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        SDL_CloseAudioDevice(audio_);
        audio_ = 0;
    }
    // Textures go before their renderer and the renderer before its window: SDL_DestroyRenderer
    // frees the textures that are left, and their pointers would then be stale.
    if (messageTexture_) SDL_DestroyTexture(messageTexture_);
    if (screenTexture_) SDL_DestroyTexture(screenTexture_);
    if (renderer_) SDL_DestroyRenderer(renderer_);
    const bool wasOpen = window_ != nullptr;
    if (window_) {
        SDL_StopTextInput();
        SDL_DestroyWindow(window_);
    }
    messageTexture_ = nullptr;
    screenTexture_ = nullptr;
    renderer_ = nullptr;
    window_ = nullptr;
    signals_.reset();
    // SDL_WasInit(0) reports any subsystem still running, which covers the case where SDL started
    // but the window could not be made. On a second call both tests are false.
    if (wasOpen || SDL_WasInit(0) != 0) SDL_Quit();
}

// Worked out from the clock, with no timer to keep: the even half periods since start_ are the
// visible ones, so the text starts visible.
bool WindowDisplay::blinkPhase() const {
    return ((std::chrono::steady_clock::now() - start_) / kBlinkHalfPeriod) % 2 == 0;
}

bool WindowDisplay::cursorPhase() const {
    return ((std::chrono::steady_clock::now() - start_) / kCursorHalfPeriod) % 2 == 0;
}

std::chrono::steady_clock::time_point WindowDisplay::nextBlinkChange() const {
    const auto half = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        waitingForKey_ ? kCursorHalfPeriod : kBlinkHalfPeriod);
    const auto since = std::chrono::steady_clock::now() - start_;
    // The first phase boundary after now. With a half period of 250 ms and 600 ms gone, 600 / 250
    // is 2, so the result is start_ + 750 ms.
    return start_ + (since / half + 1) * half;
}

void WindowDisplay::handleEvents(int waitMs) {
    if (!window_) return;
    SDL_Event e;
    // Waits for the first event at most; everything queued behind it is then taken without
    // waiting. With waitMs 0 nothing blocks.
    int got = waitMs > 0 ? SDL_WaitEventTimeout(&e, waitMs) : SDL_PollEvent(&e);
    for (; got; got = SDL_PollEvent(&e)) {
        switch (e.type) {
            case SDL_QUIT:
                closedByUser_ = true;
                // The interrupt flag is what ends pauses and key waits; closedByUser_ lets
                // interruption() name the window as the cause.
                requestInterrupt();
                break;
            case SDL_WINDOWEVENT:
                switch (e.window.event) {
                    case SDL_WINDOWEVENT_CLOSE:
                        closedByUser_ = true;
                        requestInterrupt();
                        break;
                    case SDL_WINDOWEVENT_SIZE_CHANGED:
                    case SDL_WINDOWEVENT_EXPOSED:
                    case SDL_WINDOWEVENT_SHOWN:
                    case SDL_WINDOWEVENT_RESTORED:
                    case SDL_WINDOWEVENT_MAXIMIZED: {
                        // The viewport must follow before the next drawing, which takes scale and
                        // offsets from it. exposed_ then gets the frame past the rate limit and
                        // shown even if no cell changed.
                        followOutputSize();
                        exposed_ = true;
                        break;
                    }
                    default:
                        break;
                }
                break;
            case SDL_KEYDOWN: {
                const SDL_Keysym k = e.key.keysym;
                const bool ctrl = (k.mod & KMOD_CTRL) != 0;
                const bool modifierOnly = k.sym == SDLK_LCTRL || k.sym == SDLK_RCTRL ||
                                          k.sym == SDLK_LSHIFT || k.sym == SDLK_RSHIFT ||
                                          k.sym == SDLK_LALT || k.sym == SDLK_RALT || k.sym == SDLK_LGUI ||
                                          k.sym == SDLK_RGUI || k.sym == SDLK_MODE;
                // Done before the key is acted on, so that a message which this same key brings up
                // (a failed save) stays. A modifier alone takes nothing away, since it may be the
                // start of Ctrl+P.
                if (!modifierOnly) dismissMessage();
                // By the key's place, so that Ctrl+C and Ctrl+P work on every layout.
                if (k.scancode == SDL_SCANCODE_PRINTSCREEN || k.scancode == SDL_SCANCODE_F12 ||
                    (ctrl && k.scancode == SDL_SCANCODE_P)) {
                    printScreen();
                } else if (ctrl && (k.scancode == SDL_SCANCODE_C || k.sym == SDLK_PAUSE)) {
                    // A window gets no signal from its keyboard as a terminal program does, so the
                    // key is noted as if SIGINT had come.
                    noteEndingSignal(SIGINT);
                } else if (ctrl && k.scancode == SDL_SCANCODE_BACKSLASH) {
                    noteEndingSignal(SIGQUIT);
                } else if (k.sym == SDLK_RETURN || k.sym == SDLK_KP_ENTER) {
                    keys_.push_back(Key{Key::Enter, 0});
                } else if (k.sym == SDLK_BACKSPACE) {
                    keys_.push_back(Key{Key::Backspace, 0});
                } else if (k.sym == SDLK_LEFT) {
                    keys_.push_back(Key{Key::Left, 0});
                } else if (k.sym == SDLK_ESCAPE) {
                    keys_.push_back(Key{Key::Esc, 0});
                }
                break;
            }
            case SDL_TEXTINPUT:
                // Each character typed as its code page 866 byte; one that code page 866 lacks is
                // refused by the entry.
                dismissMessage();
                // One event can carry several characters, from an input method for instance; they
                // are queued in the order typed.
                for (const Key& k : keysOfTypedText(e.text.text)) keys_.push_back(k);
                break;
            default:
                break;
        }
    }
}

void WindowDisplay::present(const Console& console) {
    if (!window_) return;
    // Only the address is kept, and pauses and key waits draw from it later, so the console must
    // live until the next present or close.
    console_ = &console;
    pending_ = true;
    handleEvents(0);
    // A frame that comes too soon is not lost: the next present, pause slice or key wait draws the
    // model as it stands then.
    drawIfDue(false);
}

void WindowDisplay::drawIfDue(bool force) {
    if (!window_ || !console_) return;
    // Two models presented 5 ms apart give one drawing, as 5 is under the 20 ms interval; a forced
    // call or an exposed window does not wait.
    if (!force && !exposed_ && std::chrono::steady_clock::now() - lastDraw_ < kFrameInterval) return;
    drawFrame(false);
}

void WindowDisplay::drawFrameNow() {
    exposed_ = true;
    drawFrame(true);
}

void WindowDisplay::followOutputSize() {
    SDL_GetRendererOutputSize(renderer_, &outputWidth_, &outputHeight_);
    // Offsets and scale are in the renderer's pixels, the unit that drawFrame copies in.
    viewport_ = viewportFor(outputWidth_, outputHeight_);
}

// The picture of the screen at the window's scale, drawn by the program itself: SDL only copies it,
// pixel for pixel.
bool WindowDisplay::ensureScreenTexture() {
    const int s = viewport_.scale;
    // The texture depends on the scale alone, so a resize that changes just the borders keeps it
    // and the pixels drawn so far.
    if (screenTexture_ && textureScale_ == s) return true;
    if (screenTexture_) SDL_DestroyTexture(screenTexture_);
    screenTexture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                       kWindowWidth * s, kWindowHeight * s);
    textureScale_ = s;
    pixels_.assign(static_cast<size_t>(kWindowWidth * s) * static_cast<size_t>(kWindowHeight * s), 0);
    // The buffer was emptied, so the comparison with the shown model no longer holds and the next
    // frame must draw every cell. If the texture could not be made, the null pointer makes the
    // next call try again.
    shownValid_ = false;
    return screenTexture_ != nullptr;
}

void WindowDisplay::drawFrame(bool full) {
    if (!window_ || !console_) return;
    if (!ensureScreenTexture()) return;
    const Console& con = *console_;
    const int s = viewport_.scale;
    const int pitch = kWindowWidth * s * int{sizeof(std::uint32_t)};
    // Text and chart share one pixel buffer, so a change of mode leaves nothing in it that could
    // be kept.
    const bool redrawAll = full || !shownValid_ || shownMode_ != con.mode();
    bool changed = redrawAll || exposed_;
    if (con.mode() == ScreenMode::Text) {
        const bool blink = blinkPhase();
        std::optional<TextCursor> cursor;
        // The cursor appears only during a key wait that asked for it, and only in its visible
        // half period.
        if (waitingForKey_ && cursorPhase()) cursor = TextCursor{con.cursorRow(), con.cursorCol()};
        const TextGrid& text = con.textScreen();
        const auto isCursor = [](const std::optional<TextCursor>& c, int row, int col) {
            return c && c->row == row && c->col == col;
        };
        // Only the cells that changed, and only the band of rows that holds them goes to SDL.
        int firstRow = TextGrid::kRows + 1, lastRow = 0;
        for (int row = 1; row <= TextGrid::kRows; ++row) {
            for (int col = 1; col <= 80; ++col) {
                const Cell cell = text.at(row, col);
                const bool here = isCursor(cursor, row, col);
                // A cell is skipped when its content is the same, the cursor neither came nor
                // left, and it does not blink or the phase has not turned. The cursor test also
                // redraws the cell that the cursor has just left.
                if (!redrawAll && cell == shownText_.at(row, col) &&
                    here == isCursor(shownCursor_, row, col) &&
                    (!Attr::blink(cell.attr) || blink == shownBlink_))
                    continue;
                drawCell(pixels_.data(), s, row, col, cell, blink, here);
                firstRow = std::min(firstRow, row);
                lastRow = row;
            }
        }
        shownText_ = text;
        shownBlink_ = blink;
        shownCursor_ = cursor;
        if (lastRow > 0) {
            const SDL_Rect band{0, (firstRow - 1) * kCellH * s, kWindowWidth * s,
                                (lastRow - firstRow + 1) * kCellH * s};
            SDL_UpdateTexture(screenTexture_, &band,
                              &pixels_[static_cast<size_t>(band.y) * static_cast<size_t>(band.w)], pitch);
            changed = true;
        }
    } else {
        // The chart changes point by point: drawn anew when any pixel of it changed.
        const std::vector<std::uint8_t> colours = composeGraphics(con.graphics(), con.chartText());
        const GraphicsScreen& g = con.graphics();
        // The bytes are colour numbers: a new background or palette changes the picture without
        // changing any of them, so both are compared as well.
        if (redrawAll || colours != graphicsColours_ || g.background != shownBackground_ ||
            g.palette != shownPalette_) {
            drawGraphicsPixels(g, con.chartText(), pixels_.data(), 2 * s);
            SDL_UpdateTexture(screenTexture_, nullptr, pixels_.data(), pitch);
            graphicsColours_ = colours;
            shownBackground_ = g.background;
            shownPalette_ = g.palette;
            changed = true;
        }
    }
    // Recorded even when nothing is presented below: these fields describe what the buffer and
    // texture hold. lastDraw_ moves too, so the rate limit also spares the comparison itself.
    shownMode_ = con.mode();
    shownValid_ = true;
    pending_ = false;
    lastDraw_ = std::chrono::steady_clock::now();
    if (!changed) return;
    exposed_ = false;
    // Black bars where the window has another shape; a window of the screen's shape needs no clearing.
    if (viewport_.x != 0 || viewport_.y != 0 || viewport_.width() != outputWidth_ ||
        viewport_.height() != outputHeight_) {
        SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
        SDL_RenderClear(renderer_);
    }
    // The viewport has the texture's scale, so each texture pixel meets one window pixel. The copy
    // covers the old message row too, which is how a dismissed message disappears.
    const SDL_Rect dst{viewport_.x, viewport_.y, viewport_.width(), viewport_.height()};
    SDL_RenderCopy(renderer_, screenTexture_, nullptr, &dst);
    if (!message_.empty()) {
        // The message stands over the bottom row, in both modes; the model underneath is untouched.
        const SDL_Rect row{viewport_.x, viewport_.y + (kWindowHeight - kCellH) * s, kWindowWidth * s,
                           kCellH * s};
        // The message texture is kept at scale 1 and stretched here by s, so a resize does not
        // require it to be made again.
        SDL_RenderCopy(renderer_, messageTexture_, nullptr, &row);
    }
    SDL_RenderPresent(renderer_);
}

// Saves the screen shown (Print Screen, Ctrl+P, F12). A failure beeps and says why on the bottom
// row, until the next key.
void WindowDisplay::printScreen() {
    // A handler set for the print key takes over completely: no saving, beep or message happens
    // here.
    if (printKey_) {
        printKey_();
        return;
    }
    if (!window_ || !console_) return;
    const SavedScreen saved = saveScreen(*console_);
    if (saved.ok()) return;
    bell();
    showMessage(failureLine(saved, 80));
}

void WindowDisplay::showMessage(std::string_view utf8) {
    if (!window_) return;
    // In code page 866 each character is one byte and so one column. Text past column 80 is not
    // drawn, and a shorter one is filled up with spaces so that the bar covers the whole row.
    message_ = cp866(utf8);
    std::vector<std::uint32_t> row(static_cast<size_t>(kWindowWidth * kCellH));
    for (int col = 1; col <= 80; ++col) {
        const auto ch = col <= static_cast<int>(message_.size())
                            ? static_cast<unsigned char>(message_[static_cast<size_t>(col - 1)])
                            : static_cast<unsigned char>(' ');
        drawCell(row.data(), 1, 1, col, Cell{ch, Attr::make(14, 4)}, true, false);
    }
    SDL_UpdateTexture(messageTexture_, nullptr, row.data(), kWindowWidth * int{sizeof(std::uint32_t)});
    // The model has not changed, so without this flag drawFrame would find nothing to present.
    // Before the first present the flag stays set and the message comes with the first frame.
    exposed_ = true;
    drawFrame(false);
}

void WindowDisplay::dismissMessage() {
    if (message_.empty()) return;
    message_.clear();
    // Nothing is drawn here; the next drawing that is due shows the model's bottom row again.
    exposed_ = true;
}

void WindowDisplay::bell() {
    if (audio_ == 0) return;
    static thread_local std::vector<std::int16_t> samples;
    // The tone is kept between beeps and made again only when its length does not fit the device's
    // rate.
    if (samples.empty() || static_cast<int>(samples.size()) != sampleRate_ / 4)
        samples = beepSamples(sampleRate_);
    const Uint32 bytes = static_cast<Uint32>(samples.size() * sizeof(std::int16_t));
    // At 44100 Hz a tone is 22050 bytes and the limit 176400. With eight whole tones queued a
    // ninth would pass it and is dropped, so the queue holds 2 s of sound at most.
    if (SDL_GetQueuedAudioSize(audio_) + bytes > bytes * kMaxQueuedBeeps) return;
    SDL_QueueAudio(audio_, samples.data(), bytes);
}

void WindowDisplay::sleepFor(std::chrono::microseconds duration) {
    using namespace std::chrono;
    // The end is fixed beforehand, so the time spent on events and drawing counts as part of the
    // pause. Even a pause of 0 handles the waiting events once.
    const auto end = steady_clock::now() + duration;
    for (;;) {
        // An interrupt (a closed window too) cuts the pause short; the program ends at its next output.
        if (interruptRequested()) return;
        handleEvents(0);
        drawIfDue(false);
        const auto now = steady_clock::now();
        if (now >= end) return;
        std::this_thread::sleep_for(std::min<steady_clock::duration>(end - now, kSleepSlice));
    }
}

std::optional<Key> WindowDisplay::waitForKey(std::chrono::milliseconds timeout, bool cursor) {
    using namespace std::chrono;
    if (!window_) return std::nullopt;
    waitingForKey_ = cursor;
    // Clears the flag on every way out, so that the cursor is not drawn during the work that
    // follows the wait.
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{waitingForKey_};
    const auto deadline = steady_clock::now() + timeout;
    handleEvents(0);
    for (;;) {
        // Keys already queued are handed out before the interrupt and the deadline are looked at,
        // so a timeout of 0 still returns a key that has been typed.
        if (!keys_.empty()) {
            const Key k = keys_.front();
            keys_.pop_front();
            return k;
        }
        if (interruptRequested()) return std::nullopt;
        // Forced, since a key wait has no work to slow down; drawFrame still presents only when
        // something changed.
        drawIfDue(true);
        const auto now = steady_clock::now();
        if (now >= deadline) return std::nullopt;
        const auto until = std::min(deadline, nextBlinkChange());
        // The cast cuts off fractions: 0.6 ms left would become 0, and the loop would spin until
        // the boundary. One more millisecond wakes it just after the phase has turned.
        const auto wait = duration_cast<milliseconds>(until - now).count() + 1;
        handleEvents(static_cast<int>(std::max<long long>(1, wait)));
    }
}

Key WindowDisplay::readKey() {
    for (;;) {
        // Waiting in 100 ms slices bounds how long a signal that wakes no SDL event can go
        // unnoticed. Here an interrupt throws, while sleepFor merely returns.
        if (interruptRequested()) throw ProgramInterrupted();
        if (const auto key = waitForKey(std::chrono::milliseconds(100))) return *key;
    }
}

Interruption WindowDisplay::interruption() const {
    // Asked first, because closing the window sets the same interrupt flag as the other causes.
    // With neither a closed window nor a noted signal, the interrupt counts as Ctrl+C.
    if (closedByUser_) return {kExitHangUp, "the window was closed"};
    if (const int sig = terminationSignal()) return {exitStatusOfSignal(sig), signalText(exitStatusOfSignal(sig))};
    return {kExitInterrupted, signalText(kExitInterrupted)};
}

void WindowDisplay::close(int status, std::string_view /*faultMessage*/) {
    // Just these two endings wait for a beep still sounding; any other status closes the window at
    // once.
    close(status == kExitOk || status == kExitNumericFault);
}

}  // namespace kelm
