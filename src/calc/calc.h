// The thermal-hydraulic calculation: heat balance, correlations, configuration evaluation and the
// optimization search. Its messages, its one question and the search's progress go through a
// CalcReport.
#pragma once

#include "calc/report.h"
#include "state/design_state.h"

namespace kelm {

// How a calculation that can fail ended. The failures report themselves (see calc/report.h);
// the dialog then continues at the repeat question.
enum class CalcOutcome {
    Done,
    WallCheckFailed,  // "ИЗМЕНИТЕ ТЕМПЕРАТУРУ СТЕНКИ В ПЕРВОМ ПРИБЛИЖЕНИИ" shown
    LimitReached,  // an iteration bound of the wall temperatures or of the search was reached; told
};

// Heat balance and mean temperature difference.
void computeMeanTemperatureDifference(DesignState& s);
CalcOutcome computeHeatBalance(DesignState& s, CalcReport& report);
void computeHeatBalanceFromMeans(DesignState& s);
void computeDerivedNumbers(DesignState& s);

// Tube sizes of the given design: computes DE. On impossible sizes reports them (the answer of the
// question to enter new data goes into yesNoAnswer) and returns false (the dialog goes to
// TubeSizesWrong).
bool checkTubeSizes(DesignState& s, CalcReport& report);

// Evaluates the given configuration and stores the given design. An infeasible given design is treated
// like impossible tube sizes: reported so, with the question, and the result is
// GivenOutcome::TubeSizesWrong.
enum class GivenOutcome { Done, TubeSizesWrong, LimitReached };
GivenOutcome captureGivenDesign(DesignState& s, CalcReport& report);

// The search for the exchanger of least area under the pumping-power limit, reporting its progress.
// A bound on its work (see calc/evaluation.h) ends it, reported, with LimitReached.
CalcOutcome optimizeDesign(DesignState& s, CalcReport& report);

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
CalcOutcome optimizeDesign(DesignState& s, CalcReport& report, SearchStats& stats);
CalcOutcome optimizeDesign(DesignState& s, CalcReport& report, SearchStats& stats,
                           const SearchLimits& limits);

}  // namespace kelm
