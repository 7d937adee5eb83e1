/*
 * Checks the results table against a layout assembled from a frame, a fixed header and two tables
 * of placed values. resultsState() supplies numbers chosen so that rounding, field widths and
 * mixed-up fields become visible, and tableLayout() paints what they must look like, with or
 * without the second column. The tests cover the answers that hide that column, a negative heat
 * flow, and a zero power ratio, which must raise a fault when its column is printed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/fault.h"
#include "sample_states.h"
#include "screen_expect.h"
#include "screens/screens.h"

namespace kelm {
namespace {

using test::ExpectedScreen;
using test::sameCells;

constexpr auto kCyan = Attr::make(1, 3);
constexpr auto kGreen = Attr::make(10, 3);
constexpr auto kArea = Attr::make(15, 4);
constexpr auto kCount = Attr::make(14, 4);

const char* const kFrame[] = {
    "┌────────────────────────────────┬────────────────────┬────────────────────┐",
    "│     ПАРАМЕТРЫ                  │Заданный вариант    │Оптимизиров. вариант│",
    "├────────────────────────────────┼────────────────────┼────────────────────┤",
    "│Тепловой поток, Вт              │                    │                    │",
    "│Площадь поверхн.теплообмена,кв.м│                    │                    │",
    "│Диаметр кожуха / Экв.диаметр, м │         /          │          /         │",
    "│Внутренний диаметр труб, м      │                    │                    │",
    "│Длинна труб, м                  │                    │                    │",
    "│Мощность на прокачку, Вт        │                    │                    │",
    "│Коэффициент эффективности       │                    │                    │",
    "│Коэфф.теплопередачи,Вт/(кв.м*К) │                    │                    │",
    "│Средний температурный напор, C  │                    │                    │",
    "│Число труб, шт.                 │                    │                    │",
    "│Теплоносители:                  │          │  ВОДА   │          │  ВОДА   │",
    "│Температура стенки, C           │          │         │          │         │",
    "│Скорость движения, м/с          │          │         │          │         │",
    "│Число Рейнольдса                │          │         │          │         │",
    "│Коэфф.теплоотдачи, Вт/(кв.м*К)  │          │         │          │         │",
    "│Мощность на прокачку, Вт        │          │         │          │         │",
    "│Коэффициент гидр. сопротивления │          │         │          │         │",
    "│Число Прандтля при t стенки     │          │         │          │         │",
    "└────────────────────────────────┴──────────┴─────────┴──────────┴─────────┘",
};

// Given and optimised values mostly differ, so a column that reads the other one's field is
// caught. The two partial powers of the given case add up to 1134.5 while the total is 1134.4, so
// a total computed from the parts would not match the table either.
DesignState resultsState() {
    DesignState s;
    s.studentName = cp866("Студент С.С.");
    s.groupName = "0000";
    s.variantShown = 849;
    s.calcNo = 37;
    s.hotFluidName = cp866(" ТР.МАСЛО");
    s.heatFlowGiven = 2835600, s.Fzad = 45.67f, s.shellDiamGiven = 0.3f, s.deGiven = 0.0215f;
    s.dvnGiven = 0.014f, s.lengthGiven = 3.25f, s.powerGiven = 1134.4f;
    // The table prints the reciprocal of this ratio: 1/2500 is stored and 2500 is expected. The
    // float is slightly off the exact fraction, and the whole-number picture rounds that away.
    s.powerRatioGiven = static_cast<float>(1.0 / 2500), s.kGiven = 456.7f, s.DtcpGiven = 23.4f;
    s.tubesGiven = 151, s.tw1Given = 72.3f, s.tw2Given = 60.1f, s.w1Given = 0.78f, s.w2Given = 0.12f;
    s.re1Given = 3401.6f, s.re2Given = 12345, s.alpha1Given = 512.4f, s.alpha2Given = 2400;
    // Both values end in an exact quarter, which a float holds without error, so they test how
    // halves round: 1100.25 must print as 1100.3 and 34.25 as 34.3.
    s.power1Given = 1100.25f, s.power2Given = 34.25f, s.xi1Given = 0.0412f, s.xi2Given = 1.5f;
    s.prWall1Given = 48.6f, s.prWall2Given = 2.6f;
    s.heatFlowOpt = 2835600, s.Fopt = 30.12f, s.shellDiamOpt = 0.25f, s.deOpt = 0.018f;
    s.dvnOpt = 0.012f, s.lengthOpt = 4.5f, s.powerOpt = 1000.5f;
    s.powerRatioOpt = static_cast<float>(1.0 / 3000), s.kOpt = 612.3f, s.DtcpOpt = 23.4f;
    s.tubesOpt = 201, s.tw1Opt = 70.5f, s.tw2Opt = 61.5f, s.w1Opt = 0.91f, s.w2Opt = 0.2f;
    s.re1Opt = 3120, s.re2Opt = 15000, s.alpha1Opt = 600, s.alpha2Opt = 3000;
    s.power1Opt = 960.5f, s.power2Opt = 40, s.xi1Opt = 0.043f, s.xi2Opt = 1.25f;
    s.prWall1Opt = 50, s.prWall2Opt = 2.5f;
    return s;
}

// The colour is kept with each entry because a column is not uniform: the area has its own colour,
// and the fluid name stays blue on cyan among the green values of the second column.
struct Placed {
    int row;
    int col;
    const char* text;
    std::uint8_t attr;
};

// Leading blanks belong to the number fields and are compared too. In row 7 the two diameters end
// at column 42 and begin at column 46, so the slash of the frame at column 44 must survive.
const std::vector<Placed> kGivenColumn = {
    {5, 38, "  2835600", kCyan}, {6, 40, "  45.67", kArea},  {7, 36, " 0.3000", kCyan},
    {7, 46, " 0.0215", kCyan},   {8, 40, " 0.0140", kCyan},  {9, 40, "   3.25", kCyan},
    {10, 40, " 1134.4", kCyan},  {11, 40, "   2500", kCyan}, {12, 40, "    457", kCyan},
    {13, 40, "   23.4", kCyan},  {14, 41, "  151", kCyan},   {15, 36, " ТР.МАСЛО", kCyan},
    {16, 35, "   72.3", kCyan},  {16, 46, "   60.1", kCyan}, {17, 35, "   0.78", kCyan},
    {17, 46, "   0.12", kCyan},  {18, 35, "   3402", kCyan}, {18, 46, "  12345", kCyan},
    {19, 35, "    512", kCyan},  {19, 46, "   2400", kCyan}, {20, 36, "   1100.3", kCyan},
    {20, 46, "    34.3", kCyan}, {21, 35, " 0.0412", kCyan}, {21, 46, " 1.5000", kCyan},
    {22, 35, "   48.6", kCyan},  {22, 46, "    2.6", kCyan},
};
// These positions are not one fixed shift of the first column: the heat flow moves by 24 columns,
// rows 6-14 by 22 and rows 15-22 by 21. The heat flow field is also one character narrower here,
// eight instead of nine.
const std::vector<Placed> kBestColumn = {
    {5, 62, " 2835600", kGreen},  {6, 62, "  30.12", kArea},   {7, 58, " 0.2500", kGreen},
    {7, 68, " 0.0180", kGreen},   {8, 62, " 0.0120", kGreen},  {9, 62, "   4.50", kGreen},
    {10, 62, " 1000.5", kGreen},  {11, 62, "   3000", kGreen}, {12, 62, "    612", kGreen},
    {13, 62, "   23.4", kGreen},  {14, 63, "  201", kGreen},   {15, 57, " ТР.МАСЛО", kCyan},
    {16, 56, "   70.5", kGreen},  {16, 67, "   61.5", kGreen}, {17, 56, "   0.91", kGreen},
    {17, 67, "   0.20", kGreen},  {18, 56, "   3120", kGreen}, {18, 67, "  15000", kGreen},
    {19, 56, "    600", kGreen},  {19, 67, "   3000", kGreen}, {20, 57, "    960.5", kGreen},
    {20, 67, "    40.0", kGreen}, {21, 56, " 0.0430", kGreen}, {21, 67, " 1.2500", kGreen},
    {22, 56, "   50.0", kGreen},  {22, 67, "    2.5", kGreen},
};

// Starts from a cleared screen, so anything left from an earlier screen counts as a difference.
// Without the second column its cells keep the blanks of the frame, and the water captions in row
// 15 stay because they are part of the frame text.
ExpectedScreen tableLayout(bool bestColumn) {
    ExpectedScreen e(Cell{' ', kCyan});
    e.put(1, 1, " Фамилия И.О.: Студент С.С.", kCyan)
        .put(1, 35, "  Группа: 0000", kCyan)
        .put(1, 50, "  Вариант N 849 ", kCyan)
        .put(1, 68, " N= 37 ", kCount);
    // The 22 lines fill rows 2-23 and must come before the values, which are written into their
    // blanks.
    for (int i = 0; i < 22; ++i) e.put(2 + i, 1, kFrame[i], kCyan);
    e.put(24, 1, "       ДЛЯ РАСПЕЧАТКИ РЕЗУЛЬТАТОВ РАСЧЕТА НАЖМИТЕ КЛАВИШУ <PRINT SCREEN>", kCyan);
    for (const auto& v : kGivenColumn) e.put(v.row, v.col, v.text, v.attr);
    if (bestColumn)
        for (const auto& v : kBestColumn) e.put(v.row, v.col, v.text, v.attr);
    return e;
}

TEST(ResultsTable, GivenColumnAndTheBestColumnUnlessOptimizationDeclined) {
    const struct {
        const char* optimizeAnswer;
        bool bestColumn;
    } cases[] = {{"n", false}, {"y", true}, {"", true}, {" ", true}, {"N", true}};
    for (const auto& c : cases) {
        NullDisplay display;
        ScriptKeyboard keys;
        Console con(display, keys, std::chrono::microseconds(0));
        con.setColor(1, 3);
        con.locate(12, 30);
        // Placed inside the table area, so it would show through if the table were drawn without
        // covering or clearing it.
        con.printText("left over from the screen before");
        DesignState s = resultsState();
        s.optimizeAnswer = c.optimizeAnswer;
        showResultsTable(s, con);
        EXPECT_TRUE(sameCells(con.textScreen(), tableLayout(c.bestColumn).grid))
            << "'" << c.optimizeAnswer << "'";
        // The cursor goes back to the bottom line of the frame, above the printing hint in row 24.
        EXPECT_EQ(con.cursorRow(), 23);
        EXPECT_EQ(con.cursorCol(), 1);
        EXPECT_EQ(con.currentAttr(), kCyan);
    }
}

// The sign takes the place of one leading blank, so the digits do not move. In the second column
// this fills the field completely: " 2835600" becomes "-2835600", still eight characters from
// column 62.
TEST(ResultsTable, NegativeHeatFlowKeepsItsSignBeforeTheFirstDigit) {
    NullDisplay display;
    ScriptKeyboard keys;
    Console con(display, keys, std::chrono::microseconds(0));
    DesignState s = resultsState();
    s.optimizeAnswer = "y";
    s.heatFlowGiven = -2835600;
    s.heatFlowOpt = -2835600;
    con.setColor(1, 3);
    showResultsTable(s, con);
    ExpectedScreen e = tableLayout(true);
    e.put(5, 38, " -2835600", kCyan).put(5, 62, "-2835600", kGreen);
    EXPECT_TRUE(sameCells(con.textScreen(), e.grid));
}

// Because the reciprocal is printed, a ratio of 0 would divide by zero and must end in a
// NumericFault. The third case has a zero ratio in the second column but answers "n", so that
// division must not be reached.
TEST(ResultsTable, ZeroPowerRatioIsADivisionByZero) {
    const struct {
        const char* name;
        float givenRatio;
        float bestRatio;
        const char* optimizeAnswer;
        bool faults;
    } cases[] = {
        {"given ratio 0", 0, 1.0f / 3000, "n", true},
        {"best ratio 0, best column shown", 1.0f / 2500, 0, "y", true},
        {"best ratio 0, best column not shown", 1.0f / 2500, 0, "n", false},
    };
    // The objects are new for each case, so a table broken off by a fault leaves nothing behind
    // for the next one.
    for (const auto& c : cases) {
        NullDisplay display;
        ScriptKeyboard keys;
        Console con(display, keys, std::chrono::microseconds(0));
        DesignState s = resultsState();
        s.powerRatioGiven = c.givenRatio;
        s.powerRatioOpt = c.bestRatio;
        s.optimizeAnswer = c.optimizeAnswer;
        if (c.faults) {
            try {
                showResultsTable(s, con);
                // Reached when the call returns normally, which would otherwise let the case pass
                // unnoticed. An exception of another type is not caught here and fails the test
                // through the framework.
                ADD_FAILURE() << c.name << ": no fault";
            } catch (const NumericFault& f) {
                // The type alone is not enough, since the fault carries a code and this one must
                // be the division by zero.
                EXPECT_EQ(f.code(), kDivisionByZero) << c.name;
            }
        } else {
            EXPECT_NO_THROW(showResultsTable(s, con)) << c.name;
        }
    }
}

}  // namespace
}  // namespace kelm
