// The whole dialog in a real terminal: the demonstration from the first question to the closing
// message, a student's task from the variant number to the repeat question, and the refusals. The
// numbers on the screens are checked against the answer key of `kelm solve`.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../png_file.h"
#include "base/cp866.h"
#include "console/console.h"
#include "console/graphics_image.h"
#include "dialog_player.h"
#include "tmux_session.h"

namespace kelm {
namespace {

using namespace std::chrono_literals;
using testing_png::readPngFile;

// ---- the demonstration ----------------------------------------------------------------------------

TEST(DialogE2E, DemonstrationFromTheQuestionToTheEnd) {
    const AnswerKey key(849);
    Kelm k;
    k.waitFor(kDemoQuestion, 24);
    k.line("y");
    k.waitFor(kReadiness, 23);
    EXPECT_EQ(k.at(2, 1, 3), "┌──");
    k.line("");
    k.waitFor(kEnterPause, 24);  // the animated display has filled the frame
    EXPECT_EQ(k.at(7, 32, 10), "ПРОТИВОТОК");
    EXPECT_EQ(k.at(7, 54, 9), " ТР.МАСЛО");
    EXPECT_EQ(k.at(5, 33, 5), "0.014");
    EXPECT_EQ(k.at(1, 55, 16), "  Вариант N 849 ");
    k.line("");
    k.waitFor(kOptimization, 23);  // over the bottom line of the given design's table
    EXPECT_EQ(k.at(23, 1, 19), "└──────────────────");
    EXPECT_EQ(k.at(3, 35, 16), "Заданный вариант");
    expectResults(k, key, false);
    k.line("y");
    k.waitFor(kEnterPause, 24);  // the search is over
    EXPECT_EQ(k.at(22, 2, 11), shown("Fzad=###.##", key.field("Fzad")));
    EXPECT_EQ(k.at(23, 2, 11), shown("Fopt=###.##", key.field("Fopt")));
    EXPECT_EQ(k.at(4, 1, 64), std::string(64, ' '));  // the search message is erased
    EXPECT_NE(k.at(3, 38, 4), "    ");                // the evaluation counter
    int schematicRows = 0;
    for (int r = 6; r <= 20; ++r) schematicRows += k.at(r, 1, 80) != std::string(80, ' ');
    EXPECT_GE(schematicRows, 10);
    k.line("");
    k.waitFor(kChart, 25);
    expectResults(k, key, true);
    k.line("y");
    k.waitForChartText(25, "НАЖМИТЕ 'ENTER'? ");
    k.waitForChartText(23, shown("               dF=##.#", 100.0 * key.field("DF")) + "%");
    k.waitForChartText(1, "t1' = 130  t2' = 45");
    k.line("");
    k.waitFor(kRepeat, 10);
    k.line("n");
    EXPECT_EQ(k.waitForExit(), 0);
}

// With a slower pause step the closing message can be read during its pause.
TEST(DialogE2E, ClosingMessageAfterTheDemonstrationIsDeclined) {
    Kelm k(4000);
    k.waitFor(kDemoQuestion, 24);
    k.line("y");
    k.waitFor(kReadiness, 23);
    k.line("n");
    k.waitFor(kRepeat, 10);
    k.line("Y");
    k.waitFor("РАБОТА С ПРОГРАММОЙ KELM ЗАКОНЧЕНА", 10);
    EXPECT_EQ(k.at(10, 20, 6), "РАБОТА");
    EXPECT_EQ(k.fg(10, 20), 14);
    EXPECT_EQ(k.bg(10, 20), 4);
    EXPECT_EQ(k.bg(1, 1), 3);
    EXPECT_EQ(k.waitForExit(), 0);
}

TEST(DialogE2E, StudentTaskFromTheVariantNumberToTheRepeatQuestion) {
    const AnswerKey key(213);
    Kelm k;
    fillForm(k, 213, Form(key));
    k.waitFor("Исходные данные для выполнения расчетов. ", 1);
    EXPECT_EQ(k.at(8, 50, 5), shown("###.#", 150));
    EXPECT_EQ(k.at(8, 67, 5), shown("###.#", 20));
    EXPECT_EQ(k.at(7, 54, 8), " БЕНЗОЛ ");
    k.line("");
    k.waitFor(kArea, 10);
    k.line(typedNumber(key.field("Fzad") * 1.15));  // within 20 %
    k.waitFor(kEnterPause, 24);
    EXPECT_EQ(k.at(1, 50, 16), "  Вариант N 213 ");
    expectResults(k, key, false);
    k.line("");
    k.waitFor(kOptimization, 23);
    k.line("y");
    k.waitFor(kEnterPause, 24);
    k.line("");
    k.waitFor(kChart, 25);
    expectResults(k, key, true);
    k.line("n");
    k.waitFor(kRepeat, 10);
}

// A Russian name and group, typed in UTF-8: on every header row where they stand, and in the saved
// text of the results table.
TEST(DialogE2E, RussianNameAndGroupOnTheHeadersAndInThePrintedTable) {
    const AnswerKey key(213);
    Form form(key);
    form.studentName = "Иванов";
    form.groupName = "ТЭ-41";
    Kelm k;
    fillForm(k, 213, form);
    k.waitFor("Исходные данные для выполнения расчетов. ", 1);
    k.line("");
    k.waitFor(kArea, 10);
    k.line(typedNumber(key.field("Fzad")));
    k.waitFor(kEnterPause, 24);
    const std::string header = k.at(1, 1, 80);
    EXPECT_NE(header.find("Фамилия И.О.: Иванов "), std::string::npos) << header;
    EXPECT_NE(header.find("Группа: ТЭ-41 "), std::string::npos) << header;
    k.print();
    const std::string text = k.printedText("kelm-213-");
    EXPECT_EQ(text.substr(0, text.find('\n')),
              k.at(1, 1, 80).substr(0, k.at(1, 1, 80).find_last_not_of(' ') + 1));
    k.line("");
    k.waitFor(kOptimization, 23);
    k.line("y");
    k.waitFor(kEnterPause, 24);
    k.line("");
    k.waitFor(kChart, 25);  // the table of both designs
    EXPECT_NE(k.at(1, 1, 80).find("Иванов"), std::string::npos);
    EXPECT_NE(k.at(1, 1, 80).find("ТЭ-41"), std::string::npos);
}

TEST(DialogE2E, ValueOutsideItsToleranceWithoutTheOverrideEndsTheCycle) {
    const AnswerKey key(213);
    Form form(key);
    form.values["tubeCount"] = "8";  // 7 tubes: only 7 itself passes
    Kelm k;
    fillForm(k, 213, form);
    k.waitFor(kRejected, 10);
    k.type("qjq");  // the code in another case is not the code
    k.enter();
    k.waitFor(kRepeat, 10);
}

TEST(DialogE2E, OverrideCodeLetsTheTaskThroughWithoutTheAreaQuestion) {
    const AnswerKey key(213);
    Form form(key);
    form.values["rho1"] = "1";
    Kelm k;
    fillForm(k, 213, form);
    k.waitFor(kRejected, 10);
    k.type("QjQ");
    // The hidden entry draws a blank, cyan on cyan, for each typed character: the cursor moves, and
    // nothing of the code is on the screen or anywhere in the terminal's buffer.
    k.waitForCursor(14, 15);
    EXPECT_EQ(k.at(14, 10, 5), "?    ");
    for (int col = 10; col <= 14; ++col) {
        EXPECT_EQ(k.fg(14, col), 3) << col;
        EXPECT_EQ(k.bg(14, col), 3) << col;
    }
    EXPECT_EQ(k.terminal().wholeBuffer().find("QjQ"), std::string::npos) << k.terminal().wholeBuffer();
    k.enter();
    k.waitFor("Исходные данные для выполнения расчетов. ", 1);
    k.line("");
    k.waitFor(kEnterPause, 24);  // the results table follows at once
    expectResults(k, key, false);
    k.line("");
    k.waitFor(kOptimization, 23);
}

// Ctrl+P in the middle of the hidden entry: the saved text holds what the eye sees, a blank where the
// code is typed; the picture shows that row in the background's colour alone; the entry goes on.
TEST(DialogE2E, PrintAtTheHiddenEntryKeepsNoCode) {
    const AnswerKey key(213);
    Form form(key);
    form.values["g1"] = "1";
    Kelm k;
    fillForm(k, 213, form);
    k.waitFor(kRejected, 10);
    k.type("Qj");
    k.waitForCursor(14, 14);
    k.print();
    const std::string text = k.printedText("kelm-213-");
    std::vector<std::string> rows;
    std::istringstream in(text);
    for (std::string r; std::getline(in, r);) rows.push_back(r);
    ASSERT_EQ(rows.size(), 25u) << text;
    EXPECT_EQ(rows[9], std::string(9, ' ') + kRejected);
    EXPECT_EQ(rows[13], "") << text;
    EXPECT_EQ(text.find("Qj"), std::string::npos) << text;
    const RgbImage png = readPngFile(k.printedPicture("kelm-213-"));
    ASSERT_EQ(png.height, 400);
    for (int y = 13 * 16; y < 14 * 16; ++y)
        for (int x = 0; x < 640; ++x) ASSERT_EQ(png.at(x, y), textPaletteRgb(3)) << x << "," << y;
    k.type("Q");  // the code typed before the print and after it
    k.enter();
    k.waitFor("Исходные данные для выполнения расчетов. ", 1);
}

// A fractional variant number names its saved screens as typed.
TEST(DialogE2E, PrintOfAFractionalVariantNamesItAsTyped) {
    Kelm k;
    k.waitFor(kDemoQuestion, 24);
    k.line("n");
    k.waitFor(kReadiness, 10);
    k.line("");
    k.waitFor("Номер варианта? ", 2);
    k.line("213.1");
    k.waitFor("Фамилия И.О.: ", 1);
    k.print();
    EXPECT_NE(k.printedText("kelm-213.1-2").find("Фамилия И.О.: "), std::string::npos);
}

TEST(DialogE2E, ZeroAreaAsksForNewDataAndTheVariantNumber) {
    const AnswerKey key(437);
    Kelm k;
    fillForm(k, 437, Form(key));
    k.waitFor("Исходные данные для выполнения расчетов. ", 1);
    k.line("");
    k.waitFor(kArea, 10);
    k.line("0");
    k.waitFor("СРЕДИ ВВЕДЕННЫХ ВЕЛИЧИН ЕСТЬ НУЛЕВЫЕ ЗНАЧЕНИЯ", 12);
    k.waitFor("ВВЕСТИ НОВЫЕ ДАННЫЕ y/n? ", 14);
    k.line("y");
    k.waitFor("Номер варианта? ", 2);
    k.line("437");
    k.waitFor("Фамилия И.О.: ", 1);  // the same number goes through the form again
}

TEST(DialogE2E, AreaOutsideTwentyPercentTurnsTheScreenRed) {
    const AnswerKey key(213);
    Kelm k;
    fillForm(k, 213, Form(key));
    k.waitFor("Исходные данные для выполнения расчетов. ", 1);
    k.line("");
    k.waitFor(kArea, 10);
    k.line(typedNumber(key.field("Fzad") * 1.25));
    k.waitFor(" ЗАДАЧА ВЫПОЛНЕНА С ОШИБКАМИ И ТРЕБУЕТ ДОРАБОТКИ", 7);
    k.waitFor(kRepeat, 10);
    for (int r : {1, 12, 25}) EXPECT_EQ(k.bg(r, 40), 4) << "row " << r;
}

TEST(DialogE2E, YesAtEachCorrectionQuestionAsksTheBlockAgain) {
    const AnswerKey key(101);
    const Form form(key);
    Form wrong(key);
    for (auto& [name, value] : wrong.values) value = "0";
    Kelm k;
    k.waitFor(kDemoQuestion, 24);
    k.line("n");
    k.waitFor(kReadiness, 10);
    k.line("");
    k.waitFor("Номер варианта? ", 2);
    k.line("101");
    k.waitFor("Фамилия И.О.: ", 1);
    for (int block = 0; block < 3; ++block) {
        SCOPED_TRACE(block);
        typeBlock(k, wrong, block);
        k.line("y");
        // The frame again, with the header only for the first block.
        if (block == 0) {
            k.waitForAt(1, 1, "Фамилия И.О.: ?         ");
        } else {
            k.waitForAt(1, 1, std::string(40, ' '));
        }
        EXPECT_EQ(k.at(3, 2, 30), "Расход теплонос. в трубах,кг/с");
        typeBlock(k, form, block);
        k.line(block == 1 ? "" : "n");
    }
    k.waitFor("Исходные данные для выполнения расчетов. ", 1);  // the corrected values were accepted
}

}  // namespace
}  // namespace kelm
