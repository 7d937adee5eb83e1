// The task steps of the dialog: the demonstration from its display to the chart, a verified student
// task with and without the area question, and the questions of the optimization and the chart.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/cp866.h"
#include "console/console.h"
#include "dialog_session.h"

namespace kelm {
namespace {

bool rowIsBlank(const Session& t, int row, int from, int to) {
    for (int c = from; c <= to; ++c)
        if (t.con.textScreen().at(row, c).ch != ' ') return false;
    return true;
}

const char* const kDemoUpToResults = "y\n\n\n";  // demonstration, readiness of the display, its ENTER pause

TEST(DialogTask, DemonstrationAsksTheOptimizationQuestionOnTheTablesBottomLine) {
    Session t(kDemoUpToResults);
    EXPECT_FALSE(t.runProgram());
    t.expectText(23, 20, q("ПРОВОДИТЬ ОПТИМИЗАЦИЮ (y/n)"), 14, 4);
    EXPECT_EQ(t.text(23, 1, 1), cp866("└"));
    EXPECT_EQ(t.text(3, 1, 15), cp866("│     ПАРАМЕТРЫ"));
    EXPECT_EQ(t.text(6, 40, 7), pictureFormat("####.##", t.s.Fzad));
    EXPECT_GT(t.s.Fzad, 0.0f);
    EXPECT_EQ(t.s.givenPass, "n");
    EXPECT_EQ(t.s.Dtcp, t.s.DtcpGiven);
    EXPECT_TRUE(rowIsBlank(t, 5, 56, 75));  // the best column is empty
}

TEST(DialogTask, DemonstrationSearchLeavesItsLinesAndWaitsAtTheEnterPause) {
    Session t(std::string(kDemoUpToResults) + "y\n");
    EXPECT_FALSE(t.runProgram());
    t.expectText(24, 14, q("Нажмите клавишу <ENTER> для продолжения работы"), 14, 4);
    t.expectText(4, 1, std::string(64, ' '), 1, 3);  // the message is erased
    EXPECT_EQ(t.text(22, 2, 11), pictureFormat("Fzad=###.##", t.s.Fzad));
    EXPECT_EQ(t.text(23, 2, 11), pictureFormat("Fopt=###.##", t.s.Fopt));
    EXPECT_FALSE(rowIsBlank(t, 3, 38, 45));  // the evaluation counter
    int schematic = 0;
    for (int r = 6; r <= 20; ++r) schematic += !rowIsBlank(t, r, 1, 80);
    EXPECT_GE(schematic, 5);
    EXPECT_LT(t.s.Fopt, t.s.Fzad);
    EXPECT_EQ(t.s.coCurrent, "n");
}

TEST(DialogTask, DemonstrationShowsBothDesignsAndAsksForTheChart) {
    Session t(std::string(kDemoUpToResults) + "y\n\n");
    EXPECT_FALSE(t.runProgram());
    t.expectText(25, 10, q("ВЫДАТЬ НА ЭКРАН ГРАФИК ИЗМЕНЕНИЯ ТЕМПЕРАТУР ТЕПЛОНОСИТЕЛЕЙ (y/n)"), 14, 4);
    t.expectText(6, 40, pictureFormat("####.##", t.s.Fzad), 15, 4);
    t.expectText(6, 62, pictureFormat("####.##", t.s.Fopt), 15, 4);
    t.expectText(14, 63, pictureFormat("#####", t.s.tubesOpt), 10, 3);
}

// Only "n" declines the search; only "n" declines the chart.
TEST(DialogTask, OptimizationAndChartAnswersTestOneLetter) {
    struct Case {
        const char* keys;
        bool searched;
        bool chartShown;
    };
    const Case cases[] = {
        {"n\n", false, false},    {"N\n\nn\n", true, false}, {"\n\nn\n", true, false},
        {"y\n\nN\n", true, true}, {"y\n\n\n", true, true},   {"y\n\ny\n", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        Session t(std::string(kDemoUpToResults) + c.keys);
        EXPECT_FALSE(t.runProgram());
        EXPECT_EQ(t.s.Fopt > 0 && t.s.Fopt < t.s.Fzad, c.searched);
        if (c.chartShown) {
            EXPECT_EQ(t.con.mode(), ScreenMode::Graphics);  // waiting at the chart's ENTER
        } else {
            EXPECT_EQ(t.con.mode(), ScreenMode::Text);
            t.expectText(10, 25, q("ПОВТОРИТЬ ПРОГРАММУ - (y/n)"), 14, 4);
            EXPECT_EQ(t.cellsNotOnBackground(c.searched ? 3 : 4), c.searched ? 29 : 0);
        }
    }
}

TEST(DialogTask, ChartReturnsToTheRepeatQuestionOnTheTextScreen) {
    Session t(std::string(kDemoUpToResults) + "y\n\ny\n\n");
    EXPECT_FALSE(t.runProgram());
    EXPECT_EQ(t.con.mode(), ScreenMode::Text);
    t.expectText(10, 25, q("ПОВТОРИТЬ ПРОГРАММУ - (y/n)"), 14, 4);
}

TEST(DialogTask, NoAtTheDemonstrationDisplayComputesNothing) {
    Session t("y\nn\n");
    EXPECT_FALSE(t.runProgram());
    t.expectText(10, 25, q("ПОВТОРИТЬ ПРОГРАММУ - (y/n)"), 14, 4);
    EXPECT_EQ(t.s.Fzad, 0.0f);
    EXPECT_EQ(t.s.heatFlow, 0.0f);
}

// After a demonstration, "y" at the repeat question starts a student task with the entry form.
TEST(DialogTask, TheCycleAfterTheDemonstrationIsAStudentTask) {
    Session t("y\nn\ny\n\n213\n");
    EXPECT_FALSE(t.runProgram());
    EXPECT_EQ(t.s.demoAnswer, "");
    EXPECT_EQ(t.text(1, 1, 14), cp866("Фамилия И.О.: "));
    EXPECT_EQ(t.text(1, 55, 14), cp866("Вариант N 213 "));
    EXPECT_EQ(t.text(2, 1, 1), cp866("┌"));
}

TEST(DialogTask, AcceptedFormLeadsToTheInputDataScreenOfTheVerifiedTask) {
    const Reference ref(213);
    Session t("n\n\n213\n" + formWithReferences(ref.references));
    EXPECT_FALSE(t.runProgram());
    EXPECT_EQ(t.s.variantNo, 1213.0f);
    EXPECT_EQ(t.s.stageMark, 213.0f);
    EXPECT_EQ(t.text(1, 18, 41), cp866("Исходные данные для выполнения расчетов. "));
    t.expectText(24, 14, q("Нажмите клавишу <ENTER> для продолжения работы"), 14, 4);
}

// A verified task: the input-data screen, the area question unless the override was used, the
// results table with its ENTER pause, then the optimization question on an empty screen.
TEST(DialogTask, VerifiedTaskAsksTheAreaOnlyAfterTheTests) {
    const Reference ref(213);
    const float fzad = ref.result.Fzad;
    struct Case {
        float stageMark;
        std::string keys;
        Step waiting;
    };
    const Case cases[] = {
        {2000, "\n\n", Step::OptimizationQuestion},
        {213, "\n" + typed(fzad) + "\n", Step::OptimizationQuestion},
        {213, "\n" + typed(fzad * 1.19f) + "\n", Step::OptimizationQuestion},
        {213, "\n-5\n", Step::RepeatQuestion},  // a negative area is a wrong one
        {213, "\n0\n", Step::ZeroValues},
        {213, "\nabc\n", Step::ZeroValues},
        {213, "\n" + typed(fzad * 1.21f), Step::RepeatQuestion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        Session t(c.keys);
        resetDesignState(t.s);
        t.s.variantNo = 1213;
        t.s.stageMark = c.stageMark;
        EXPECT_EQ(t.runFrom(Step::TaskDecoding), c.waiting);
        EXPECT_EQ(t.s.Fzad, fzad);
        if (c.waiting == Step::OptimizationQuestion) {
            t.expectText(23, 20, q("ПРОВОДИТЬ ОПТИМИЗАЦИЮ (y/n)"), 14, 4);
            EXPECT_EQ(t.cellsNotOnBackground(3), 29);
        } else if (c.waiting == Step::RepeatQuestion) {
            EXPECT_EQ(t.cellsNotOnBackground(4), 0);
            EXPECT_EQ(t.text(7, 15, 48), cp866(" ЗАДАЧА ВЫПОЛНЕНА С ОШИБКАМИ И ТРЕБУЕТ ДОРАБОТКИ"));
        } else {
            t.expectText(12, 20, cp866("СРЕДИ ВВЕДЕННЫХ ВЕЛИЧИН ЕСТЬ НУЛЕВЫЕ ЗНАЧЕНИЯ"), 14, 4);
        }
    }
}

// A zero area and "y" lead back to the variant number; the same number goes through the form again.
TEST(DialogTask, ZeroAreaThenNewDataAsksTheVariantAndTheFormAgain) {
    Session t("\n0\ny\n213\n");
    resetDesignState(t.s);
    t.s.variantNo = 1213;
    t.s.stageMark = 213;
    EXPECT_EQ(t.runFrom(Step::TaskDecoding), Step::Verification);
    EXPECT_EQ(t.s.variantNo, 213.0f);
    EXPECT_EQ(t.text(1, 55, 14), cp866("Вариант N 213 "));
}

TEST(DialogTask, StudentSearchRunsCounterCurrentAndShowsBothDesigns) {
    const Reference ref(101);  // a co-current task
    Session t("\n\ny\n\n");
    resetDesignState(t.s);
    t.s.variantNo = 1101;
    t.s.stageMark = 2000;
    EXPECT_EQ(t.runFrom(Step::TaskDecoding), Step::ChartQuestion);
    EXPECT_EQ(t.s.schemeOfTask, "y");
    EXPECT_EQ(t.s.coCurrent, "n");
    EXPECT_EQ(t.s.Fopt, ref.result.Fopt);
    EXPECT_EQ(t.s.Fzad, ref.result.Fzad);
    t.expectText(6, 62, pictureFormat("####.##", t.s.Fopt), 15, 4);
}

// The ways back from the calculation: impossible tube sizes before the input-data screen, and the
// zero-value check of a student task before the search.
TEST(DialogTask, TubeSizesAndZeroValuesLeadBackToTheFrame) {
    {
        Session t("y\n");
        resetDesignState(t.s);
        t.s.variantNo = 1213;
        ASSERT_EQ(t.steps.run(Step::TaskDecoding), Step::GivenDesignTask);
        t.s.tubeCount = 100;  // no bundle of 100 tubes fits a shell of 0.08 m
        EXPECT_EQ(t.steps.run(Step::GivenDesignTask), Step::TubeSizesWrong);
        t.expectText(20, 20, cp866("НЕВЕРНО ЗАДАНЫ РАЗМЕРЫ ТРУБ"), 14, 4);
        EXPECT_EQ(t.text(1, 18, 8), std::string(8, ' '));  // no input-data screen
        EXPECT_EQ(t.steps.run(Step::TubeSizesWrong), Step::VariantEntry);
    }
    for (bool demonstration : {false, true}) {
        SCOPED_TRACE(demonstration);
        Session t(demonstration ? std::string(kDemoUpToResults) : std::string("\n\n"));
        if (demonstration) {
            EXPECT_EQ(t.runFrom(t.steps.startUp()), Step::OptimizationQuestion);
        } else {
            resetDesignState(t.s);
            t.s.variantNo = 1213;
            t.s.stageMark = 2000;
            EXPECT_EQ(t.runFrom(Step::TaskDecoding), Step::OptimizationQuestion);
        }
        t.keys.append(demonstration ? "y\n\n" : "y\n");
        ASSERT_EQ(t.steps.run(Step::OptimizationQuestion), Step::Optimization);
        t.s.DST = 0;  // a factor of the zero-value check
        EXPECT_EQ(t.steps.run(Step::Optimization), demonstration ? Step::ChartQuestion : Step::ZeroValues);
    }
}

// The print label follows the task: none on the title screen and in a new cycle before the variant is
// decoded, the demonstration's 849, then the student's variant.
TEST(DialogTask, PrintLabelNamesTheVariantOnTheScreen) {
    struct LabelDisplay : NullDisplay {
        void present(const Console& con) override {
            if (labels.empty() || labels.back() != con.printLabel()) labels.push_back(con.printLabel());
        }
        std::vector<std::string> labels;
    };
    LabelDisplay display;
    ScriptKeyboard keys("y\nn\ny\n\n213\n");
    Console con(display, keys, std::chrono::microseconds(0));
    DesignState s;
    try {
        InProcessCodeChecker noCode{OverrideCode{}};  // every hidden entry is refused
        runDialog(s, con, noCode);
    } catch (const ProgramInterrupted&) {
    }
    EXPECT_EQ(display.labels, (std::vector<std::string>{"", "849", "", "213"}));
    EXPECT_EQ(variantLabel(1213), "1213");
    EXPECT_EQ(variantLabel(0), "");
    EXPECT_EQ(variantLabel(21.5f), "21.5");
    EXPECT_EQ(variantLabel(213.1f), "213.1");
    EXPECT_EQ(variantLabel(-3), "");
    EXPECT_EQ(variantLabel(1e9f), "");
}

// A Russian name and group stand on the header row as typed.
TEST(DialogTask, RussianNameAndGroupOnTheFormsHeader) {
    Session t("n\n\n213\n" + cp866("Иванов\nТЭ-41\n"));
    EXPECT_FALSE(t.runProgram());
    EXPECT_EQ(t.s.studentName, cp866("Иванов"));
    EXPECT_EQ(t.s.groupName, cp866("ТЭ-41"));
    const std::string header = t.con.textScreen().rowText(1);
    EXPECT_NE(header.find(cp866("Фамилия И.О.: ? Иванов ")), std::string::npos) << utf8FromCp866(header);
    EXPECT_NE(header.find(cp866("ТЭ-41")), std::string::npos) << utf8FromCp866(header);
}

}  // namespace
}  // namespace kelm
