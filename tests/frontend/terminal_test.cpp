// The terminal backend on a pseudo-terminal: the keys it makes of the bytes a terminal sends, and
// the colours and characters it writes for the screen model.
#include "frontend/terminal/terminal.h"

#include <curses.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/cp866.h"
#include "dialog/fault_stop.h"
#include "frontend/print/print.h"

namespace kelm {
namespace {

// A pseudo-terminal of 80×25 whose far end the test plays: it types bytes and collects the output.
class FakeTerminal {
  public:
    FakeTerminal() {
        winsize ws{};
        ws.ws_row = 25;
        ws.ws_col = 80;
        if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
        in_ = fdopen(dup(slave_), "r");
        out_ = fdopen(dup(slave_), "w");
        reader_ = std::thread([this] {
            char buf[4096];
            while (!stop_) {
                pollfd p{master_, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                const ssize_t n = read(master_, buf, sizeof buf);
                if (n <= 0) break;
                std::lock_guard lock(mutex_);
                output_.append(buf, static_cast<size_t>(n));
            }
        });
    }
    ~FakeTerminal() {
        hangUp();
        std::fclose(in_);
        std::fclose(out_);
        close(slave_);
    }
    void type(std::string_view bytes) {
        if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("write");
    }
    // Closes the far end, as when the terminal window goes away.
    void hangUp() {
        if (master_ < 0) return;
        stop_ = true;
        reader_.join();
        close(std::exchange(master_, -1));
    }
    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }
    std::string waitForOutput(std::string_view text) {
        for (int i = 0; i < 200; ++i) {
            const std::string s = output();
            if (s.find(text) != std::string::npos) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return output();
    }
    std::FILE* in() const { return in_; }
    std::FILE* out() const { return out_; }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::FILE* in_ = nullptr;
    std::FILE* out_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::string output_;
};

TEST(TerminalColours, TextPaletteToCursesNumbers) {
    // curses counts in the ANSI order: red is 1 and blue is 4; brown is the dark yellow.
    const struct {
        int colour;
        int curses;
    } cases[] = {
        {0, COLOR_BLACK},     {1, COLOR_BLUE},         {2, COLOR_GREEN},       {3, COLOR_CYAN},
        {4, COLOR_RED},       {5, COLOR_MAGENTA},      {6, COLOR_YELLOW},      {7, COLOR_WHITE},
        {8, COLOR_BLACK + 8}, {9, COLOR_BLUE + 8},     {10, COLOR_GREEN + 8},  {11, COLOR_CYAN + 8},
        {12, COLOR_RED + 8},  {13, COLOR_MAGENTA + 8}, {14, COLOR_YELLOW + 8}, {15, COLOR_WHITE + 8},
    };
    for (const auto& c : cases) EXPECT_EQ(cursesColour(c.colour), c.curses) << c.colour;
}

TEST(TerminalKeyboard, KeysOfTheBytesATerminalSends) {
    const struct {
        const char* bytes;
        std::vector<Key::Kind> kinds;
        std::string chars;  // the characters of the Char keys, in order
    } cases[] = {
        {"a~ 9", {Key::Char, Key::Char, Key::Char, Key::Char}, "a~ 9"},
        {"\r\n", {Key::Enter, Key::Enter}, ""},
        {"\x7f\b", {Key::Backspace, Key::Backspace}, ""},
        {"\x1bOD\x1b[D", {Key::Left, Key::Left}, ""},  // left arrow in both cursor modes
        {"\x1b[A\x1bOB\x1b[15~x", {Key::Other, Key::Other, Key::Other, Key::Char}, "x"},  // up, down, F5
        {"\x1b[1;5Dy", {Key::Other, Key::Char}, "y"},  // Ctrl+left is not the left arrow
        {"\xd0\xb6\xd1\x91z", {Key::Char, Key::Char, Key::Char}, "\xA6\xF1z"},  // Cyrillic: code page 866
        {"\xd0"
         "a\xff\xe2\x82\xac",
         {Key::Refused, Key::Char, Key::Refused, Key::Refused},
         "a"},                                                             // invalid, €
        {"\xe2\x96\x91\xe2\x84\x96", {Key::Char, Key::Char}, "\xB0\xFC"},  // ░ and №
        {"\xd0", {Key::Refused}, ""},                                      // cut short: nothing more comes
        {"\x01\x1f", {Key::Other, Key::Other}, ""},                        // control characters
        {"\x1b", {Key::Esc}, ""},
    };
    FakeTerminal pty;
    TerminalDisplay display(GraphicsProtocol::Symbols, pty.out(), pty.in(), "xterm-256color");
    TerminalKeyboard keys(display);
    for (const auto& c : cases) {
        pty.type(c.bytes);
        std::string chars;
        for (Key::Kind kind : c.kinds) {
            const Key k = keys.readKey();
            EXPECT_EQ(k.kind, kind) << "bytes " << testing::PrintToString(std::string(c.bytes));
            if (k.kind == Key::Char) chars += k.ch;
        }
        EXPECT_EQ(chars, c.chars);
    }
}

// Ctrl+P and F12 save the screen wherever they come, also between the keys of an entry, and give no
// key; a folder that cannot take the files gets one beep and a message on the bottom row, which the
// next key takes away.
TEST(TerminalKeyboard, PrintKeysSaveTheScreenAndGiveNoKey) {
    const std::string folder = testing::TempDir() + "kelm_terminal_print_" + std::to_string(::getpid());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    FakeTerminal pty;
    TerminalDisplay display(GraphicsProtocol::Symbols, pty.out(), pty.in(), "xterm-256color");
    TerminalKeyboard keys(display);
    Console con(display, keys, std::chrono::microseconds(0));
    con.setColor(1, 3);
    con.clearScreen();
    con.printText(cp866("Таблица"));
    con.setPrintLabel("849");
    con.present();

    setPrintFolder(folder);
    pty.type(
        "a\x10"
        "b\x1b[24~c");
    std::string chars;
    for (int i = 0; i < 3; ++i) {
        const Key k = keys.readKey();
        EXPECT_EQ(k.kind, Key::Char);
        chars += k.ch;
    }
    EXPECT_EQ(chars, "abc");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // Two saves of a .txt and a .png each: stem and stem-2 within one second, or the stems of two
    // seconds when the clock turned between them.
    ASSERT_EQ(names.size(), 4u);
    const std::string first = names[0].substr(0, names[0].size() - 4);
    const std::string second = names[2].substr(0, names[2].size() - 4);
    EXPECT_EQ(first.rfind("kelm-849-", 0), 0u);
    EXPECT_EQ(names, (std::vector<std::string>{first + ".png", first + ".txt", second + ".png", second + ".txt"}));
    if (second.size() != first.size()) EXPECT_EQ(first, second + "-2");
    else EXPECT_LT(first, second);
    EXPECT_TRUE(display.messageLine().empty());
    // A key typed during a pause waits for the next entry.
    pty.type("q");
    display.sleepFor(std::chrono::milliseconds(100));
    EXPECT_EQ(keys.readKey().ch, 'q');

    setPrintFolder(folder + "/missing");
    pty.type("\x10");
    display.sleepFor(std::chrono::milliseconds(200));  // a pause: the print key acts within it
    EXPECT_NE(pty.waitForOutput("Экран не сохранён").find("\a"), std::string::npos);
    EXPECT_EQ(display.messageLine().rfind(L"Экран не сохранён: нет папки ", 0), 0u);
    pty.type("x");
    EXPECT_EQ(keys.readKey().ch, 'x');  // the next key goes on to the entry as usual
    EXPECT_TRUE(display.messageLine().empty());
    setPrintFolder("");
    std::filesystem::remove_all(folder);
}

// The terminal's answer to the device attributes question is taken out of the keys wherever it comes
// (before, between or after typed keys) and tells the chart's protocol; every other key stays.
TEST(TerminalKeyboard, TheDeviceAttributesAnswerIsNoKey) {
    const struct {
        const char* bytes;
        std::vector<Key::Kind> kinds;
        std::string chars;
        bool sixel;
    } cases[] = {
        {"n\r\x1b[?62;4;22cx", {Key::Char, Key::Enter, Key::Char}, "nx", true},
        {"\x1b[?1;2cy", {Key::Char}, "y", false},
        {"a\x1b[?64;4c\x1b[D", {Key::Char, Key::Left}, "a", true},
        {"\x1b[1;5Dy\x1b[?4cz", {Key::Other, Key::Char, Key::Char}, "yz", true},
        {"\x1b[?6xy", {Key::Other, Key::Char}, "y", false},  // no answer: one other key
        {"\x1b", {Key::Esc}, "", false},
    };
    for (const auto& c : cases) {
        const std::string bytes = c.bytes;
        FakeTerminal pty;
        TerminalDisplay display(GraphicsProtocol::Auto, pty.out(), pty.in(), "xterm-256color");
        TerminalKeyboard keys(display);
        EXPECT_NE(pty.waitForOutput("\x1b[c").find("\x1b[c"), std::string::npos) << "asked at the start";
        pty.type(bytes);
        std::string chars;
        for (Key::Kind kind : c.kinds) {
            const Key k = keys.readKey();
            EXPECT_EQ(k.kind, kind) << testing::PrintToString(bytes);
            if (k.kind == Key::Char) chars += k.ch;
        }
        EXPECT_EQ(chars, c.chars) << testing::PrintToString(bytes);
        EXPECT_EQ(display.graphicsProtocol() == GraphicsProtocol::Sixel, c.sixel)
            << testing::PrintToString(bytes);
    }
}

// The chart shown before the terminal has answered waits for the answer; keys typed meanwhile come
// afterwards in their order.
TEST(TerminalKeyboard, KeysTypedWhileTheChartWaitsForTheAnswerStayInOrder) {
    FakeTerminal pty;
    TerminalDisplay display(GraphicsProtocol::Auto, pty.out(), pty.in(), "xterm-256color");
    TerminalKeyboard keys(display);
    Console con(display, keys, std::chrono::microseconds(0));
    pty.type("\x1b[Dx\x1b[?62;4c\ry");
    con.enterGraphics();
    con.present();
    EXPECT_EQ(display.graphicsProtocol(), GraphicsProtocol::Sixel);
    const Key::Kind kinds[] = {Key::Left, Key::Char, Key::Enter, Key::Char};
    for (const Key::Kind kind : kinds) EXPECT_EQ(keys.readKey().kind, kind);
}

TEST(TerminalKeyboard, InterruptAndHangUpEndTheWait) {
    FakeTerminal pty;
    TerminalDisplay display(GraphicsProtocol::Symbols, pty.out(), pty.in(), "xterm-256color");
    TerminalKeyboard keys(display);
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        requestInterrupt();
    }).detach();
    EXPECT_THROW(keys.readKey(), ProgramInterrupted);
    const auto pauseStart = std::chrono::steady_clock::now();
    display.sleepFor(std::chrono::seconds(5));  // cut short: the program ends at its next output
    EXPECT_LT(std::chrono::steady_clock::now() - pauseStart, std::chrono::seconds(1));
    clearInterrupt();
    pty.hangUp();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(keys.readKey().kind, Key::EndOfInput);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(TerminalDisplay, WritesUnicodeCharactersInThePaletteColours) {
    FakeTerminal pty;
    {
        TerminalDisplay display(GraphicsProtocol::Symbols, pty.out(), pty.in(), "xterm-256color");
        ScriptKeyboard keys;
        Console con(display, keys, std::chrono::microseconds(0));
        con.setColor(1, 3);
        con.clearScreen();
        con.locate(3, 10);
        con.printText(cp866("┌─ ДАРВЕЛ ─┐"));
        con.locate(5, 1);
        con.setColor(14, 4);
        con.printText("Y");
        con.setColor(31, 1);  // blinking white on blue
        con.printText("W");
        con.present();
        const std::string out = pty.waitForOutput("W");
        EXPECT_NE(out.find("┌─ ДАРВЕЛ ─┐"), std::string::npos);
        // xterm-256color: setaf 4 / setab 6 for blue on cyan, bright yellow 93 on red 41, blinking
        // bright white 97 on blue 44.
        EXPECT_NE(out.find("\x1b[34m\x1b[46m"), std::string::npos) << testing::PrintToString(out);
        EXPECT_NE(out.find("\x1b[93m\x1b[41mY"), std::string::npos) << testing::PrintToString(out);
        EXPECT_NE(out.find(";5m\x1b[97m\x1b[44mW"), std::string::npos) << testing::PrintToString(out);
    }
    // On the way out the cursor is made visible and the normal screen comes back.
    const std::string out = pty.waitForOutput("\x1b[?1049l");
    EXPECT_NE(out.rfind("\x1b[?25h"), std::string::npos);
}

// The chart as a picture: sent from the top left corner with the cursor saved and restored around
// it, the cells it does not cover whole painted in the chart's blue before it; a kitty picture is
// taken away when the text screen comes back.
TEST(TerminalDisplay, ChartPictureForSixelAndKittyTerminals) {
    const struct {
        GraphicsProtocol protocol;
        const char* pictureStart;
        int coveredCols, coveredRows;  // of 8 × 16 cells, the size assumed when the terminal tells none
    } cases[] = {{GraphicsProtocol::Kitty, "\x1b_Ga=T", 80, 24}, {GraphicsProtocol::Sixel, "\x1bP", 74, 23}};
    for (const auto& c : cases) {
        FakeTerminal pty;
        TerminalDisplay display(c.protocol, pty.out(), pty.in(), "xterm-256color");
        ScriptKeyboard keys;
        Console con(display, keys, std::chrono::microseconds(0));
        con.enterGraphics();
        con.graphicsColors(1, 1);
        con.line(0, 0, 319, 199, 3);
        con.present();
        std::string out = pty.waitForOutput(
            "\x1b"
            "8");
        const size_t saved = out.find(
            "\x1b"
            "7");
        ASSERT_NE(saved, std::string::npos) << testing::PrintToString(out);
        const size_t home = out.find(std::string("\x1b[0m\x1b[1;1H") + c.pictureStart, saved);
        ASSERT_NE(home, std::string::npos) << testing::PrintToString(out.substr(saved, 200));
        // Between them, every cell not covered whole, and no other.
        const std::string around = out.substr(saved + 2, home - saved - 2);
        std::string expected = "\x1b[0;48;2;0;0;170m";
        for (int row = 1; row <= 25; ++row) {
            const int from = row <= c.coveredRows ? c.coveredCols + 1 : 1;
            if (from <= 80)
                expected += "\x1b[" + std::to_string(row) + ";" + std::to_string(from) + "H" +
                            std::string(81 - from, ' ');
        }
        EXPECT_EQ(around, expected);
        // The window's default background is the chart's blue while the picture shows, and the
        // terminal's own again on the text screen.
        const size_t blue = out.find("\x1b]11;rgb:00/00/aa\x1b\\");
        EXPECT_NE(blue, std::string::npos);
        EXPECT_LT(blue, home);
        // A new frame of the chart leaves the painted cells alone.
        con.line(0, 199, 319, 0, 2);
        con.present();
        display.sleepFor(std::chrono::milliseconds(100));
        EXPECT_EQ(display.chartRenders(), 2);
        out = pty.output();
        EXPECT_EQ(out.find("48;2;", home), std::string::npos);
        con.setTextMode();
        con.printText("back");
        con.present();
        out = pty.waitForOutput("back");
        EXPECT_EQ(out.find("\x1b_Ga=d") != std::string::npos, c.protocol == GraphicsProtocol::Kitty);
        EXPECT_NE(out.find("\x1b]111\x1b\\", home), std::string::npos);
        // On every way out, too: a chart shown when the terminal is given back.
        con.enterGraphics();
        con.present();
        display.close();
        const auto givenBack = [&] {
            out = pty.output();
            const size_t blueAt = out.rfind("\x1b]11;rgb:00/00/aa");
            return blueAt != std::string::npos && out.rfind("\x1b]111\x1b\\") > blueAt;
        };
        for (int i = 0; i < 200 && !givenBack(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(givenBack()) << testing::PrintToString(
            out.substr(out.size() > 200 ? out.size() - 200 : 0));
    }
}

// At the chart's last prompt every typed key changes the picture's text: the chart is rendered at
// most every 40 ms however fast the keys come, not at all when nothing changed, and the last state
// is on the terminal in the end.
TEST(TerminalDisplay, ChartRendersOnlyWhenChangedAndAtMostEvery40Ms) {
    for (const GraphicsProtocol protocol : {GraphicsProtocol::Sixel, GraphicsProtocol::Symbols}) {
        FakeTerminal pty;
        TerminalDisplay display(protocol, pty.out(), pty.in(), "xterm-256color");
        TerminalKeyboard keys(display);
        Console con(display, keys, std::chrono::microseconds(0));
        con.enterGraphics();
        con.graphicsColors(1, 1);
        con.line(0, 0, 319, 199, 3);
        con.present();
        const long first = display.chartRenders();
        EXPECT_EQ(first, 1);
        for (int i = 0; i < 50; ++i) con.present();
        EXPECT_EQ(display.chartRenders(), first) << "nothing changed";

        const auto start = std::chrono::steady_clock::now();
        pty.type(std::string(200, 'x') + "\r");
        con.inputText("");
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const long renders = display.chartRenders() - first;
        EXPECT_LE(renders, 2 + elapsed / std::chrono::milliseconds(40)) << renders << " renders";
        display.sleepFor(std::chrono::milliseconds(100));
        const long settled = display.chartRenders();
        con.present();
        EXPECT_EQ(display.chartRenders(), settled) << "the last state was rendered";
    }
}

TEST(FaultStop, MessageOnTheLineAfterTheCursorInLightGreyOnBlack) {
    const struct {
        int row, col;  // the cursor when the fault comes
        int code;
        long place;
        int messageRow;
        const char* message;
    } cases[] = {
        {3, 40, 5, 120, 4, "Error 5  at pgm-ctr: 120 "},
        {24, 1, 11, 7, 24, "Error 11  at pgm-ctr: 7 "},  // the line end on row 24 scrolls
        {25, 10, 6, 4321, 24, "Error 6  at pgm-ctr: 4321 "},
    };
    for (const auto& c : cases) {
        NullDisplay display;
        ScriptKeyboard keys;
        Console con(display, keys, std::chrono::microseconds(0));
        con.setColor(14, 4);
        con.locate(c.row, c.col);
        con.printText("x");
        EXPECT_EQ(showFaultStop(con, NumericFault(c.code, c.place)), c.message);
        const std::string shown = con.textScreen().rowText(c.messageRow);
        EXPECT_EQ(shown, std::string(c.message) + std::string(80 - std::string(c.message).size(), ' '))
            << c.row;
        for (int col = 1; col <= 80; ++col)
            EXPECT_EQ(con.textScreen().at(c.messageRow, col).attr, Attr::make(7, 0)) << c.row << "," << col;
    }
}

}  // namespace
}  // namespace kelm
