// The optimization search: a coarse decade search, grid sweeps over (DVN, DE) with window refinement,
// the full restart (gridSize doubled) and the grid restart (gridSize + 1, best design kept).
#include "calc/search.h"

#include <cmath>

#include "base/fault.h"
#include "calc/calc.h"
#include "calc/evaluation.h"

namespace kelm {

namespace {

void storeBestDesign(DesignState& s) {
    s.dvnOpt = s.DVN;
    s.deOpt = s.DE;
    s.shellDiamOpt = s.shellDiam;
    s.lengthOpt = s.tubeLength;
    s.powerRatioOpt = s.powerRatio;
    s.tubesOpt = s.tubeCount;
    s.w1Opt = s.w1;
    s.w2Opt = s.w2;
    s.re1Opt = s.re1;
    s.re2Opt = s.re2;
    s.alpha1Opt = s.alpha1;
    s.alpha2Opt = s.alpha2;
    s.Fopt = s.area;
    s.xi1Opt = s.xi1;
    s.xi2Opt = s.xi2;
    s.power1Opt = s.power1;
    s.power2Opt = s.power2;
    s.powerOpt = store(double(s.power2) + s.power1);
    s.tw1Opt = s.tw1;
    s.tw2Opt = s.tw2;
    s.heatFlowOpt = s.heatFlow;
    s.DtcpOpt = s.Dtcp;
    // Reads DtcpOpt and Fopt, so it must follow their assignments: heat flow divided by mean
    // temperature difference and by area.
    s.kOpt = store(checked::div(checked::div(double(s.heatFlow), s.DtcpOpt), s.Fopt));
    s.prWall1Opt = s.prWall1;
    s.prWall2Opt = s.prWall2;
    // Relative gain in area: Fzad 50 and Fopt 40 give 0.2; a best design larger than the given one
    // gives a negative value.
    s.DF = store(checked::div(double(s.Fzad) - s.Fopt, s.Fzad));
}

// One evaluation within the bounds; false when a bound is reached (and reported).
bool evaluate(DesignState& s, CalcReport& report, SearchStats& stats, const SearchLimits& limits,
              EvaluationCache& cache) {
    // Tested before counting, so exactly maxEvaluations evaluations can run and the next request
    // ends the search.
    if (stats.evaluations >= limits.maxEvaluations) {
        report.limitReached(LimitKind::Search);
        return false;
    }
    ++stats.evaluations;
    const Evaluation e = evaluateConfiguration(s, report, cache);
    // Recorded before the outcome is tested, so an evaluation that hits its bound counts too.
    if (e.passes > stats.maxWallPasses) stats.maxWallPasses = e.passes;
    if (e.outcome == EvalOutcome::LimitReached) {
        report.limitReached(LimitKind::WallIteration);
        return false;
    }
    return true;
}

}  // namespace

CalcOutcome optimizeDesign(DesignState& s, CalcReport& report) {
    SearchStats stats;
    return optimizeDesign(s, report, stats);
}

SearchLimits defaultSearchLimits() {
    return SearchLimits{kMaxSearchEvaluations, kMaxDecade};
}

CalcOutcome optimizeDesign(DesignState& s, CalcReport& report, SearchStats& stats) {
    return optimizeDesign(s, report, stats, defaultSearchLimits());
}

CalcOutcome optimizeDesign(DesignState& s, CalcReport& report, SearchStats& stats,
                           const SearchLimits& limits) {
    // The evaluation count starts at zero here only; all restarts draw on the same bound.
    stats = SearchStats{};
    EvaluationCache cache;  // the correlations' powers, over the whole search
    float stepDVN = 0, stepDE = 0, dvnOrigin = 0, deOrigin = 0;

    for (;;) {  // full restart
        // A huge area lets the first candidate that fits and keeps the power limit become the
        // best. Only a full restart comes back here; a grid restart keeps Fopt, so its candidates
        // must equal or beat the earlier best.
        s.Fopt = store(1e10);
        bool restartFully = false;
        while (!restartFully) {  // grid restart
            dvnOrigin = 0;
            deOrigin = 0;

            // Coarse decade search: the first power of ten that fits and keeps the power ratio.
            int decadeIndex = 0;
            // Tries 0.01, 0.1, 1 and so on for both sizes; the bound is tested before each step
            // up.
            do {
                if (decadeIndex >= limits.maxDecade) {
                    report.limitReached(LimitKind::Search);
                    return CalcOutcome::LimitReached;
                }
                ++decadeIndex;
                s.DVN = store(std::pow(10.0, decadeIndex - 3));
                s.DE = s.DVN;
                if (!evaluate(s, report, stats, limits, cache)) return CalcOutcome::LimitReached;
            } while (!coarseAccepts(s));
            if (decadeIndex > stats.maxDecade) stats.maxDecade = decadeIndex;

            // The accepted decade becomes the window's upper edge: 0.01 with gridSize 10 gives
            // steps of 0.001.
            stepDE = store(checked::div(s.DE, s.gridSize));
            stepDVN = store(checked::div(s.DVN, s.gridSize));

            for (;;) {  // grid sweeps with refinement
                ++stats.sweeps;
                // Only interior points are visited: gridSize 10 gives indices 1 to 9 and 81
                // evaluations a sweep.
                for (double i = 1; i <= double(s.gridSize) - 1; ++i) {
                    // DVN stays fixed along a row while DE varies, which lets the cache reuse the
                    // tube side's Reynolds powers.
                    s.DVN = store(i * stepDVN + dvnOrigin);
                    for (double j = 1; j <= double(s.gridSize) - 1; ++j) {
                        if (s.Fzad >= s.Fopt) report.searchProgress(s.DF, s.Fzad, s.Fopt);
                        s.DE = store(j * stepDE + deOrigin);
                        if (!evaluate(s, report, stats, limits, cache)) return CalcOutcome::LimitReached;
                        if (candidateAccepted(s)) {
                            storeBestDesign(s);
                        }
                    }
                }
                if (!refinementNeeded(stepDVN, s.DVN, stepDE, s.DE, s.relStep)) break;
                // The new window reaches one old step to each side of the best point, so the
                // origins must be set before the steps shrink. Best 0.004 with step 0.001 and
                // gridSize 10 gives origin 0.003 and step 0.0002, with the old best again at index
                // 5.
                dvnOrigin = store(double(s.dvnOpt) - stepDVN);
                deOrigin = store(double(s.deOpt) - stepDE);
                if (!windowOriginsAllowed(dvnOrigin, deOrigin)) {
                    // An origin turns negative when a kept best is smaller than the current step,
                    // for example 0.0005 against 0.001.
                    s.gridSize = store(2.0 * s.gridSize);
                    ++stats.fullRestarts;
                    restartFully = true;
                    break;
                }
                stepDVN = store(checked::div(2.0 * stepDVN, s.gridSize));
                stepDE = store(checked::div(2.0 * stepDE, s.gridSize));
            }
            // Skips the final test and returns to the outer loop, which discards the best area.
            if (restartFully) break;

            // Final test: the best design must be no larger than the given one and keep the power limit.
            if (!searchFinished(s)) {
                s.gridSize = store(double(s.gridSize) + 1);
                ++stats.gridRestarts;
                continue;
            }
            // DVN, DE and the other working values still belong to the last grid point; the result
            // is in the Opt fields.
            return CalcOutcome::Done;
        }
    }
}

}  // namespace kelm
