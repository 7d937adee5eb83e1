// The dialog's state machine: one object that owns the student's entries for the run and runs one
// step at a time, each step naming its successor. runDialog drives it from the start-up to the end;
// tests drive single steps.
#pragma once

#include <optional>
#include <string>

#include "console/console.h"
#include "dialog/console_report.h"
#include "dialog/step.h"
#include "state/design_state.h"
#include "verify/code_checker.h"
#include "verify/verify.h"

namespace kelm {

// The print label of a variant number (Console::setPrintLabel): the shortest decimal that reads back
// as the number, "849" or "213.1" as typed; empty for a number below 1 or of more than four digits.
std::string variantLabel(float variant);

class DialogSteps {
  public:
    DialogSteps(DesignState& s, Console& con, CodeChecker& code) : s_(s), con_(con), code_(code) {}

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

    DesignState& s_;
    Console& con_;
    ConsoleReport report_{con_};  // the calculation's messages and progress on con_
    CodeChecker& code_;
    StudentEntries entries_;
};

}  // namespace kelm
