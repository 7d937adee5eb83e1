/*
 * Runs the program under test as a child process on the X display that x_ holds, feeds it real X
 * input and checks what it paints. The constructor forks the program, waits for its window and
 * focuses it; the other methods then reach that window through command-line tools or Xlib.
 * waitForExit stores the exit status in status_, and the destructor and signalProgram look there
 * before they signal the pid. Pictures come back through parsePpm as RgbImage, which showsText and
 * showsPicture compare pixel by pixel with what is expected.
 */
#include "window_session.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kelm::e2e {
namespace {

// Makes one shell word. Within single quotes the shell changes nothing, so only the quote itself
// needs care: it closes the string, adds an escaped quote and opens the string again.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Returns what the command prints, once it has ended. The exit status is not passed on: a failed
// command shows as empty or short output, which parsePpm rejects and the constructor's search
// takes as "not yet".
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run " + cmd);
    std::array<char, 65536> buf{};
    while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    pclose(p);
    return out;
}

// A binary PPM (P6, maxval 255) as an image.
RgbImage parsePpm(const std::string& data) {
    std::istringstream in(data);
    std::string magic;
    int w = 0, h = 0, maxval = 0;
    in >> magic >> w >> h >> maxval;
    if (magic != "P6" || w <= 0 || h <= 0 || maxval != 255) throw std::runtime_error("not a picture");
    // Exactly one whitespace byte stands between the header and the pixels. Skipping more could
    // swallow a first sample whose value happens to be that of a space or newline.
    in.get();
    RgbImage img;
    img.width = w;
    img.height = h;
    // Widened before multiplying, so the product is not computed in int.
    img.rgb.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    in.read(reinterpret_cast<char*>(img.rgb.data()), static_cast<std::streamsize>(img.rgb.size()));
    if (in.gcount() != static_cast<std::streamsize>(img.rgb.size()))
        throw std::runtime_error("short picture");
    return img;
}

std::string cellName(int row, int col) {
    return "cell " + std::to_string(row) + "," + std::to_string(col);
}

std::string rgbText(Rgb c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c.r, c.g, c.b);
    return buf;
}

}  // namespace

WindowSession::WindowSession(WindowOptions options) : x_(options.screenWidth, options.screenHeight) {
    char tmpl[] = "/tmp/kelm-window-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    // The child's working directory, which also takes its output files; the destructor removes it.
    dir_ = tmpl;
    pid_ = fork();
    if (pid_ == 0) {
        setenv("DISPLAY", x_.display().c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        // Mesa's software OpenGL draws the window with one thread, not one for each processor: the
        // other tests run at the same time.
        setenv("LP_NUM_THREADS", "1", 1);
        setenv("KELM_CONFIG", "/nonexistent/kelm-config", 1);
        setenv("KELM_SERVER", "", 1);  // the program on the machine, whatever server it names
        setenv("KELM_JOURNAL", "off", 1);  // unless the options' environment names one
#ifdef KELM_SANITIZED
        // SDL unloads the GL and X libraries when it ends, so that the leak check sees their own
        // allocations without a name to tell them from ours. The window process is checked for
        // memory errors here; the window code's leaks are checked by the unit tests on SDL's dummy
        // video driver.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
        // Comes after the settings above, so an entry here replaces one of the same name. putenv
        // keeps the pointer it is given, hence the copy.
        for (const auto& e : options.env) putenv(strdup(e.c_str()));
        const int in = open("/dev/null", O_RDONLY);
        const int out = open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // _exit, here and after execv, ends the forked copy without running the test process's
        // exit handlers or flushing its buffered output a second time.
        if (chdir(dir_.c_str()) != 0) _exit(127);
        // An ignored signal stays ignored across execv, so the program starts out with SIGHUP
        // ignored.
        if (options.hangUpIgnored) signal(SIGHUP, SIG_IGN);
        std::vector<char*> argv{const_cast<char*>(KELM_BINARY)};
        for (auto& a : options.args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(KELM_BINARY, argv.data());
        _exit(127);
    }
    // The window, once it is mapped.
    const auto end = std::chrono::steady_clock::now() + 20s;
    // waitForExit(0ms) takes one look without blocking, so a program that dies at the start fails
    // the test at once with its error text, not after 20 seconds. The test is whether a status
    // exists, so an exit with 0 counts too.
    while (window_.empty()) {
        if (std::chrono::steady_clock::now() > end || waitForExit(0ms))
            throw std::runtime_error("no window: " + errors());
        const std::string found =
            run("DISPLAY=" + x_.display() + " xdotool search --onlyvisible --name '^kelm$' 2>/dev/null");
        if (const auto nl = found.find('\n'); nl != std::string::npos && nl > 0)
            window_ = found.substr(0, nl);
        if (window_.empty()) std::this_thread::sleep_for(50ms);
    }
    // xdotool's key and type send to the focused window when no window is named, so the focus must
    // be there before any input.
    xdotool({"windowfocus", "--sync", window_});
}

WindowSession::~WindowSession() {
    // After waitForExit has reaped the child, its pid may belong to another process, so it must
    // not be signalled. Otherwise the wait after the kill ensures that the program is gone before
    // its directory is removed.
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void WindowSession::xdotool(const std::vector<std::string>& args) const {
    std::string cmd = "DISPLAY=" + x_.display() + " xdotool";
    for (const auto& a : args) cmd += " " + quote(a);
    run(cmd + " 2>&1");
}

// Decodes UTF-8 into code points.
static std::vector<char32_t> codePoints(const std::string& utf8) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        // The lead byte tells how many bytes follow, and the mask keeps its payload bits. For D0
        // 96, one byte follows: D0 & 1F is 10, then 10 << 6 | 16 gives 416 (all hex), the letter
        // Ж.
        const int more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
        char32_t cp = more == 0 ? b : b & (0x3F >> more);
        for (int k = 1; k <= more && i + static_cast<size_t>(k) < utf8.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + static_cast<size_t>(k)]) & 0x3F);
        i += static_cast<size_t>(more) + 1;
        out.push_back(cp);
    }
    return out;
}

