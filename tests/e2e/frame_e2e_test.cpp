// The real kelm in an 80×25 tmux terminal: the title screen, the questions of the dialog frame, and
// how the program meets the terminal (interrupts, signals, a small window, no terminal at all).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tmux_session.h"

namespace kelm::e2e {
namespace {

enum Colour {
    kBlack = 0,
    kBlue = 1,
    kCyan = 3,
    kRed = 4,
    kLightGrey = 7,
    kLightRed = 12,
    kYellow = 14,
    kWhite = 15
};

std::vector<std::string> characters(std::string_view utf8) {
    std::vector<std::string> out;
    for (size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        out.emplace_back(utf8.substr(i, len));
        i += len;
    }
    return out;
}

// What the terminal must show: every cell's character and background, and the foreground of every
// cell that is not blank (a blank shows no foreground).
class ExpectedTerminal {
  public:
    explicit ExpectedTerminal(int bg)
        : cells_(25, std::vector<CellView>(80, CellView{" ", {kLightGrey, bg, false}})) {}
    ExpectedTerminal& put(int row, int col, std::string_view utf8, int fg, int bg) {
        for (const auto& ch : characters(utf8))
            cells_.at(size_t(row - 1)).at(size_t(col++ - 1)) = CellView{ch, {fg, bg, false}};
        return *this;
    }
    // Lists the cells that differ; empty when the screen is as expected. Without `blankColours`
    // the colours of blanks are not compared (a terminal that erases with the background colour
    // leaves no trace of them in the captured screen).
    std::string differences(const TmuxSession& t, bool blankColours = true) const {
        const auto got = t.cells();
        std::string diff;
        int count = 0;
        for (int r = 1; r <= 25; ++r)
            for (int c = 1; c <= 80; ++c) {
                const CellView& e = cells_[size_t(r - 1)][size_t(c - 1)];
                const CellView& g = got.at(size_t(r - 1)).at(size_t(c - 1));
                const bool blank = e.ch == " ";
                const bool same = e.ch == g.ch && (!blank || !blankColours || e.style.bg == g.style.bg) &&
                                  (blank || (e.style.fg == g.style.fg && e.style.bg == g.style.bg)) &&
                                  e.style.blink == g.style.blink;
                if (!same && count++ < 12)
                    diff += "row " + std::to_string(r) + " col " + std::to_string(c) + ": expected '" + e.ch +
                            "' " + std::to_string(e.style.fg) + " on " + std::to_string(e.style.bg) +
                            ", got '" + g.ch + "' " + std::to_string(g.style.fg) + " on " +
                            std::to_string(g.style.bg) + "\n";
            }
        return diff.empty() ? diff : diff + t.dump();
    }

