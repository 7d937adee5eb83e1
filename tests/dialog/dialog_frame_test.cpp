// The frame of the dialog: start-up, the questions that open and close a cycle, the rejection of
// variant numbers and the re-entry questions, checked on the screen model.
#include <gtest/gtest.h>

#include <string>

#include "base/cp866.h"
#include "dialog_session.h"

namespace kelm {
namespace {

// With an empty script the first read finds no key, the interrupt ends runDialog and runProgram
// returns false. The screen is then checked as it stands at the first question, before any answer
// has changed it.
TEST(DialogFrame, AsksTheDemonstrationQuestionOverTheTitleScreen) {
    Session t("");
    EXPECT_FALSE(t.runProgram());
    t.expectText(24, 18, q("ВЫПОЛНИТЬ ДЕМОНСТРАЦИОННУЮ ПРОГРАММУ y/n "), 14, 4);
    t.expectText(3, 10, cp866("ДАРВЕЛ"), 14, 4);
    EXPECT_EQ(t.text(9, 17, 51), cp866("РАСЧЕТ И ОПТИМИЗАЦИЯ НА ЭВМ ТЕПЛООБМЕННОГО АППАРАТА"));
    EXPECT_EQ(t.display.bells, 1);
    EXPECT_EQ(t.con.cursorRow(), 24);
    // The prompt is 41 characters long and q adds "? ", so 43 cells are written from column 18 and
    // the cursor waits in column 61, where the answer will be echoed.
    EXPECT_EQ(t.con.cursorCol(), 18 + 43);
    EXPECT_EQ(t.s.variantNo, 849.0f);  // the demonstration data are loaded
}

// Every question of the frame: where it stands, in which colours, and whether a beep comes first.
TEST(DialogFrame, QuestionsStandAtTheirPlacesInTheirColours) {
    // `from` is the step started and `waiting` the one that runs out of keys. They differ where a
    // step asks nothing itself: NewCycle reads no key and hands on to ReadinessQuestion.
    struct Case {
        Step from, waiting;
        int row, col;
        const char* prompt;
        int fg, bg, bells;
    };
    const Case cases[] = {
        {Step::DemoQuestion, Step::DemoQuestion, 24, 18, "ВЫПОЛНИТЬ ДЕМОНСТРАЦИОННУЮ ПРОГРАММУ y/n ", 14, 4,
         1},
        {Step::NewCycle, Step::ReadinessQuestion, 10, 22, "ГОТОВЫ ЛИ ВЫ К ВВОДУ ДАННЫХ y/n ", 14, 4, 1},
        {Step::VariantEntry, Step::VariantEntry, 2, 50, "Номер варианта", 1, 3, 0},
        {Step::RepeatQuestion, Step::RepeatQuestion, 10, 25, "ПОВТОРИТЬ ПРОГРАММУ - (y/n)", 14, 4, 1},
        {Step::ZeroValues, Step::ZeroValues, 14, 26, "ВВЕСТИ НОВЫЕ ДАННЫЕ y/n", 14, 4, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prompt);
        Session t("");
        // runFrom notes each step before running it, so the step whose read was interrupted is the
        // one returned.
        EXPECT_EQ(t.runFrom(c.from), c.waiting);
        t.expectText(c.row, c.col, q(c.prompt), c.fg, c.bg);
        EXPECT_EQ(t.display.bells, c.bells);
    }
}

// Each question tests exactly one letter; every other answer takes the other branch.
TEST(DialogFrame, AnswersTakeTheBranchOfTheirExactLetter) {
    // One answer line is fed to one step and `next` is the step it returns, so a row fixes a
    // single branch without running the rest of the dialog.
    struct Case {
        Step step;
        const char* answer;
        Step next;
    };
    // Leading blanks are dropped from an answer but trailing ones count: " y" is a yes, "y " is
    // not. The fallback differs by question: an empty line goes on to the entry at readiness but
    // closes the program at the repeat question. The variant entry turns away only numbers above
    // 1000, so 1000.5 is rejected here while 1000, "abc" and 1e39 pass on to the decoding.
    const Case cases[] = {
        {Step::DemoQuestion, "y", Step::DemoDisplay},
        {Step::DemoQuestion, " y", Step::DemoDisplay},
        {Step::DemoQuestion, "Y", Step::NewCycle},
        {Step::DemoQuestion, "", Step::NewCycle},
        {Step::DemoQuestion, "y ", Step::NewCycle},
        {Step::DemoQuestion, "yes", Step::NewCycle},
        {Step::ReadinessQuestion, "n", Step::RepeatQuestion},
        {Step::ReadinessQuestion, "N", Step::VariantEntry},
        {Step::ReadinessQuestion, "", Step::VariantEntry},
        {Step::ReadinessQuestion, "y", Step::VariantEntry},
        {Step::RepeatQuestion, "y", Step::NewCycle},
        {Step::RepeatQuestion, "Y", Step::Closing},
        {Step::RepeatQuestion, "", Step::Closing},
        {Step::RepeatQuestion, "n", Step::Closing},
        {Step::ZeroValues, "y", Step::VariantEntry},
        {Step::ZeroValues, "Y", Step::RepeatQuestion},
        {Step::ZeroValues, "", Step::RepeatQuestion},
        {Step::VariantEntry, "2000", Step::VariantRejected},
        {Step::VariantEntry, "2500", Step::VariantRejected},
        {Step::VariantEntry, "1000.5", Step::VariantRejected},
        {Step::VariantEntry, "1000", Step::TaskDecoding},
        {Step::VariantEntry, "999", Step::TaskDecoding},
        {Step::VariantEntry, "149", Step::TaskDecoding},
        {Step::VariantEntry, "abc", Step::TaskDecoding},
        {Step::VariantEntry, "1e39", Step::TaskDecoding},
    };
    for (const auto& c : cases) {
        // The script holds exactly one line. A step that asked for a second one would throw out of
        // steps.run, which nothing here catches, and fail the test.
        Session t(std::string(c.answer) + "\n");
        EXPECT_EQ(t.steps.run(c.step), c.next) << static_cast<int>(c.step) << " '" << c.answer << "'";
    }
}

// This is the second barrier behind the variant entry. 149, for example, passes the entry, which
// checks only the upper limit, and is turned away here. Setting variantNo directly reaches the
// decoding without any key.
TEST(DialogFrame, TheDecodingRejectsNumbersThatNameNoTask) {
    for (float number : {1000.0f, 999.0f, 950.0f, 200.0f, 149.0f, 100.0f, 0.0f, 108.5f}) {
        Session t("");
        t.s.variantNo = number;
        EXPECT_EQ(t.steps.run(Step::TaskDecoding), Step::VariantRejected) << number;
    }
}

TEST(DialogFrame, AStudentAnswerAtTheDemonstrationQuestionBeginsANewCycle) {
    for (const char* answer : {"Y", "", "n"}) {
        SCOPED_TRACE(answer);
        Session t(std::string(answer) + "\n");
        EXPECT_FALSE(t.runProgram());
        // It is empty even after a typed "n" or "Y", so the answer does not survive into the new
        // cycle.
        EXPECT_EQ(t.s.demoAnswer, "");
        EXPECT_EQ(t.s.stageMark, 2000.0f);  // the state was reset
        t.expectText(10, 22, q("ГОТОВЫ ЛИ ВЫ К ВВОДУ ДАННЫХ y/n "), 14, 4);
        EXPECT_EQ(t.text(24, 18, 10), std::string(10, ' '));  // the title screen was cleared
        // The prompt has 32 characters and q adds two, which makes 34 cells on red; every other
        // cell must be cyan.
        EXPECT_EQ(t.cellsNotOnBackground(3), 34);             // the prompt alone
        EXPECT_EQ(t.display.bells, 2);
    }
}

// The first "n" declines the demonstration, the second answers readiness, and the repeat question
// then waits without a key.
TEST(DialogFrame, NoAtReadinessTurnsTheScreenRedAndAsksTheRepeatQuestion) {
    Session t("n\nn\n");
    EXPECT_FALSE(t.runProgram());
    t.expectText(10, 25, q("ПОВТОРИТЬ ПРОГРАММУ - (y/n)"), 14, 4);
    EXPECT_EQ(t.cellsNotOnBackground(4), 0);
    // Columns 22 to 24 lie left of the new question, which starts at column 25. Remains of the old
    // one would show there, as the new text does not overwrite them.
    EXPECT_EQ(t.text(10, 22, 3), "   ");  // the readiness question was cleared away
}

// A rejected number stays on the screen above the message; the readiness question follows two rows
// below it, in the same colours, without a clear.
TEST(DialogFrame, RejectedNumbersKeepTheEntryAndAskReadinessAgain) {
    struct Case {
        const char* typed;
    };
    // The first two are refused by the entry itself, the other five only by the decoding; both
    // routes must leave the same screen.
    const Case cases[] = {{"2000"}, {"2500"}, {"1000"}, {"999"}, {"149"}, {"abc"}, {"1e39"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // "n" declines the demonstration, the empty line passes the readiness question, and the
        // third line is the variant number.
        Session t(std::string("n\n\n") + c.typed + "\n");
        EXPECT_FALSE(t.runProgram());
        t.expectText(2, 50, q("Номер варианта") + c.typed, 1, 3);
        t.expectText(8, 24, cp866("НЕТ ВАРИАНТА С ТАКИМ НОМЕРОМ"), 14, 4);
        t.expectText(10, 22, q("ГОТОВЫ ЛИ ВЫ К ВВОДУ ДАННЫХ y/n "), 14, 4);
        EXPECT_EQ(t.display.bells, 3);  // demonstration question, readiness twice; none for the message
    }
}

TEST(DialogFrame, RejectionThenNoAtReadinessLeadsToTheRepeatQuestion) {
    Session t("n\n\n2000\nn\n");
    EXPECT_FALSE(t.runProgram());
    // The rejected entry stood on cyan, so a screen that is red throughout shows that it was
    // cleared before the repeat question.
    EXPECT_EQ(t.cellsNotOnBackground(4), 0);
    t.expectText(10, 25, q("ПОВТОРИТЬ ПРОГРАММУ - (y/n)"), 14, 4);
}

TEST(DialogFrame, AnythingButYesAtTheRepeatQuestionEndsWithTheClosingMessage) {
    for (const char* answer : {"Y", "n", ""}) {
        SCOPED_TRACE(answer);
        Session t(std::string("n\nn\n") + answer + "\n");
        // The three answers must be enough: closing asks for no key, so the program ends by itself
        // instead of being interrupted.
        ASSERT_TRUE(t.runProgram());
        // The closing message stood on the cyan screen during the closing pause …
        bool shown = false;
        // The final screen is already blank, so the message can only be found in the copies taken
        // at each present. Index 19 is column 20, and the message is 34 characters long.
        for (const auto& frame : t.display.frames) {
            shown = shown || frame.rowText(10).substr(19, 34) == cp866("РАБОТА С ПРОГРАММОЙ KELM ЗАКОНЧЕНА");
        }
        EXPECT_TRUE(shown);
        // … and the program leaves the screen blank, light grey on black.
        for (int r = 1; r <= 25; ++r)
            for (int col = 1; col <= 80; ++col)
                ASSERT_EQ(t.con.textScreen().at(r, col), (Cell{' ', Attr::make(7, 0)}));
        EXPECT_EQ(t.con.currentAttr(), Attr::make(7, 0));
        EXPECT_EQ(t.display.bells, 4);  // demonstration, readiness, repeat, closing
    }
}

TEST(DialogFrame, ClosingShowsItsMessageThenClearsInGreyOnBlack) {
    Session t("");
    // The step is run alone, so the cyan screen it normally finds is prepared here; the check of
    // cell 1,1 below relies on it.
    t.con.setColor(1, 3);
    t.con.clearScreen();
    EXPECT_EQ(t.steps.run(Step::Closing), Step::End);
    EXPECT_EQ(t.display.bells, 1);
    // back() on an empty vector is undefined, so the test must stop here if nothing was presented.
    ASSERT_FALSE(t.display.frames.empty());
    // The last copy still holds the message while the console is already blank, so the step's
    // final clear comes after its last present.
    const TextGrid& during = t.display.frames.back();
    EXPECT_EQ(during.rowText(10).substr(19, 34), cp866("РАБОТА С ПРОГРАММОЙ KELM ЗАКОНЧЕНА"));
    EXPECT_EQ(during.at(10, 20).attr, Attr::make(14, 4));
    EXPECT_EQ(during.at(1, 1).attr, Attr::make(1, 3));
    EXPECT_EQ(t.con.textScreen().at(10, 20), (Cell{' ', Attr::make(7, 0)}));
}

TEST(DialogFrame, YesAtTheRepeatQuestionBeginsACycleWithoutTheDemonstration) {
    Session t("n\nn\ny\n");
    EXPECT_FALSE(t.runProgram());
    EXPECT_EQ(t.s.demoAnswer, "");
    t.expectText(10, 22, q("ГОТОВЫ ЛИ ВЫ К ВВОДУ ДАННЫХ y/n "), 14, 4);
    // As after a declined demonstration, only the 34 cells of the prompt are off the cyan
    // background, so nothing of the red screen remains.
    EXPECT_EQ(t.cellsNotOnBackground(3), 34);
}

TEST(DialogFrame, ZeroValuesShowsItsMessageAndAsksForNewData) {
    Session t("");
    t.con.setColor(1, 3);
    t.con.clearScreen();
    // The keys run out at the question, so message and question are both still on the screen and
    // the step's clear has not happened yet.
    t.runFrom(Step::ZeroValues);
    t.expectText(12, 20, cp866("СРЕДИ ВВЕДЕННЫХ ВЕЛИЧИН ЕСТЬ НУЛЕВЫЕ ЗНАЧЕНИЯ"), 14, 4);
    t.expectText(14, 26, q("ВВЕСТИ НОВЫЕ ДАННЫЕ y/n"), 14, 4);
    EXPECT_EQ(t.display.bells, 1);
}

// Yes leads back to the variant number on a cleared cyan screen; anything else to the repeat
// question on a red one. The tube-size check has asked its question already.
TEST(DialogFrame, ReEntryQuestionsClearToCyanOrRed) {
    struct Case {
        Step step;
        const char* answer;
        Step next;
        int bg;
    };
    const Case cases[] = {
        {Step::ZeroValues, "y", Step::VariantEntry, 3},
        {Step::ZeroValues, "n", Step::RepeatQuestion, 4},
        {Step::TubeSizesWrong, "y", Step::VariantEntry, 3},
        {Step::TubeSizesWrong, "Y", Step::RepeatQuestion, 4},
        {Step::TubeSizesWrong, "", Step::RepeatQuestion, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.step == Step::ZeroValues ? "ZeroValues " : "TubeSizesWrong ") + c.answer);
        // Only ZeroValues reads a key. TubeSizesWrong gets an empty script and must decide from
        // yesNoAnswer, which an earlier step has filled; if it asked again, the read would throw.
        Session t(c.step == Step::ZeroValues ? std::string(c.answer) + "\n" : "");
        // Yellow on red is set beforehand, so the blue on cyan expected after a yes must come from
        // the step itself.
        t.con.setColor(14, 4);
        t.s.yesNoAnswer = c.answer;
        EXPECT_EQ(t.steps.run(c.step), c.next);
        EXPECT_EQ(t.cellsNotOnBackground(c.bg), 0);
        EXPECT_EQ(t.con.cursorRow(), 1);
        EXPECT_EQ(t.con.cursorCol(), 1);
        if (c.next == Step::VariantEntry) {
            EXPECT_EQ(t.con.currentAttr(), Attr::make(1, 3));
        }
    }
}

TEST(DialogFrame, VariantEntryReadsTheNumberAfterTheQuestionOnAClearedScreen) {
    Session t("213\n");
    t.con.setColor(14, 4);
    t.con.clearScreen();
    // The red screen prepared above must be gone: the step clears to cyan before asking. The
    // number is stored as typed, 213, and its echo starts in column 66, after the 14 characters of
    // the prompt and "? ".
    EXPECT_EQ(t.steps.run(Step::VariantEntry), Step::TaskDecoding);
    EXPECT_EQ(t.s.variantNo, 213.0f);
    EXPECT_EQ(t.cellsNotOnBackground(3), 0);
    t.expectText(2, 50, q("Номер варианта") + "213", 1, 3);
}

}  // namespace
}  // namespace kelm
