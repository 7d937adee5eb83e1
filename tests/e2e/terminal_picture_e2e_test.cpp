// The chart in a real pixel terminal: kelm runs in xterm (VT340 sixel graphics, 256 colour
// registers) on a private X server; the demonstration is played to the chart and the screenshot is
// compared with the answer key's picture of the same chart.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "x_session.h"

namespace kelm {
namespace {

using namespace std::chrono_literals;
using e2e::Picture;
using e2e::Pixel;
using e2e::XSession;

constexpr Pixel kBlue{0, 0, 170}, kCyan{0, 170, 170}, kMagenta{170, 0, 170}, kWhite{170, 170, 170};

// The answer key's picture of the demonstration's chart at its final prompt, at scale 1 (320×200).
Picture answerKeyChart(const std::string& folder) {
    const std::string path = folder + "/answer-key.png";
    const std::string cmd = "printf 'QjQ\\n' | KELM_CONFIG=/nonexistent/kelm-config " +
                            std::string(KELM_BINARY) + " solve 849 --chart " + path +
                            " --scale 1 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    return e2e::readPngFile(path);
}

int count(const Picture& p, Pixel colour) {
    int n = 0;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) n += p.at(x, y).near(colour);
    return n;
}

struct Box {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    int width() const { return x1 - x0 + 1; }
    int height() const { return y1 - y0 + 1; }
};

// The box around every pixel that is not the background.
Box contentBox(const Picture& p, Pixel background) {
    Box b;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            if (!p.at(x, y).near(background, 10)) {
                b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y);
                b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
            }
    return b;
}

// The title screen: its first two rows in the colour of the cleared screen (whatever the
// terminal's own cyan is), neither the black of an empty X screen nor a terminal's white.
void waitForTheTitleScreen(XSession& x) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        const Picture shot = x.screenshot();
        if (shot.width > 0) {
            const Pixel top = shot.at(5, 5), second = shot.at(shot.width / 2, 25);
            if (top == second && !top.near({0, 0, 0}, 40) && !top.near({255, 255, 255}, 40)) return;
        }
        std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "no title screen";
}

// The demonstration from its first question to the chart's final prompt: the answers typed one by
// one (the entries take them in order, whenever they come).
void playDemonstrationToTheChart(XSession& x) {
    for (const char* answer : {"y", "", "", "y", "", "y"}) {
        if (*answer) x.type(answer);
        x.key("Return");
        std::this_thread::sleep_for(300ms);
    }
}

// Waits until the screen shows the chart at its final prompt (palette 1: its cyan and magenta
// curves) and stays the same; the last screenshot.
Picture waitForFinishedChart(XSession& x) {
    Picture last;
    const auto end = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < end) {
        Picture shot = x.screenshot();
        if (count(shot, kCyan) > 300 && count(shot, kMagenta) > 300 && shot == last) return shot;
        last = std::move(shot);
        std::this_thread::sleep_for(500ms);
    }
    ADD_FAILURE() << "the finished chart did not come";
    return last;
}

// What both picture terminals must show: the whole chart in its proportions, at least 85 % of the
// size the window allows, the colours as they are, and the chart's background on all the rest of
// the window.
void expectTheChart(const Picture& shot, const Picture& key, int windowWidth, int windowHeight) {
    ASSERT_EQ(key.width, 320);
    ASSERT_EQ(key.height, 200);
    const Box k = contentBox(key, kBlue);
    const Box s = contentBox(shot, kBlue);
    ASSERT_GT(s.width(), 0);
    const double sx = double(s.width()) / k.width(), sy = double(s.height()) / k.height();
    EXPECT_NEAR(sx / sy, 1.0, 0.02) << "proportions " << s.width() << "x" << s.height();
    const double allowed = std::min(double(windowWidth) / 320, double(windowHeight) / 200);
    EXPECT_GE(std::min(sx, sy), 0.85 * allowed) << "scale " << sx << " of " << allowed;

    // Every pixel of the answer key's picture, looked up at the middle of its place in the screenshot.
    int same = 0, all = 0;
    for (int y = k.y0; y <= k.y1; ++y)
        for (int xx = k.x0; xx <= k.x1; ++xx) {
            const int px = s.x0 + int((xx - k.x0 + 0.5) * sx), py = s.y0 + int((y - k.y0 + 0.5) * sy);
            if (px >= shot.width || py >= shot.height) continue;
            ++all;
            const Pixel want{key.at(xx, y).r, key.at(xx, y).g, key.at(xx, y).b};
            same += shot.at(px, py).near(want);
        }
    EXPECT_GT(all, 0);
    EXPECT_GE(double(same) / all, 0.97) << same << " of " << all << " pixels as in the answer key";

    // The four colours as themselves (a sixel register holds a percentage: within 3 of 255).
    for (const Pixel c : {kBlue, kCyan, kMagenta, kWhite})
        EXPECT_GT(count(shot, c), 200) << int(c.r) << "," << int(c.g);

    // Outside the picture the window is the chart's background: all around it, borders included.
    int outside = 0, background = 0;
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x) {
            const bool inPicture = x >= s.x0 - int(sx) - 1 && x <= s.x1 + int(sx) + 1 && y >= s.y0 - int(sy) - 1 &&
                                   y <= s.y1 + int(sy) + 1;
            if (inPicture) continue;
            ++outside;
            background += shot.at(x, y).near(kBlue);
        }
    EXPECT_GT(outside, 1000);
    EXPECT_EQ(background, outside) << "pixels around the picture not in the chart's background";
}

