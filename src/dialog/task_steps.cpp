// The steps that work on a task: the demonstration display, the decoding, the verification, the
// given design, the area question, the optimization and the chart.
#include "base/fault.h"
#include "calc/calc.h"
#include "chart/chart.h"
#include "dialog/dialog_steps.h"
#include "dialog/dialog_texts.h"
#include "screens/screens.h"
#include "task/task_settings.h"
#include "verify/verify.h"

namespace kelm {

// Runs before the step does, so the place is built from the state the previous step left.
void DialogSteps::tellPlace(Step step) {
    Place place = Place::Other;
    switch (step) {
        case Step::Verification:
            place = Place::Form;
            break;
        case Step::AreaCheck:
            place = Place::AreaQuestion;
            break;
        case Step::Optimization:
            place = Place::Search;
            break;
        case Step::OptimizationQuestion:
        case Step::ChartQuestion:
            place = Place::Results;
            break;
        case Step::NewCycle:
        case Step::RepeatQuestion:
            // Between tasks an empty place is told, so that nothing of the last task is carried
            // along.
            con_.reached(DialogPlace{});
            return;
        default:
            break;
    }
    con_.reached(dialogPlace(s_, place));
}

Step DialogSteps::demoDisplay() {
    con_.setColor(1, 3);
    con_.clearScreen();
    showInputDataAnimated(s_, con_);
    return s_.yesNoAnswer == "n" ? Step::RepeatQuestion : Step::TaskDecoding;
}

// A task that goes through the form passes here twice. With 213.1 the first pass sets the label
// and leads to Verification; the second finds 1213.1, which is past both limits, keeps the label
// and goes on to the given design.
Step DialogSteps::taskDecoding() {
    if (!decodeVariant(s_)) return Step::VariantRejected;
    // The label of the number as typed: the decoding of the verified task (variantNo + 1000) would
    // give it back with the error of the 32-bit sum (213.09998 for 213.1).
    if (s_.variantNo < 1000) con_.setPrintLabel(variantLabel(s_.variantShown));
    // Asked before the number is looked at, so a demonstration never reaches the form.
    if (demonstration()) return Step::GivenDesignDemo;
    if (s_.variantNo < 999) {
        recordTask(s_.variantNo, TaskPart::Variant);
        return Step::Verification;
    }
    con_.clearScreen();
    return Step::GivenDesignTask;
}

// The number is saved first because the form may change variantNo, and the journal needs it as
// typed.
Step DialogSteps::verification() {
    const float typed = s_.variantNo;
    // An accepted or overridden form goes on to the decoding of the task as verified.
    const FormVerdict verdict = verifyStudent(s_, entries_, con_, code_, [&, group = false]() mutable {
        // The flag lives in the callback and flips at each call: the first call stands for the
        // name, the second for the group, the third for the name again. This relies on
        // verifyStudent calling it in that order.
        recordTask(typed, group ? TaskPart::Group : TaskPart::Name);
        group = !group;
    });
    recordVerification(typed, verdict);
    return verdict == FormVerdict::Refused ? Step::RepeatQuestion : Step::TaskDecoding;
}

Step DialogSteps::givenDesignDemo() {
    con_.setColor(1, 3);
    con_.clearScreen();
    // The demonstration starts from given mean temperatures, so their difference is set here,
    // ahead of the balance. That balance reports no outcome, unlike the one in givenDesignTask.
    s_.Dtcp = store(double(s_.t1Mean) - double(s_.t2Mean));
    computeHeatBalanceFromMeans(s_);
    if (auto next = afterHeatBalance()) return *next;
    showResultsTable(s_, con_);
    return Step::OptimizationQuestion;
}

Step DialogSteps::givenDesignTask() {
    if (computeHeatBalance(s_, report_) != CalcOutcome::Done) return Step::RepeatQuestion;
    if (auto next = afterHeatBalance()) return *next;
    // From a stageMark of 1000 on, the area question is skipped and the results table follows at
    // once.
    if (s_.stageMark < 1000) return Step::AreaCheck;
    return givenResults();
}

Step DialogSteps::areaCheck() {
    const AreaResult result = checkArea(s_, con_);
    // Recorded before the branches, so that a zero or rejected area reaches the journal too.
    recordArea(result);
    switch (result) {
        case AreaResult::Accepted:
            return givenResults();
        case AreaResult::Zero:
            return Step::ZeroValues;
        case AreaResult::Rejected:
            break;
    }
    return Step::RepeatQuestion;
}

Step DialogSteps::givenResults() {
    showResultsTable(s_, con_);
    con_.enterPause();
    return Step::OptimizationQuestion;
}

Step DialogSteps::optimizationQuestion() {
    // Together with an answer other than "n", this makes afterHeatBalance choose the search the
    // next time it is called.
    s_.givenPass.assign(1, 'n');  // not operator=: g++ 12 warns falsely (-Wrestrict)
    con_.setColor(14, 4);
    con_.locate(23, 20);
    con_.beep();
    s_.optimizeAnswer = con_.inputText(dialogTexts().optimizationQuestion);
    con_.setColor(1, 3);
    con_.clearScreen();
    // Only exactly "n" declines; any other answer, even an empty one, starts the optimization.
    if (s_.optimizeAnswer == "n") {
        con_.setColor(14, 4);
        con_.clearScreen();
        return Step::RepeatQuestion;
    }
    return Step::Optimization;
}

Step DialogSteps::optimization() {
    if (prepareOptimization(s_) == OptimizationReadiness::ZeroValues) return Step::ZeroValues;
    if (demonstration()) {
        computeHeatBalanceFromMeans(s_);
    } else if (computeHeatBalance(s_, report_) != CalcOutcome::Done) {
        return Step::RepeatQuestion;
    }
    // The search names its own successor; ChartQuestion is the fallback for when the given design
    // was computed instead.
    return afterHeatBalance().value_or(Step::ChartQuestion);
}

// The one place where the two calculations part. An optimizeAnswer of "n" or a givenPass of "y"
// leads to the given design; otherwise the search runs. Nothing is returned only when the given
// design is complete and recorded.
std::optional<Step> DialogSteps::afterHeatBalance() {
    if (s_.optimizeAnswer != "n" && s_.givenPass != "y") return search();
    if (!checkTubeSizes(s_, report_)) return Step::TubeSizesWrong;
    // The demonstration has already shown its input data in demoDisplay.
    if (!demonstration()) showInputData(s_, con_);
    switch (captureGivenDesign(s_, report_)) {
        case GivenOutcome::Done:
            recordGivenDesign();
            return std::nullopt;
        case GivenOutcome::TubeSizesWrong:
            return Step::TubeSizesWrong;
        case GivenOutcome::LimitReached:
            break;
    }
    return Step::RepeatQuestion;
}

Step DialogSteps::search() {
    con_.locate(4, 15);
    con_.setColor(14, 4);
    con_.printText(dialogTexts().searchRunning);
    con_.endLine();
    con_.setColor(1, 3);
    drawFlowSchematic(con_, s_.schemeOfTask == "y");
    SearchStats stats;
    const CalcOutcome outcome = optimizeDesign(s_, report_, stats);
    // Recorded before the outcome is tested, so that a failed search is in the journal as well.
    recordSearch(outcome, stats);
    if (outcome != CalcOutcome::Done) return Step::RepeatQuestion;
    con_.locate(4, 1);
    con_.setColor(1, 3);
    // The blanks cover columns 1 to 64 of row 4. The message began at column 15, so up to 50
    // characters of it are wiped.
    con_.printText(std::string(64, ' '));
    con_.endLine();
    // Holds the finished search on the screen until ENTER, before the results table is shown.
    con_.enterPause();
    showResultsTable(s_, con_);
    return Step::ChartQuestion;
}

Step DialogSteps::chartQuestion() {
    con_.setColor(14, 4);
    con_.locate(25, 10);
    con_.beep();
    s_.chartAnswer = con_.inputText(dialogTexts().chartQuestion);
    con_.setColor(1, 3);
    if (s_.chartAnswer == "n") {
        con_.clearScreen();
        return Step::RepeatQuestion;
    }
    // Told here and not in tellPlace, because only the answer decides whether a chart is shown;
    // until then the place is still Results.
    con_.reached(dialogPlace(s_, Place::Chart));
    showTemperatureChart(s_, con_);
    return Step::RepeatQuestion;
}

}  // namespace kelm
