// The calculation's report on the console: the search's progress written again or left standing, the
// screen, the cursor and the colour ending up the same as when every progress is written in full.
#include "dialog/console_report.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace kelm {
namespace {

struct Screen {
    NullDisplay display;
    ScriptKeyboard keys;
    Console con{display, keys, std::chrono::microseconds(0)};
};

// One step on a console with the report under test, and the same on a console where every progress is
// written in full by a report that has written nothing before.
using Step = std::function<void(Console&, CalcReport&)>;

Step progress(float df, float fzad, float fopt) {
    return [=](Console&, CalcReport& r) { r.searchProgress(df, fzad, fopt); };
}

TEST(ConsoleReport, ProgressLeftStandingEndsAsWrittenInFull) {
    const Step counter = [](Console&, CalcReport& r) { r.evaluationCounter(37); };
    const Step clear = [](Console& con, CalcReport&) { con.clearScreen(); };
    const Step otherCell = [](Console& con, CalcReport&) {
        con.locate(22, 8);
        con.printText("9");
    };
    const Step elsewhere = [](Console& con, CalcReport&) {
        con.setColor(1, 3);
        con.locate(10, 10);
    };
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"the same progress after the counter", {progress(0.2f, 3, 2.4f), counter, progress(0.2f, 3, 2.4f)}},
        {"new values", {progress(0.2f, 3, 2.4f), counter, progress(0.25f, 3, 2.25f)}},
        {"the same values after a cleared screen", {progress(0.2f, 3, 2.4f), clear, progress(0.2f, 3, 2.4f)}},
        {"the same values over a changed cell",
         {progress(0.2f, 3, 2.4f), otherCell, progress(0.2f, 3, 2.4f)}},
        {"cursor and colour moved in between", {progress(0.2f, 3, 2.4f), elsewhere, progress(0.2f, 3, 2.4f)}},
        {"-0 and 0", {progress(0.0f, 3, 3), progress(-0.0f, 3, 3)}},
        {"numbers too wide for their pictures",
         {progress(0.5f, 2e6f, 1e6f), counter, progress(0.5f, 2e6f, 1e6f)}},
    };
    for (const auto& c : cases) {
        Screen kept, full;
        ConsoleReport report(kept.con);
        for (const Step& step : c.steps) {
            step(kept.con, report);
            ConsoleReport fresh(full.con);
            step(full.con, fresh);
        }
        for (int row = 1; row <= 25; ++row)
            for (int col = 1; col <= 80; ++col)
                ASSERT_EQ(kept.con.textScreen().at(row, col), full.con.textScreen().at(row, col))
                    << c.what << " at " << row << "," << col;
        EXPECT_EQ(kept.con.cursorRow(), full.con.cursorRow()) << c.what;
        EXPECT_EQ(kept.con.cursorCol(), full.con.cursorCol()) << c.what;
        EXPECT_EQ(kept.con.currentAttr(), full.con.currentAttr()) << c.what;
    }
}

// A Ctrl+C ends the program at the progress, left standing or not, as at any output.
TEST(ConsoleReport, InterruptAtTheProgressLeftStanding) {
    Screen sc;
    ConsoleReport report(sc.con);
    report.searchProgress(0.2f, 3, 2.4f);
    report.evaluationCounter(37);
    requestInterrupt();
    EXPECT_THROW(report.searchProgress(0.2f, 3, 2.4f), ProgramInterrupted);
    clearInterrupt();
}

// The counter as the free form of the count at row 3, column 38 in 12 on 14, cursor at the start of
// row 4, for whole counts and any other value.
TEST(ConsoleReport, CounterInFreeForm) {
    for (float count : {0.0f, 1.0f, 9.0f, 10.0f, 37.0f, 779.0f, 99999.0f, 999999.0f, 1e6f, 1e7f, 16777216.0f,
                        -1.0f, 2.5f, -0.0f, 1e-3f}) {
        Screen kept, plain;
        ConsoleReport report(kept.con);
        report.evaluationCounter(count);
        plain.con.locate(3, 38);
        plain.con.setColor(12, 14);
        plain.con.printNumber(count);
        plain.con.endLine();
        for (int col = 1; col <= 80; ++col)
            ASSERT_EQ(kept.con.textScreen().at(3, col), plain.con.textScreen().at(3, col))
                << count << " " << col;
        EXPECT_EQ(kept.con.cursorRow(), 4) << count;
        EXPECT_EQ(kept.con.cursorCol(), 1) << count;
        EXPECT_EQ(kept.con.currentAttr(), plain.con.currentAttr()) << count;
    }
    Screen sc;
    ConsoleReport report(sc.con);
    report.evaluationCounter(37);
    EXPECT_EQ(sc.con.textScreen().rowText(3).substr(37, 4), " 37 ");
}

}  // namespace
}  // namespace kelm