// A letter that the server's keymap lacks (a Russian one) gets a spare keycode of its own for good,
// and is then pressed by its keysym: xdotool's "type" would map it for a moment only, and the
// program may read the key after that mapping is gone.
std::string WindowSession::keysymOf(char32_t cp) {
    char name[16];
    std::snprintf(name, sizeof name, "U%04X", static_cast<unsigned>(cp));
    // A letter already mapped keeps its keycode, so repeating it uses up no other and needs no
    // wait.
    if (mapped_.count(cp)) return name;
    ::Display* d = XOpenDisplay(x_.display().c_str());
    if (!d) throw std::runtime_error("cannot open the display");
    int minCode = 0, maxCode = 0, perCode = 0;
    XDisplayKeycodes(d, &minCode, &maxCode);
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
    XModifierKeymap* mods = XGetModifierMapping(d);
    // The modifier table holds max_keypermod keycodes for each of the eight modifiers. A keycode
    // listed there would act as a modifier even with no keysym of its own.
    const auto isModifier = [&](int code) {
        for (int i = 0; i < 8 * mods->max_keypermod; ++i)
            if (mods->modifiermap[i] == code) return true;
        return false;
    };
    int spare = 0;
    for (int code = maxCode; code >= minCode && spare == 0; --code) {
        bool empty = true;
        // The map is a flat array with perCode keysyms for each keycode, starting at minCode.
        for (int k = 0; k < perCode; ++k) empty = empty && map[(code - minCode) * perCode + k] == NoSymbol;
        if (empty && !isModifier(code) && !usedCodes_.count(code)) spare = code;
    }
    XFree(map);
    XFreeModifiermap(mods);
    if (spare == 0) {
        XCloseDisplay(d);
        throw std::runtime_error("no spare keycode left");
    }
    // The same keysym without and with Shift, so the letter does not depend on the Shift state.
    KeySym syms[2] = {XStringToKeysym(name), XStringToKeysym(name)};
    XChangeKeyboardMapping(d, spare, 2, syms, 1);
    // Waits until the server has handled the change, so the pause below starts with the new keymap
    // in place.
    XSync(d, False);
    XCloseDisplay(d);
    usedCodes_.insert(spare);
    mapped_.insert(cp);
    std::this_thread::sleep_for(100ms);  // the program takes the new keymap
    return name;
}

// Collects ASCII into runs and presses other letters one by one. The run is flushed before each
// such letter to keep the order: "abЖc" becomes type "ab", key U0416, type "c".
void WindowSession::typeText(const std::string& utf8) {
    std::string ascii;
    const auto flush = [&] {
        // The "--" keeps text that starts with a dash from being read as an option.
        if (!ascii.empty()) xdotool({"type", "--delay", "5", "--", ascii});
        ascii.clear();
    };
    for (const char32_t cp : codePoints(utf8)) {
        if (cp < 0x80) {
            ascii += static_cast<char>(cp);
            continue;
        }
        flush();
        xdotool({"key", keysymOf(cp)});
    }
    flush();
}

void WindowSession::answers(const std::vector<std::string>& lines) {
    for (const auto& l : lines) {
        typeText(l);
        xdotool({"key", "Return"});
    }
}

void WindowSession::answer(const std::string& utf8) {
    answers({utf8});
}

void WindowSession::key(const std::string& xdotoolKey) {
    xdotool({"key", xdotoolKey});
}

void WindowSession::resize(int width, int height) {
    // The screenshots see only what stands on the screen.
    xdotool({"windowmove", "--sync", window_, "0", "0"});
    xdotool({"windowsize", "--sync", window_, std::to_string(width), std::to_string(height)});
}

