// The dialog's state machine: one object that owns the student's entries for the run and runs one
// step at a time, each step naming its successor. runDialog drives it from the start-up to the end;
// tests drive single steps.
#pragma once

#include <optional>
#include <string>

#include "console/console.h"
#include "calc/calc.h"
#include "dialog/console_report.h"
#include "dialog/step.h"
#include "journal/road_log.h"
#include "state/design_state.h"
#include "verify/code_checker.h"
#include "verify/verify.h"

namespace kelm {

// The print label of a variant number (Console::setPrintLabel): the shortest decimal that reads back
// as the number, "849" or "213.1" as typed; empty for a number below 1 or of more than four digits.
std::string variantLabel(float variant);

// Passes the calculation's report on to the screen and keeps the last bound or failure it told.
class NotingReport final : public CalcReport {
  public:
    explicit NotingReport(CalcReport& inner) : inner_(inner) {}
    void wallCheckFailed() override {
        wallCheckFailed_ = true;
        inner_.wallCheckFailed();
    }
    std::string tubeSizesWrong() override { return inner_.tubeSizesWrong(); }
    void limitReached(LimitKind kind) override {
        limit_ = kind;
        inner_.limitReached(kind);
    }
    void evaluationCounter(float calcCount) override { inner_.evaluationCounter(calcCount); }
    void searchProgress(float df, float fzad, float fopt) override { inner_.searchProgress(df, fzad, fopt); }

    // What the last failure was, in words; empty when none was told since the last clear().
    std::string failure() const;
    void clear() { wallCheckFailed_ = false, limit_.reset(); }

  private:
    CalcReport& inner_;
    bool wallCheckFailed_ = false;
    std::optional<LimitKind> limit_;
};

class DialogSteps {
  public:
    // The events of every road go to `log`.
    DialogSteps(DesignState& s, Console& con, CodeChecker& code,
                journal::RoadLog& log = journal::nullRoadLog())
        : s_(s), con_(con), code_(code), log_(log) {}

    // Title screen, demonstration data and tables; the dialog then begins at DemoQuestion.
    Step startUp();
    // Runs one step and names the one that follows (Step::End after Closing).
    Step run(Step step);

    StudentEntries& entries() { return entries_; }

  private:
    // The frame that opens and closes every cycle (dialog.cpp).
    Step demoQuestion();
    Step newCycle();
    Step readinessQuestion();
    Step variantEntry();
    Step variantRejected();
    Step repeatQuestion();
    Step closing();
    Step zeroValues();
    Step tubeSizesWrong();

    // The steps that work on a task (task_steps.cpp).
    Step demoDisplay();
    Step taskDecoding();
    Step verification();
    Step givenDesignDemo();
    Step givenDesignTask();
    Step areaCheck();
    Step optimizationQuestion();
    Step optimization();
    Step chartQuestion();

    // After every heat balance: the search, or the given design. Names the step to go to, or nothing
    // when the given design has been computed and the caller goes on.
    std::optional<Step> afterHeatBalance();
    Step search();
    // The results table of the given design with its ENTER pause, then the optimization question.
    Step givenResults();

    bool demonstration() const { return s_.demoAnswer == "y"; }

    // The journal's side of the steps (road_events.cpp).
    Step runStep(Step step);
    void startRoad(bool demo);
    // Tells the console where the dialog stands as it enters `step`.
    void tellPlace(Step step);
    void endRoad(Step from);
    // The task as far as it is known (the variant, the name and the group typed), when it changed.
    enum class TaskPart { Variant, Name, Group, All };  // what has just been typed
    void recordTask(float variant, TaskPart typed);
    void recordVerification(float typedVariant, FormVerdict verdict);
    void recordGivenDesign();
    void recordArea(AreaResult result);
    void recordSearch(CalcOutcome outcome, const SearchStats& stats);

    DesignState& s_;
    Console& con_;
    ConsoleReport consoleReport_{con_};  // the calculation's messages and progress on con_
    NotingReport report_{consoleReport_};
    CodeChecker& code_;
    StudentEntries entries_;
    journal::RoadLog& log_;
    bool roadOpen_ = false;
    std::optional<journal::TaskChosen> toldTask_;  // the road's task as last recorded
};

}  // namespace kelm
