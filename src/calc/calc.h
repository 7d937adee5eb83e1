// The thermal-hydraulic calculation: heat balance, correlations, configuration evaluation and the
// optimization search. The console is used only for the calculation's own messages and for the
// progress display while the search runs.
#pragma once

#include "console/console.h"
#include "state/design_state.h"

namespace kelm {

// How a calculation that can fail ended. The failures show their message on the screen themselves;
// the dialog then continues at the repeat question.
enum class CalcOutcome {
    Done,
    WallCheckFailed,  // "ИЗМЕНИТЕ ТЕМПЕРАТУРУ СТЕНКИ В ПЕРВОМ ПРИБЛИЖЕНИИ" shown
    LimitReached,  // an iteration bound of the wall temperatures or of the search was reached; told
};

// Heat balance and mean temperature difference.
void computeMeanTemperatureDifference(DesignState& s);
CalcOutcome computeHeatBalance(DesignState& s, Console& con);
void computeHeatBalanceFromMeans(DesignState& s);
void computeDerivedNumbers(DesignState& s);

// Tube sizes of the given design: computes DE. On impossible sizes shows "НЕВЕРНО ЗАДАНЫ РАЗМЕРЫ ТРУБ",
// asks "ВВЕСТИ НОВЫЕ ДАННЫЕ y/n" into yesNoAnswer and returns false (the dialog goes to TubeSizesWrong).
bool checkTubeSizes(DesignState& s, Console& con);

// Evaluates the given configuration and stores the given design. An infeasible given design is treated
// like impossible tube sizes: the message and the question are shown and the result is
// GivenOutcome::TubeSizesWrong.
enum class GivenOutcome { Done, TubeSizesWrong, LimitReached };
GivenOutcome captureGivenDesign(DesignState& s, Console& con);

// The search for the exchanger of least area under the pumping-power limit, with its progress display.
// A bound on its work (see calc/evaluation.h) ends it with a message and LimitReached.
CalcOutcome optimizeDesign(DesignState& s, Console& con);

// What one search did.
struct SearchStats {
    long evaluations = 0;   // configuration evaluations
    long sweeps = 0;        // grid sweeps
    long gridRestarts = 0;  // final test failed: gridSize + 1, coarse search again, best design kept
    long fullRestarts = 0;  // negative window origin: gridSize doubled, everything again
    int maxDecade = 0;      // largest decade index k of the coarse searches
    int maxWallPasses = 0;  // most wall-temperature passes of one evaluation
};
// The bounds of one search: evaluations in all, and the decade index of the coarse search.
struct SearchLimits {
    long maxEvaluations;
    int maxDecade;
};
SearchLimits defaultSearchLimits();
CalcOutcome optimizeDesign(DesignState& s, Console& con, SearchStats& stats);
CalcOutcome optimizeDesign(DesignState& s, Console& con, SearchStats& stats, const SearchLimits& limits);

}  // namespace kelm
