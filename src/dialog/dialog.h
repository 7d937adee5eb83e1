// The dialog driver: start-up, then the steps of the state machine until Closing has run.
#pragma once

#include "console/console.h"
#include "journal/road_log.h"
#include "state/design_state.h"
#include "verify/code_checker.h"

namespace kelm {

// Runs the whole program on the console: title screen, demonstration data, tables, then the dialog.
// `code` checks the instructor code typed at the hidden entry; every road through
// it is told to `log`, which must not wait.
void runDialog(DesignState& s, Console& con, CodeChecker& code,
               journal::RoadLog& log = journal::nullRoadLog());

}  // namespace kelm