// Sends the message a window manager sends when the user closes a window, so the program can end
// in its own way. It does not wait for that; waitForExit does.
void WindowSession::closeWindow() {
    Display* d = XOpenDisplay(x_.display().c_str());
    if (!d) throw std::runtime_error("cannot open the display");
    const Window w = std::stoul(window_);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
    XCloseDisplay(d);
}

void WindowSession::signalProgram(int sig) {
    if (pid_ > 0 && !status_) kill(pid_, sig);
}

RgbImage WindowSession::screenshot() const {
    return parsePpm(
        run("DISPLAY=" + x_.display() + " import -window " + window_ + " -depth 8 ppm:- 2>/dev/null"));
}

// Gives the exit status, or nothing if the program still runs at the timeout. The child is polled
// before the clock is checked, so a zero timeout still looks once. Once status_ is set, later
// calls return it without waiting.
std::optional<int> WindowSession::waitForExit(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int st = 0;
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Death by a signal is reported as a shell does it: SIGKILL, number 9, gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(20ms);
    }
    return status_;
}

std::string WindowSession::errors() const {
    std::ifstream in(dir_ + "/err");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Compares cell by cell with two renderings of the grid, and each cell may match either one. Rows
// and columns count from 1, so a cursor position of 0,0 means that no cell may show the cursor.
// The cursor's cell passes with or without its underline.
bool showsText(const RgbImage& shot, const TextGrid& text, int cursorRow, int cursorCol, int scale, int x,
               int y, std::string* why) {
    const RgbImage on = renderTextImage(text, true, scale);
    const RgbImage off = renderTextImage(text, false, scale);
    if (shot.width < x + on.width || shot.height < y + on.height) {
        if (why) *why = "the picture is " + std::to_string(shot.width) + "x" + std::to_string(shot.height);
        return false;
    }
    const int cw = 8 * scale, ch = 16 * scale;
    for (int row = 1; row <= TextGrid::kRows; ++row) {
        for (int col = 1; col <= text.cols(); ++col) {
            const bool cursorHere = row == cursorRow && col == cursorCol;
            const Rgb fg = textPaletteRgb(Attr::fg(text.at(row, col).attr));
            // The cell as one of the pictures shows it, with or without the underline.
            const auto same = [&](const RgbImage& ref, bool underline, Rgb* got, Rgb* want) {
                for (int py = 0; py < ch; ++py) {
                    // Rows 13 and 14 of the 16 in a cell, in unscaled pixels; at scale 2 these are
                    // py 26 to 29.
                    const bool line = underline && py / scale >= 13 && py / scale <= 14;
                    for (int px = 0; px < cw; ++px) {
                        const int ix = (col - 1) * cw + px, iy = (row - 1) * ch + py;
                        const Rgb expected = line ? fg : ref.at(ix, iy);
                        const Rgb seen = shot.at(x + ix, y + iy);
                        if (seen != expected) {
                            if (got) *got = seen, *want = expected;
                            return false;
                        }
                    }
                }
                return true;
            };
            Rgb got, want;
            // Only the first comparison fills got and want, so a failure is reported against the
            // first rendering without underline. If ok is false, that comparison has failed and
            // both are set.
            bool ok = same(on, false, &got, &want) || same(off, false, nullptr, nullptr);
            if (!ok && cursorHere) ok = same(on, true, nullptr, nullptr) || same(off, true, nullptr, nullptr);
            if (!ok) {
                if (why)
                    *why = cellName(row, col) + " (byte " + std::to_string(text.at(row, col).ch) +
                           "): " + rgbText(got) + " where " + rgbText(want) + " was expected";
                return false;
            }
        }
    }
    return true;
}

// Each expected pixel must fill a block of factor by factor pixels exactly: with factor 3, px 0 to
// 2 read column 0 and px 3 to 5 column 1. Whatever lies outside the picture's area is ignored.
bool showsPicture(const RgbImage& shot, const RgbImage& expected, int factor, int x, int y,
                  std::string* why) {
    if (shot.width < x + expected.width * factor || shot.height < y + expected.height * factor) {
        if (why) *why = "the picture is " + std::to_string(shot.width) + "x" + std::to_string(shot.height);
        return false;
    }
    for (int py = 0; py < expected.height * factor; ++py)
        for (int px = 0; px < expected.width * factor; ++px)
            if (shot.at(x + px, y + py) != expected.at(px / factor, py / factor)) {
                if (why)
                    *why = "pixel " + std::to_string(px) + "," + std::to_string(py) + ": " +
                           rgbText(shot.at(x + px, y + py)) + " where " +
                           rgbText(expected.at(px / factor, py / factor)) + " was expected";
                return false;
            }
    return true;
}

// A file that cannot be converted yields no output, and parsePpm then throws.
RgbImage readPicture(const std::string& path) {
    return parsePpm(run("convert " + quote(path) + " -depth 8 ppm:- 2>/dev/null"));
}

}  // namespace kelm::e2e