// Plays the demonstration to the chart in a terminal on a screen of width × height pixels (the
// terminal's window fills it), checks the chart against the answer key's, and then the way back
// and out. `terminal` is the terminal's command line up to the program it runs.
void chartInATerminal(int width, int height, std::vector<std::string> terminal, const std::string& graphics,
                      std::vector<std::string> environment) {
    XSession x(width, height);
    const std::string status = x.folder() + "/status";
    const std::string program = std::string(KELM_BINARY) + " --graphics " + graphics + " --pause-step-us 0; echo $? > " +
                                status + "; exec sleep 600";
    for (const char* a : {"sh", "-c"}) terminal.push_back(a);
    terminal.push_back(program);
    for (const char* e : {"LANG=C.UTF-8", "KELM_CONFIG=/nonexistent/kelm-config"}) environment.push_back(e);
    environment.push_back("KELM_PRINT_DIR=" + x.folder());
    x.start(terminal, environment);
    waitForTheTitleScreen(x);
    playDemonstrationToTheChart(x);
    const Picture shot = waitForFinishedChart(x);
    expectTheChart(shot, answerKeyChart(x.folder()), width, height);

    // Back to the text screen: the terminal's own background again, then the program ends.
    x.key("Return");
    std::this_thread::sleep_for(500ms);
    x.type("n");
    x.key("Return");
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!std::ifstream(status) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
    std::string code;
    std::ifstream(status) >> code;
    EXPECT_EQ(code, "0");
    const Picture after = x.screenshot();
    EXPECT_FALSE(after.at(width - 1, height / 2).near(kBlue)) << "the window's background given back";
}

// xterm as a VT340 with 256 colour registers, 80 × 25 cells of 10 × 20 pixels and a border of 2:
// the screen is the window.
TEST(TerminalPictureE2E, SixelChartInXterm) {
    chartInATerminal(804, 504,
                     {"xterm", "-ti", "vt340", "-xrm", "XTerm*decTerminalID: vt340", "-xrm",
                      "XTerm*numColorRegisters: 256", "-fn", "-misc-fixed-medium-r-normal--20-200-75-75-c-100-iso10646-1",
                      "-geometry", "80x25+0+0", "-b", "2", "-bw", "0", "-e"},
                     "sixel", {});
}

// xterm where programs may not change its colours (allowColorOps off: the default background stays
// the terminal's white): the cells the picture leaves free are the chart's blue all the same. No
// border, which only the terminal's own background could colour.
TEST(TerminalPictureE2E, SixelChartInXtermWithoutColourOperations) {
    chartInATerminal(800, 500,
                     {"xterm", "-ti", "vt340", "-xrm", "XTerm*decTerminalID: vt340", "-xrm",
                      "XTerm*numColorRegisters: 256", "-xrm", "XTerm*allowColorOps: false", "-fn",
                      "-misc-fixed-medium-r-normal--20-200-75-75-c-100-iso10646-1", "-geometry", "80x25+0+0",
                      "-b", "0", "-bw", "0", "-e"},
                     "sixel", {});
}

// kitty, drawn by OpenGL in software (Mesa's llvmpipe), its window as large as the screen.
TEST(TerminalPictureE2E, KittyChartInKitty) {
    chartInATerminal(804, 504,
                     {"kitty", "--config", "NONE", "-o", "font_size=12", "-o", "initial_window_width=804", "-o",
                      "initial_window_height=504", "-o", "window_padding_width=0", "-o", "remember_window_size=no",
                      "-o", "enable_audio_bell=no"},
                     "kitty", {"LIBGL_ALWAYS_SOFTWARE=1"});
}

}  // namespace
}  // namespace kelm
