/*
 * Drives the task-data screens with a scripted keyboard and compares what they show, cell by cell,
 * with tables of placed texts. Rig joins the display, the keyboard and the console; the keyboard
 * copies the text screen whenever a key is read, which is how a screen is seen before the ENTER
 * pause wipes it. Expected screens are built in layers: the background, then the frame, then the
 * values and the prompt. The animated screen is also checked pause by pause, and for the answers
 * that end it early.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sample_states.h"
#include "screen_expect.h"
#include "screens/screens.h"

namespace kelm {
namespace {

using namespace std::chrono_literals;
using test::ExpectedScreen;
using test::sameCells;
using test::SnapshotKeyboard;

constexpr auto kCyan = Attr::make(1, 3);
constexpr auto kGreen = Attr::make(10, 3);
constexpr auto kRed = Attr::make(4, 3);
constexpr auto kQuestion = Attr::make(14, 4);

const char* const kFrame[] = {
    "┌───────────────────────────────────────────────────────────────────────────┐",
    "│Расход теплонос. в трубах,кг/с       Число труб,шт.                        │",
    "│Внутренний диаметр кожуха,м          Толщина стенки трубы,м                │",
    "│Внутренний диаметр труб,м            Теплопров. м-ла труб,Вт/(м*К)         │",
    "├───────────────────────────────────────────┬──────────────────┬────────────┤",
    "│Схема движения теплоносителей:             │В трубах          │     ВОДА   │",
    "│Температура на входе, С                    │                  │            │",
    "│Температура  на выходе, С                  │                  │            │",
    "│Средняя удельная теплоемкость, Дж/(кг*К)   │                  │            │",
    "│Средняя теммпература, С                    │                  │            │",
    "│Удельная теплоемкость, Дж/(кг*К)           │                  │            │",
    "│Теплопроводность, Вт/(м*К)                 │                  │            │",
    "│Коэфф. динамической вязкости, Па*с         │                  │            │",
    "│Плотность, кг/куб.м                        │                  │            │",
    "│Объемный коэфф. термического расщирения,1/К│                  │            │",
    "└───────────────────────────────────────────┴──────────────────┴────────────┘",
};

// Changes the screen passed in and returns the same object, so the call can stand inside a
// comparison. With top 2 the sixteen lines fill rows 2-17; values must be put afterwards, because
// the frame's own blanks would overwrite them.
ExpectedScreen& withFrame(ExpectedScreen& e, int top, std::uint8_t attr) {
    for (int i = 0; i < 16; ++i) e.put(top + i, 1, kFrame[i], attr);
    return e;
}

struct Placed {
    int row;
    int col;
    const char* text;
};

// The member order matters: con is built from display and keys, and members are initialised in the
// order they are declared. The keyboard then points back at con inside the same object, so a
// copied Rig would still take its snapshots from the first one.
struct Rig {
    explicit Rig(std::string script, std::chrono::microseconds step = 0us)
        : keys(std::move(script)), con(display, keys, step) {
        // Without this link the keyboard takes no snapshots and atKeys stays empty.
        keys.console = &con;
    }
    NullDisplay display;
    SnapshotKeyboard keys;
    Console con;
};

TEST(InputFrame, SixteenLinesFromTheCursorInTheCurrentColour) {
    Rig rig("");
    rig.con.setColor(2, 5);
    // The clear uses a colour other than the frame's, so a frame line that is too long, too short
    // or wrongly coloured differs from the expected screen.
    rig.con.clearScreen();
    ExpectedScreen e(rig.con.textScreen());
    rig.con.setColor(1, 3);
    rig.con.locate(2, 1);
    drawInputFrame(rig.con);
    EXPECT_TRUE(sameCells(rig.con.textScreen(), withFrame(e, 2, kCyan).grid));
    // Sixteen lines from row 2 end in row 17, and the frame is 77 columns wide, so the cursor
    // rests at column 78 with no line feed after the last line.
    EXPECT_EQ(rig.con.cursorRow(), 17);
    EXPECT_EQ(rig.con.cursorCol(), 78);
}

// The values of showInputData, in light green.
const std::vector<Placed> kDemoShown = {
    {3, 32, "17.0"},      {5, 71, " 18.0"},     {4, 32, "0.30"},       {5, 32, "0.0140"},
    {4, 71, "0.001"},     {3, 71, "151"},       {7, 32, "ПРОТИВОТОК"}, {7, 54, " ТР.МАСЛО"},
    {8, 50, "130.0"},     {8, 67, " 45.0"},     {9, 50, " 50.0"},      {9, 67, " 65.0"},
    {10, 50, "2085.0"},   {10, 67, "4175.0"},   {11, 50, " 78.4"},     {11, 67, " 55.0"},
    {12, 50, "2016.0"},   {12, 67, "4175.0"},   {13, 50, "0.1057"},    {13, 67, "0.6530"},
    {14, 50, "0.003238"}, {14, 67, "0.000515"}, {15, 50, " 845.0"},    {15, 67, " 985.5"},
    {16, 50, "0.000719"}, {16, 67, "0.000480"},
};
const std::vector<Placed> kStudentShown = {
    {3, 32, " 5.5"},      {5, 71, " 46.5"},     {4, 32, "0.40"},     {5, 32, "0.0160"},  {4, 71, "0.002"},
    {3, 71, " 61"},       {7, 32, "ПРЯМОТОК"},  {7, 54, " БЕНЗОЛ "}, {8, 50, " 80.0"},   {8, 67, " 15.0"},
    {9, 50, " 30.0"},     {9, 67, " 25.0"},     {10, 50, "1800.3"},  {10, 67, "4187.0"}, {11, 50, " 55.0"},
    {11, 67, " 20.0"},    {12, 50, "1790.0"},   {12, 67, "4183.0"},  {13, 50, "%12.5 "}, {13, 67, "0.5990"},
    {14, 50, "0.000450"}, {14, 67, "0.001004"}, {15, 50, " 850.3"},  {15, 67, " 998.2"}, {16, 50, "0.001240"},
    {16, 67, "0.000210"},
};

TEST(InputData, TitleFrameAndValuesUntilTheEnterPause) {
    const struct {
        const char* name;
        DesignState state;
        // The references stay valid because the tables they bind to live at namespace scope.
        const std::vector<Placed>& values;
    } cases[] = {
        {"demonstration", test::demonstrationInputs(), kDemoShown},
        {"student task", test::studentInputs(), kStudentShown},
    };
    for (const auto& c : cases) {
        Rig rig("\n");
        // What the screen showed before: rows 18-23 and 25 must keep it.
        rig.con.setColor(2, 5);
        rig.con.clearScreen();
        rig.con.locate(20, 5);
        rig.con.printText("kept");
        rig.con.locate(25, 1);
        rig.con.printText("kept too");
        // Copied before the call, so the cells around the title, beside the frame and around the
        // prompt are also expected to keep their old content.
        ExpectedScreen e(rig.con.textScreen());

        showInputData(c.state, rig.con);

        e.put(1, 18, "Исходные данные для выполнения расчетов. ", kCyan);
        withFrame(e, 2, kCyan);
        for (const auto& v : c.values) e.put(v.row, v.col, v.text, kGreen);
        e.put(24, 14, "Нажмите клавишу <ENTER> для продолжения работы? ", kQuestion);
        // One key means one snapshot, taken while the prompt waits; the assertion also guards the
        // index below.
        ASSERT_EQ(rig.keys.atKeys.size(), 1u) << c.name;
        EXPECT_TRUE(sameCells(rig.keys.atKeys[0], e.grid)) << c.name;
        // The ENTER pause clears to blue on cyan.
        EXPECT_TRUE(sameCells(rig.con.textScreen(), ExpectedScreen(Cell{' ', kCyan}).grid)) << c.name;
        EXPECT_EQ(rig.display.bells, 1) << c.name;
    }
}

// The values of the animated display, in red, in the order they appear.
const std::vector<Placed> kDemoAnimated = {
    {3, 33, "17.0"},      {4, 33, "0.30"},      {5, 33, "0.014"},      {3, 71, "151"},
    {4, 71, "0.001"},     {5, 71, " 18.0"},     {7, 32, "ПРОТИВОТОК"}, {7, 54, " ТР.МАСЛО"},
    {8, 50, "130.0"},     {9, 50, " 50.0"},     {10, 50, "2085.0"},    {11, 50, " 78.4"},
    {12, 50, "2016.0"},   {13, 50, "0.1057"},   {14, 50, "0.003238"},  {15, 50, " 845.0"},
    {16, 50, "0.000719"}, {8, 67, " 45.0"},     {9, 67, " 65.0"},      {10, 67, "4175.0"},
    {11, 67, " 55.0"},    {12, 67, "4175.0"},   {13, 67, "0.6530"},    {14, 67, "0.000515"},
    {15, 67, " 985.5"},   {16, 67, "0.000480"},
};
// Here the diameters are the working ones: 0.41 as it stands, and 0.0166 rounded to three decimals
// as 0.017. They also start one column further right than on the plain screen.
const std::vector<Placed> kStudentAnimated = {
    {3, 33, " 5.5"},      {4, 33, "0.41"},      {5, 33, "0.017"},     {3, 71, " 61"},
    {4, 71, "0.002"},     {5, 71, " 46.5"},     {7, 32, "ПРЯМОТОК"},  {7, 54, " БЕНЗОЛ "},
    {8, 50, " 80.0"},     {9, 50, " 30.0"},     {10, 50, "1800.3"},   {11, 50, " 55.0"},
    {12, 50, "1790.0"},   {13, 50, "%12.5 "},   {14, 50, "0.000450"}, {15, 50, " 850.3"},
    {16, 50, "0.001240"}, {8, 67, " 15.0"},     {9, 67, " 25.0"},     {10, 67, "4187.0"},
    {11, 67, " 20.0"},    {12, 67, "4183.0"},   {13, 67, "0.5990"},   {14, 67, "0.001004"},
    {15, 67, " 998.2"},   {16, 67, "0.000210"},
};

// The frame already stands while the question waits, but no header or value may show yet.
ExpectedScreen readinessScreen() {
    ExpectedScreen e(Cell{' ', kCyan});
    withFrame(e, 2, kCyan);
    e.put(23, 20, "ГОТОВЫ ЛИ ВЫ К ВВОДУ ДАННЫХ y/n ? ", kQuestion);
    return e;
}

// The script answers "y" with ENTER and then ends the final pause with a second ENTER. That gives
// three key reads: snapshot 0 shows the question, snapshot 2 the finished screen.
TEST(InputDataAnimated, HeaderAndValuesOneAtATimeWithAPauseEach) {
    const struct {
        const char* name;
        DesignState state;
        std::vector<Placed> header;
        const std::vector<Placed>& values;
    } cases[] = {
        {"demonstration",
         test::demonstrationInputs(),
         {{1, 2, "Фамилия И.О.: "},
          {1, 16, "Студент С.С."},
          {1, 35, "  Группа: "},
          {1, 45, "0000"},
          {1, 55, "  Вариант N"},
          {1, 66, " 849 "}},
         kDemoAnimated},
        {"student task",
         test::studentInputs(),
         {{1, 2, "Фамилия И.О.: "},
          {1, 16, "Иванов И.И."},
          {1, 35, "  Группа: "},
          {1, 45, "ТЭ-31"},
          {1, 55, "  Вариант N"},
          {1, 66, " 213 "}},
         kStudentAnimated},
    };
    for (const auto& c : cases) {
        Rig rig("y\n\n", 1us);
        // A copy is needed because the call stores the typed answer in the state.
        DesignState s = c.state;
        showInputDataAnimated(s, rig.con);
        EXPECT_EQ(s.yesNoAnswer, "y") << c.name;

        ASSERT_EQ(rig.keys.atKeys.size(), 3u) << c.name;
        EXPECT_TRUE(sameCells(rig.keys.atKeys[0], readinessScreen().grid)) << c.name;

        ExpectedScreen e(Cell{' ', kCyan});
        withFrame(e, 2, kCyan);
        // Header entries alternate between label and value, so odd indexes are the values and are
        // red, like the table values below.
        for (size_t i = 0; i < c.header.size(); ++i)
            e.put(c.header[i].row, c.header[i].col, c.header[i].text, i % 2 ? kRed : kCyan);
        for (const auto& v : c.values) e.put(v.row, v.col, v.text, kRed);
        e.put(24, 14, "Нажмите клавишу <ENTER> для продолжения работы? ", kQuestion);
        EXPECT_TRUE(sameCells(rig.keys.atKeys[2], e.grid)) << c.name;

        // Three red header values and 26 table values make 29 pauses; with a step of 1us each
        // pause lasts 550us. The labels add no pause.
        EXPECT_EQ(rig.display.slept, 29 * 550us) << c.name;
        // One bell belongs to the question and one to the ENTER pause.
        EXPECT_EQ(rig.display.bells, 2) << c.name;
        EXPECT_TRUE(sameCells(rig.con.textScreen(), ExpectedScreen(Cell{' ', kCyan}).grid)) << c.name;
    }
}

// Each pause follows its item: after k pauses exactly the first k items stand on the screen.
TEST(InputDataAnimated, EachItemAppearsBeforeItsPause) {
    // Copies the screen at each pause while keeping the time count of the base class. The pointer
    // to the console is filled in later because the console needs the display first, and it must
    // be set before anything sleeps.
    struct CountingDisplay : NullDisplay {
        const Console* con = nullptr;
        std::vector<TextGrid> atPauses;
        void sleepFor(std::chrono::microseconds d) override {
            NullDisplay::sleepFor(d);
            atPauses.push_back(con->textScreen());
        }
    };
    CountingDisplay display;
    ScriptKeyboard keys("y\n\n");
    Console con(display, keys, 1us);
    display.con = &con;
    DesignState s = test::demonstrationInputs();
    showInputDataAnimated(s, con);
    // The loop below uses indexes 0-28, three header values plus 26 table values, so a different
    // count must stop the test here.
    ASSERT_EQ(display.atPauses.size(), 29u);
    // Cells of the items in their order: the last character of the header items, then of every value.
    std::vector<Placed> items = {{1, 27, "."}, {1, 48, "0"}, {1, 69, "9"}};
    for (const auto& v : kDemoAnimated) {
        // Converted to CP866 so that one byte is one column: the ten letters of the
        // counter-current scheme name, starting at column 32, end at column 41, while their UTF-8
        // length would be twenty.
        const std::string bytes = cp866(v.text);
        // The text is left null because the checks below look at the colour of a cell, not at its
        // character.
        items.push_back({v.row, v.col + static_cast<int>(bytes.size()) - 1, nullptr});
    }
    for (size_t k = 0; k < items.size(); ++k) {
        const auto& item = items[k];
        EXPECT_EQ(display.atPauses[k].at(item.row, item.col).attr, kRed) << "item " << k << " at its pause";
        // The first item has no earlier snapshot to compare with. For the others the previous
        // pause must not show red yet, which catches two items drawn before one pause.
        if (k > 0) {
            const auto& prev = display.atPauses[k - 1].at(item.row, item.col);
            EXPECT_NE(prev.attr, kRed) << "item " << k << " before its pause";
        }
    }
}

// The answer counts as "n" after leading blanks are dropped, but a trailing blank or a capital
// letter makes it a different answer and the display goes on. An empty answer goes on as well.
TEST(InputDataAnimated, EndsEarlyOnlyOnN) {
    const struct {
        const char* typed;
        bool early;
    } cases[] = {{"n", true}, {" n", true}, {"N", false}, {"", false}, {"n ", false}, {"y", false}};
    for (const auto& c : cases) {
        // The first ENTER ends the answer and the second is meant for the final pause, so a
        // leftover key tells that the pause was skipped.
        Rig rig(std::string(c.typed) + "\n\n", 1us);
        DesignState s = test::demonstrationInputs();
        showInputDataAnimated(s, rig.con);
        const ExpectedScreen cleared(Cell{' ', kCyan});
        // The first key read always belongs to the question, even for the empty answer, where that
        // key is ENTER itself.
        EXPECT_TRUE(sameCells(rig.keys.atKeys[0], readinessScreen().grid)) << c.typed;
        EXPECT_TRUE(sameCells(rig.con.textScreen(), cleared.grid)) << c.typed;
        if (c.early) {
            EXPECT_EQ(s.yesNoAnswer, "n") << c.typed;
            EXPECT_EQ(rig.display.slept, 0us) << c.typed;
            // The question has rung its bell, and no second one may follow on the early way out.
            EXPECT_EQ(rig.display.bells, 1) << c.typed;
            EXPECT_FALSE(rig.keys.exhausted()) << c.typed << ": the ENTER pause must not run";
            EXPECT_EQ(rig.con.cursorRow(), 1) << c.typed;
            EXPECT_EQ(rig.con.cursorCol(), 1) << c.typed;
        } else {
            EXPECT_EQ(rig.display.slept, 29 * 550us) << c.typed;
            EXPECT_TRUE(rig.keys.exhausted()) << c.typed;
        }
    }
}

}  // namespace
}  // namespace kelm
