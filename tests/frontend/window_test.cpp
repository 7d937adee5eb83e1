// The window front-end without a display: its pictures against the program's own pictures, where the
// screen stands in a window of any size, and the keys and the closing of the window as SDL delivers
// them (SDL's dummy video driver, events pushed into its queue).
#include "frontend/window/window.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/cp866.h"
#include "console/graphics_image.h"

namespace kelm {
namespace {

// The casts keep the low eight bits, so the shifts need no masks and the top byte drops out:
// 0xFF0000AA becomes {0, 0, 0xAA}. Comparisons made through here say nothing about alpha.
Rgb rgbOf(std::uint32_t argb) {
    return {static_cast<std::uint8_t>(argb >> 16), static_cast<std::uint8_t>(argb >> 8),
            static_cast<std::uint8_t>(argb)};
}

// Every byte in every attribute somewhere on the screen.
TextGrid everyCell() {
    TextGrid g(80);
    // n runs from 0 to 1999. As 37 is odd, n * 37 meets each attribute once in 256 steps, and both
    // values repeat with that period, so a byte keeps one attribute wherever it comes: byte 1 has
    // 37, byte 7 has 259 % 256 = 3.
    int n = 0;
    for (int r = 1; r <= 25; ++r)
        for (int c = 1; c <= 80; ++c, ++n)
            g.at(r, c) = Cell{static_cast<unsigned char>(n % 256), static_cast<std::uint8_t>((n * 37) % 256)};
    return g;
}

// renderTextImage gives the reference and drawTextPixels must match it pixel for pixel, so a
// change to the look of one needs the same change in the other. The cursor is left out because the
// reference is drawn without one.
TEST(WindowPictures, TextScreenIsTheProgramsOwnPictureInBothBlinkPhases) {
    const TextGrid g = everyCell();
    for (int scale : {1, 2, 3}) {
        const int w = 640 * scale, h = 400 * scale;
        // One buffer serves both blink phases: a pixel the hidden phase failed to write would
        // still hold the visible one and differ from the reference.
        std::vector<std::uint32_t> px(static_cast<size_t>(w * h));
        for (bool blink : {true, false}) {
            SCOPED_TRACE(std::to_string(scale) + (blink ? " visible" : " hidden"));
            drawTextPixels(g, blink, std::nullopt, px.data(), scale);
            const RgbImage want = renderTextImage(g, blink, scale);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    ASSERT_EQ(rgbOf(px[static_cast<size_t>(y * w + x)]), want.at(x, y)) << x << "," << y;
        }
    }
}

TEST(WindowPictures, CursorIsAnUnderlineInTheCellsForeground) {
    TextGrid g(80);
    g.at(7, 12) = Cell{'A', Attr::make(14, 4)};
    std::vector<std::uint32_t> px(640 * 400);
    drawTextPixels(g, true, TextCursor{7, 12}, px.data());
    const RgbImage plain = renderTextImage(g, true, 1);
    for (int y = 0; y < 400; ++y) {
        for (int x = 0; x < 640; ++x) {
            // Cells count from 1 and pixels from 0: column 12 covers x 88 to 95 and row 7 starts
            // at y 96, so the underline fills y 109 and 110. Every other pixel must equal the
            // picture without a cursor.
            const bool underline = x / 8 == 11 && y / 16 == 6 && y % 16 >= 13 && y % 16 <= 14;
            ASSERT_EQ(rgbOf(px[static_cast<size_t>(y * 640 + x)]),
                      underline ? textPaletteRgb(14) : plain.at(x, y))
                << x << "," << y;
        }
    }
}

TEST(WindowPictures, GraphicsScreenIsTheProgramsOwnPicture) {
    for (int palette : {0, 1}) {
        // The pattern uses all four colour numbers and moves by one pixel every three rows: row 0
        // starts 0, 1, 2, 3 and row 3 starts 1, 2, 3, 0. A shifted or swapped pixel therefore
        // shows up.
        GraphicsScreen s;
        s.background = 9;
        s.palette = palette;
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 320; ++x) s.setPixel(x, y, static_cast<std::uint8_t>((x + y / 3) % 4));
        // Forty columns on 320 × 200 pixels make cells of 8 × 8. The one at (25, 40) ends in the
        // bottom right corner, where a wrong row or column size would show first.
        TextGrid text(40);
        text.at(3, 5) = Cell{0x8A, Attr::make(3, 0)};
        text.at(25, 40) = Cell{'9', Attr::make(3, 0)};
        for (int scale : {1, 4}) {
            const int w = 320 * scale, h = 200 * scale;
            std::vector<std::uint32_t> px(static_cast<size_t>(w * h));
            drawGraphicsPixels(s, text, px.data(), scale);
            const RgbImage want = renderGraphicsImage(s, text, scale);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    ASSERT_EQ(rgbOf(px[static_cast<size_t>(y * w + x)]), want.at(x, y))
                        << "palette " << palette << " scale " << scale << " at " << x << "," << y;
        }
    }
}

TEST(WindowPlacement, LargestWholeFactorCentredWithBars) {
    struct Case {
        int w, h, scale, x, y;
    };
    // The smaller of w / 640 and h / 400, rounded down, is the scale, and half of what is left
    // over goes before the picture. 1279 × 800 is one pixel short of factor 2, so x = (1279 - 640)
    // / 2 = 319, rounded down, and y = 200; 3000 × 1200 is held to 3 by its height, so x = (3000 -
    // 1920) / 2 = 540.
    const Case cases[] = {
        {640, 400, 1, 0, 0},     {1280, 800, 2, 0, 0},    {1279, 800, 1, 319, 200},  {1500, 900, 2, 110, 50},
        {700, 1000, 1, 30, 300}, {3000, 1200, 3, 540, 0}, {1920, 1080, 2, 320, 140},
    };
    for (const Case& c : cases) {
        const Viewport v = viewportFor(c.w, c.h);
        EXPECT_EQ(v.scale, c.scale) << c.w << "x" << c.h;
        EXPECT_EQ(v.x, c.x) << c.w << "x" << c.h;
        EXPECT_EQ(v.y, c.y) << c.w << "x" << c.h;
    }
    // Factor 3 would need 1920 × 1200, so 1050 rows allow 2; 799 rows miss the 800 of factor 2 by
    // one.
    EXPECT_EQ(initialWindowScale(1920, 1050), 2);
    EXPECT_EQ(initialWindowScale(1280, 799), 1);
    EXPECT_EQ(initialWindowScale(1024, 768), 1);
}

TEST(WindowChoice, WindowWhenInputIsNoTerminalAndADisplayIsThere) {
    struct Case {
        bool tty;
        const char* display;
        const char* wayland;
        bool window;
    };
    // Either display variable is enough, an empty one counts like an unset one, and a terminal on
    // the input rules the window out even when both are set.
    const Case cases[] = {
        {false, ":0", nullptr, true},     {false, nullptr, "wayland-0", true}, {false, "", "", false},
        {false, nullptr, nullptr, false}, {true, ":0", "wayland-0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(windowWanted(c.tty, c.display, c.wayland), c.window)
            << c.tty << " " << (c.display ? c.display : "-") << " " << (c.wayland ? c.wayland : "-");
}

// ---- the window on SDL's dummy video driver -------------------------------------------------------------

class DummyWindow : public ::testing::Test {
  protected:
    // The drivers have to be chosen before a test builds its WindowDisplay, since SDL reads these
    // variables when it starts video and audio. The interrupt request outlives a display, so one
    // left over would end the first wait of the next test.
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        clearInterrupt();
    }
    void TearDown() override { clearInterrupt(); }

    // SDL_PushEvent takes a non-const pointer, hence the copy, and returns 1 only when the event
    // was queued. A failed ASSERT leaves just this helper; the test itself runs on. The tests
    // build their display before they push.
    static void push(const SDL_Event& e) {
        SDL_Event copy = e;
        ASSERT_EQ(SDL_PushEvent(&copy), 1) << SDL_GetError();
    }
    // snprintf cuts text that does not fit the event's fixed array, possibly inside a UTF-8
    // character, so keep the strings short.
    static void pushText(const char* utf8) {
        SDL_Event e{};
        e.type = SDL_TEXTINPUT;
        std::snprintf(e.text.text, sizeof e.text.text, "%s", utf8);
        push(e);
    }
    static void pushKey(SDL_Keycode sym, SDL_Scancode code = SDL_SCANCODE_UNKNOWN, Uint16 mod = 0) {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.sym = sym;
        e.key.keysym.scancode = code;
        e.key.keysym.mod = mod;
        push(e);
    }
};

// Seven events make nine keys: the first text event gives three characters, the euro sign one
// refusal, and the five key presses one key each. Both Enter keys give the same kind, and keys
// without a character carry 0 in ch.
TEST_F(DummyWindow, TypedTextArrivesAsCodePage866AndTheEditingKeysAsKeys) {
    WindowDisplay display(WindowOptions{1});
    WindowKeyboard keys(display);
    pushText("yЖё");
    pushText("€");  // no such character in code page 866: refused
    pushKey(SDLK_BACKSPACE, SDL_SCANCODE_BACKSPACE);
    pushKey(SDLK_LEFT, SDL_SCANCODE_LEFT);
    pushKey(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
    pushKey(SDLK_KP_ENTER, SDL_SCANCODE_KP_ENTER);
    pushKey(SDLK_RETURN, SDL_SCANCODE_RETURN);
    const std::string cp = cp866("Жё");
    const Key expected[] = {{Key::Char, 'y'},  {Key::Char, cp[0]},  {Key::Char, cp[1]},
                            {Key::Refused, 0}, {Key::Backspace, 0}, {Key::Left, 0},
                            {Key::Esc, 0},     {Key::Enter, 0},     {Key::Enter, 0}};
    for (const Key& want : expected) {
        const Key got = keys.readKey();
        EXPECT_EQ(got.kind, want.kind);
        EXPECT_EQ(got.ch, want.ch);
    }
    // The queue must now be empty: an event that produced a second key would be found here.
    EXPECT_FALSE(display.waitForKey(std::chrono::milliseconds(30)));
}

TEST_F(DummyWindow, ClosingTheWindowOrCtrlCEndsAKeyWaitAndAPause) {
    struct Case {
        const char* what;
        bool close;
        bool inPause;
    };
    // Closing and Ctrl+C share the interrupt path and differ only in closedByUser, so each is
    // tried at a key wait and in a pause.
    for (const Case c : {Case{"close", true, false}, Case{"close", true, true}, Case{"ctrl+c", false, false},
                         Case{"ctrl+c", false, true}}) {
        SCOPED_TRACE(std::string(c.what) + (c.inPause ? " in a pause" : " at a key wait"));
        // SetUp runs once for all four cases, and a pause case leaves the request standing, which
        // would end the next case before its own event was read.
        clearInterrupt();
        WindowDisplay display(WindowOptions{1});
        WindowKeyboard keys(display);
        if (c.close) {
            SDL_Event e{};
            e.type = SDL_QUIT;
            push(e);
        } else {
            pushKey(SDLK_c, SDL_SCANCODE_C, KMOD_LCTRL);
        }
        const auto start = std::chrono::steady_clock::now();
        if (c.inPause) {
            // A pause does not throw: it returns early and leaves the request set for whoever asks
            // next, whereas readKey reports it as ProgramInterrupted.
            display.sleepFor(std::chrono::seconds(5));
            EXPECT_TRUE(interruptRequested());
        } else {
            EXPECT_THROW(keys.readKey(), ProgramInterrupted);
        }
        // One second is far below the five of the pause, so a pause that ran its full length fails
        // here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(display.closedByUser(), c.close);
        display.close(false);
    }
}

TEST_F(DummyWindow, PausesTakeTheirTime) {
    WindowDisplay display(WindowOptions{1});
    for (int ms : {0, 7, 40}) {
        const auto start = std::chrono::steady_clock::now();
        display.sleepFor(std::chrono::milliseconds(ms));
        const auto took = std::chrono::steady_clock::now() - start;
        // The lower bound is strict, as a pause may never be short; the upper one leaves half a
        // second for a busy machine.
        EXPECT_GE(took, std::chrono::milliseconds(ms));
        EXPECT_LT(took, std::chrono::milliseconds(ms + 500));
    }
}

}  // namespace
}  // namespace kelm
