// The dialog driver: start-up, then the steps of the state machine until Closing has run.
#pragma once

#include "console/console.h"
#include "state/design_state.h"
#include "verify/code_checker.h"

namespace kelm {

// Runs the whole program on the console: title screen, demonstration data, tables, then the dialog.
// `code` checks the instructor code typed at the hidden entry.
void runDialog(DesignState& s, Console& con, CodeChecker& code);

}  // namespace kelm
