// The text screens: title and instructions, input-data screens, results table, flow schematics.
#pragma once

#include "console/console.h"
#include "state/design_state.h"

namespace kelm {

// Sets up the 80×25 colour text screen with the title block and the instructions. Leaves the cursor
// at row 24, column 1 and the colour 15 on 9.
void showTitleScreen(Console& con);

// The empty 16-line input-data frame from the cursor (column 1), in the current colour.
void drawInputFrame(Console& con);
// Title, frame and values of the current task, then the ENTER pause.
void showInputData(const DesignState& s, Console& con);
// The demonstration's display: empty frame, readiness question into yesNoAnswer, then (unless "n")
// the values one at a time with a pause each, then the ENTER pause.
void showInputDataAnimated(DesignState& s, Console& con);

// The whole-screen table of the given design and, unless optimizeAnswer is "n", the best design.
void showResultsTable(const DesignState& s, Console& con);

// The exchanger picture on rows 6–20 while the search runs.
void drawFlowSchematic(Console& con, bool coCurrentScheme);

}  // namespace kelm
