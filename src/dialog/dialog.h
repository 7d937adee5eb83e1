// The dialog driver: start-up, then the steps of the state machine until Closing has run.
#pragma once

#include "console/console.h"
#include "state/design_state.h"
#include "verify/override_code.h"

namespace kelm {

// Runs the whole program on the console: title screen, demonstration data, tables, then the dialog.
void runDialog(DesignState& s, Console& con, const OverrideCode& code);

}  // namespace kelm