  private:
    std::vector<std::vector<CellView>> cells_;
};

const char* const kDemoQuestion = "ВЫПОЛНИТЬ ДЕМОНСТРАЦИОННУЮ ПРОГРАММУ y/n ? ";
const char* const kReadiness = "ГОТОВЫ ЛИ ВЫ К ВВОДУ ДАННЫХ y/n ? ";
const char* const kVariant = "Номер варианта? ";
const char* const kNoSuchVariant = "НЕТ ВАРИАНТА С ТАКИМ НОМЕРОМ";
const char* const kRepeat = "ПОВТОРИТЬ ПРОГРАММУ - (y/n)? ";
const char* const kClosing = "РАБОТА С ПРОГРАММОЙ KELM ЗАКОНЧЕНА";

ExpectedTerminal titleWithDemoQuestion() {
    ExpectedTerminal e(kCyan);
    e.put(3, 10, "ДАРВЕЛ", kYellow, kRed)
        .put(5, 20, "КАФЕДРА ЛУНГАР", kYellow, kRed)
        .put(7, 30, "Автор ТАЛЬВЕ", kYellow, kRed)
        .put(9, 17, "РАСЧЕТ И ОПТИМИЗАЦИЯ НА ЭВМ ТЕПЛООБМЕННОГО АППАРАТА", kYellow, kRed);
    const struct {
        int row;
        const char* text;
        int fg;
    } rows[] = {
        {11, "     Работа с программой производится в диалоговом режиме. Ответы на вопросы,  ", kWhite},
        {12, " которые появляются на экране дисплея после звукового сигнала, могут содержать ", kWhite},
        {13, " y - 'да' либо n - 'нет'.                                                      ", kWhite},
        {14, "     Ввод данных для расчетов осуществляется из заранее подготовленной таблицы,", kWhite},
        {15, " при этом не допускается наличия среди данных нулевых значений или пропусков.  ", kWhite},
        {16, "     Перед началом расчета исходные данные представляются на экране дисплея.   ", kWhite},
        {17, "     После окончания работы результаты расчетов могут быть напечатаны, для чего", kWhite},
        {18, " необходимо подготовить к работе печатающее устройство и нажать клавишу         ", kWhite},
        {20, "                                 <Print Screen>                                ", kLightRed},
        {21, "     Для демонстрации работы программы может быть проведен расчет одного из    ", kWhite},
        {22, " вариантов. С целью сокращения времени, исходные данные для демонстрационного  ", kWhite},
        {23, " расчета введены в программу и выводятся на экран при ее выполнении.           ", kWhite},
    };
    for (const auto& r : rows) e.put(r.row, 1, r.text, r.fg, kBlue);
    e.put(13, 2, "y", kLightRed, kBlue).put(13, 16, "n", kLightRed, kBlue);
    e.put(24, 18, kDemoQuestion, kYellow, kRed);
    return e;
}

// The title screen, cell by cell, in terminals of 256, 256 (with background colour erase) and 8
// colours, and in a larger window (the screen stands at its top left); without any locale variable.
TEST(FrameE2E, TitleScreenRowsAndColours) {
    const struct {
        const char* term;
        int cols, rows;
        bool erasesWithBackground;
    } cases[] = {
        {"screen-256color", 80, 25, false},
        {"xterm-256color", 80, 25, true},
        {"xterm", 80, 25, true},
        {"screen-256color", 100, 30, false},
    };
    for (const auto& c : cases) {
        TmuxSession t(SessionOptions().terminal(c.term).size(c.cols, c.rows));
        ASSERT_TRUE(t.waitFor(kDemoQuestion, 10s, 24)) << c.term << "\n" << t.dump();
        EXPECT_EQ(titleWithDemoQuestion().differences(t, !c.erasesWithBackground), "")
            << c.term << " " << c.cols;
    }
}

// From the demonstration question on to the variant number.
void toVariantEntry(TmuxSession& t) {
    ASSERT_TRUE(t.waitFor(kDemoQuestion, 10s, 24)) << t.dump();
    t.answer("n");
    ASSERT_TRUE(t.waitFor(kReadiness, 10s, 10)) << t.dump();
    t.answer("");
    ASSERT_TRUE(t.waitFor(kVariant, 10s, 2)) << t.dump();
}

// Numbers above 1000 are rejected at once, the others by the decoding; an entry beyond the 32-bit
// range reads as 0. The number stays above the message and the readiness question comes below it.
TEST(FrameE2E, RejectedVariantNumbersKeepTheScreenAndAskAgain) {
    TmuxSession t;
    toVariantEntry(t);
    bool first = true;
    for (const char* typed : {"2000", "999", "149", "1e39", "0"}) {
        if (!first) {
            t.answer("y");
            ASSERT_TRUE(t.waitForGone(kNoSuchVariant)) << typed << "\n" << t.dump();
            ASSERT_TRUE(t.waitFor(kVariant, 10s, 2)) << typed << "\n" << t.dump();
        }
        first = false;
        t.answer(typed);
        ASSERT_TRUE(t.waitFor(kReadiness, 10s, 10)) << typed << "\n" << t.dump();
        ExpectedTerminal e(kCyan);
        e.put(2, 50, std::string(kVariant) + typed, kBlue, kCyan)
            .put(8, 24, kNoSuchVariant, kYellow, kRed)
            .put(10, 22, kReadiness, kYellow, kRed);
        EXPECT_EQ(e.differences(t), "") << typed;
        EXPECT_FALSE(t.waitForExit(0ms)) << typed;
    }
}

// Line entry: Backspace and the left arrow take back one character, Esc the whole line; Cyrillic
// letters and other keys are ignored.
TEST(FrameE2E, EntryEditingKeys) {
    TmuxSession t;
    toVariantEntry(t);
    const struct {
        std::string keys;  // literal text, or a tmux key name after '@'
        std::string shown;
    } steps[] = {
        {"21", "21"},   {"жё", "21жё"},  {"€", "21жё"},       {"@BSpace", "21ж"}, {"@Up", "21ж"},
        {"@F5", "21ж"}, {"x7", "21жx7"}, {"@BSpace", "21жx"}, {"@Left", "21ж"},   {"@Escape", ""},
        {"3e", "3e"},   {"@C-h", "3"},   {"@Home", "3"},
    };
    for (const auto& step : steps) {
        if (step.keys.starts_with("@"))
            t.sendKey(step.keys.substr(1));
        else
            t.sendKeys(step.keys);
        const std::string want = std::string(kVariant) + step.shown;
        EXPECT_TRUE(t.waitFor(want + std::string(80 - 49 - characters(want).size(), ' '), 5s, 2))
            << "after " << step.keys << "\n"
            << t.dump();
    }
}

TEST(FrameE2E, NAtReadinessTurnsTheScreenRedAndAsksToRepeat) {
    TmuxSession t;
    ASSERT_TRUE(t.waitFor(kDemoQuestion, 10s, 24)) << t.dump();
    t.answer("Y");  // not "y": a student task, not the demonstration
    ASSERT_TRUE(t.waitFor(kReadiness, 10s, 10)) << t.dump();
    t.answer("n");
    ASSERT_TRUE(t.waitFor(kRepeat, 10s, 10)) << t.dump();
    ExpectedTerminal e(kRed);
    e.put(10, 25, kRepeat, kYellow, kRed);
    EXPECT_EQ(e.differences(t), "");

    t.answer("y");  // a new cycle: the readiness question on the cyan screen
    ASSERT_TRUE(t.waitFor(kReadiness, 10s, 10)) << t.dump();
    ExpectedTerminal again(kCyan);
    again.put(10, 22, kReadiness, kYellow, kRed);
    EXPECT_EQ(again.differences(t), "");
}

TEST(FrameE2E, OtherAnswerThanYAtRepeatEndsWithTheClosingMessage) {
    for (const char* answer : {"Y", "", "n"}) {
        TmuxSession t(SessionOptions().arguments({"--pause-step-us", "2500"}));  // closing shown 2.5 s
        ASSERT_TRUE(t.waitFor(kDemoQuestion, 10s, 24)) << t.dump();
        t.answer("n");
        ASSERT_TRUE(t.waitFor(kReadiness, 10s, 10)) << t.dump();
        t.answer("n");
        ASSERT_TRUE(t.waitFor(kRepeat, 10s, 10)) << t.dump();
        t.answer(answer);
        ASSERT_TRUE(t.waitFor(kClosing, 5s, 10)) << answer << "\n" << t.dump();
        ExpectedTerminal e(kCyan);
        e.put(10, 20, kClosing, kYellow, kRed);
        EXPECT_EQ(e.differences(t), "") << answer;
        EXPECT_EQ(t.waitForExit(20s), 0) << answer;
        EXPECT_FALSE(t.alternateScreen()) << answer;
        EXPECT_TRUE(t.cursorVisible()) << answer;
    }
}

// Ctrl+C, Ctrl+\ , SIGTERM and SIGHUP end the program without a message and give the terminal back.
TEST(FrameE2E, InterruptsEndTheProgramAndRestoreTheTerminal) {
    const struct {
        const char* how;
        int status;
        bool whileTooSmall;  // else during the entry of the variant number
    } cases[] = {{"C-c", 130, false}, {"C-\\", 131, false}, {"TERM", 143, false},
                 {"HUP", 129, false}, {"C-c", 130, true},   {"TERM", 143, true}};
    for (const auto& c : cases) {
        TmuxSession t(SessionOptions().size(c.whileTooSmall ? 70 : 80, 25));
        if (c.whileTooSmall) {
            ASSERT_TRUE(t.waitFor("70×25")) << t.dump();
        } else {
            toVariantEntry(t);
            t.sendKeys("12");
        }
        if (std::string_view(c.how).starts_with("C-"))
            t.sendKey(c.how);
        else
            t.signalProgram(std::string_view(c.how) == "TERM" ? SIGTERM : SIGHUP);
        EXPECT_EQ(t.waitForExit(10s), c.status) << c.how << "\n" << t.dump();
        std::istringstream stty(t.sttyAfterExit());
        std::set<std::string> modes{std::istream_iterator<std::string>(stty), {}};
        for (const char* mode : {"icanon", "echo", "icrnl", "opost", "onlcr", "isig", "ixon"})
            EXPECT_TRUE(modes.contains(mode)) << c.how << ": " << mode << " not restored\n"
                                              << t.sttyAfterExit();
        EXPECT_FALSE(t.alternateScreen()) << c.how;
        EXPECT_TRUE(t.cursorVisible()) << c.how;
        EXPECT_FALSE(t.waitFor("Error", 0ms)) << c.how;
    }
}

TEST(FrameE2E, WithoutATerminalSaysSoInOneLine) {
    TmuxSession t(SessionOptions().input("/dev/null"));
    const auto status = t.waitForExit(10s);
    ASSERT_TRUE(status) << t.dump();
    EXPECT_NE(*status, 0);
    EXPECT_TRUE(t.waitFor("needs a terminal", 1s, 1)) << t.dump();
    EXPECT_EQ(t.row(2).find_first_not_of(' '), std::string::npos) << t.dump();
}

// A terminal that cannot position the cursor could show none of the screens: refused in one line.
TEST(FrameE2E, ATerminalWithoutCursorAddressingIsRefused) {
    TmuxSession t(SessionOptions().terminal("dumb"));
    const auto status = t.waitForExit(10s);
    ASSERT_TRUE(status) << t.dump();
    EXPECT_NE(*status, 0);
    EXPECT_TRUE(t.waitFor("cannot position the cursor", 1s)) << t.dump();
}

// A window below 80×25 gets the message until it is made large enough; then the program goes on
// with its screen redrawn, also after later changes of size. A key typed meanwhile is refused with a
// beep (one for a Russian letter or an arrow key too) and is no answer.
TEST(FrameE2E, SmallTerminalWaitsUntilLargeEnough) {
    TmuxSession t(SessionOptions().size(60, 20));
    ASSERT_TRUE(t.waitFor("слишком мало")) << t.dump();
    EXPECT_TRUE(t.waitFor("60×20")) << t.dump();
    int bells = t.bells();
    for (const char* key : {"n", "ы", "Enter", "Up"}) {
        if (std::string_view(key).size() > 2)
            t.sendKey(key);
        else
            t.sendKeys(key);
        EXPECT_TRUE(t.waitForBells(++bells)) << key;
        std::this_thread::sleep_for(300ms);  // no second bell for the same key
        EXPECT_EQ(t.bells(), bells) << key;
    }
    t.resize(79, 30);
    EXPECT_TRUE(t.waitFor("79×30")) << t.dump();
    t.resize(80, 25);
    ASSERT_TRUE(t.waitFor(kDemoQuestion, 10s, 24)) << t.dump();
    EXPECT_EQ(titleWithDemoQuestion().differences(t), "");
    t.answer("n");
    ASSERT_TRUE(t.waitFor(kReadiness, 10s, 10)) << t.dump();
    t.resize(70, 25);
    EXPECT_TRUE(t.waitFor("70×25")) << t.dump();
    t.resize(80, 25);
    ASSERT_TRUE(t.waitFor(kReadiness, 10s, 10)) << t.dump();
    ExpectedTerminal e(kCyan);
    e.put(10, 22, kReadiness, kYellow, kRed);
    EXPECT_EQ(e.differences(t), "");
}

}  // namespace
}  // namespace kelm::e2e
