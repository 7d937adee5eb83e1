// Runs the built kelm in its window on an X server of its own (Xvfb on a free display), types with
// xdotool and takes screenshots of the window, as a student at a desktop would meet it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "console/graphics_image.h"
#include "console/screen.h"
#include "x_session.h"

namespace kelm::e2e {

using namespace std::chrono_literals;

struct WindowOptions {
    std::vector<std::string> args = {"--pause-step-us", "0"};
    int screenWidth = 1920;
    int screenHeight = 1080;
    std::vector<std::string> env;  // NAME=value, beside DISPLAY and SDL_AUDIODRIVER=dummy
    bool hangUpIgnored = false;    // started with SIGHUP ignored, as under nohup

    WindowOptions& arguments(std::vector<std::string> a) { return args = std::move(a), *this; }
    WindowOptions& screen(int w, int h) { return screenWidth = w, screenHeight = h, *this; }
    WindowOptions& environment(std::vector<std::string> e) { return env = std::move(e), *this; }
    WindowOptions& underNohup() { return hangUpIgnored = true, *this; }
};

class WindowSession {
  public:
    explicit WindowSession(WindowOptions options = {});
    ~WindowSession();
    WindowSession(const WindowSession&) = delete;
    WindowSession& operator=(const WindowSession&) = delete;

    // Types text (UTF-8, Russian letters too) and then Enter.
    void answer(const std::string& utf8);
    // Types text without Enter.
    void type(const std::string& utf8) { typeText(utf8); }
    // Several answers, one Enter after each.
    void answers(const std::vector<std::string>& lines);
    void key(const std::string& xdotoolKey);  // "Return", "ctrl+c", …
    void resize(int width, int height);
    // Asks the window to close, as its close button does.
    void closeWindow();
    void signalProgram(int sig);

    // The window's picture, and its size.
    RgbImage screenshot() const;
    // Waits for the program to end; its exit status.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = 20s);
    // What the program wrote on standard error.
    std::string errors() const;
    const std::string& dir() const { return dir_; }

  private:
    void xdotool(const std::vector<std::string>& args) const;
    void typeText(const std::string& utf8);
    std::string keysymOf(char32_t cp);
    std::set<char32_t> mapped_;  // letters given keycodes of their own
    std::set<int> usedCodes_;
    XSession x_;  // the X server
    std::string dir_;
    pid_t pid_ = -1;
    std::string window_;
    std::optional<int> status_;
};

// Whether the picture shows the text screen as the window draws it at `scale` from (x, y): each cell
// its glyph in its colours, in either phase of the blink, and the cursor cell with or without the
// cursor's underline. On a difference, `why` tells the first cell that differs.
bool showsText(const RgbImage& shot, const TextGrid& text, int cursorRow, int cursorCol, int scale, int x,
               int y, std::string* why);
// Whether the picture holds `expected` with each of its pixels as factor × factor pixels from (x, y).
bool showsPicture(const RgbImage& shot, const RgbImage& expected, int factor, int x, int y, std::string* why);

// A picture file (PNG, …) read through ImageMagick.
RgbImage readPicture(const std::string& path);

}  // namespace kelm::e2e
