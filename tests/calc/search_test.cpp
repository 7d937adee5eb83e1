// The optimization search: its acceptance, refinement and final tests on constructed states, and
// whole searches on the demonstration's thermal state.
#include "calc/search.h"

#include <gtest/gtest.h>

#include "base/cp866.h"
#include "calc/evaluation.h"
#include "calc_fixture.h"
#include "console/console.h"
#include "task/task_settings.h"

namespace kelm {
namespace {

using testing::demonstrationThermalState;
using testing::Screen;

TEST(SearchDecisions, Acceptance) {
    struct Case {
        const char* feasible;
        float area, Fopt, powerTotal, powerLimit;
        bool accepted;
    } cases[] = {
        {"y", 2, 3, 1, 2, true},           {"y", 3, 3, 1, 2, true},  // an equal area replaces the best
        {"y", 3, 3, 2, 2, true},                                     // the power limit itself is allowed
        {"y", 3.0000002f, 3, 1, 2, false}, {"y", 2, 3, 2.0000002f, 2, false},
        {"n", 2, 3, 1, 2, false},          {"Y", 2, 3, 1, 2, false},
    };
    for (const auto& c : cases) {
        DesignState s;
        s.feasible = c.feasible, s.area = c.area, s.Fopt = c.Fopt, s.powerTotal = c.powerTotal;
        s.powerLimit = c.powerLimit;
        EXPECT_EQ(candidateAccepted(s), c.accepted) << c.feasible << " " << c.area << " " << c.powerTotal;
    }
    struct Coarse {
        const char* feasible;
        float powerRatio, maxPowerRatio;
        bool accepted;
    } coarse[] = {{"y", 0.5f, 0.5f, true},
                  {"y", 0.4f, 0.5f, true},
                  {"y", 0.50000006f, 0.5f, false},
                  {"n", 0.1f, 0.5f, false}};
    for (const auto& c : coarse) {
        DesignState s;
        s.feasible = c.feasible, s.powerRatio = c.powerRatio, s.maxPowerRatio = c.maxPowerRatio;
        EXPECT_EQ(coarseAccepts(s), c.accepted) << c.feasible << " " << c.powerRatio;
    }
}

TEST(SearchDecisions, RefinementAndWindow) {
    const float rel = 0.001f;
    struct Case {
        float stepDVN, dvn, stepDE, de;
        bool refine;
    } cases[] = {
        {0.001f, 1, 0.0005f, 1, false},     // DVN step exactly relStep, DE step below: done
        {0.0005f, 1, 0.001f, 1, true},      // DE step exactly relStep: not strictly below, refine
        {0.0010001f, 1, 0.0005f, 1, true},  // DVN step above
        {0.0005f, 1, 0.0009999f, 1, false},
        {0.1f / 3, 0.2f / 3, 0.1f / 3, 0.1f / 3, true},  // the first sweep of the worked example
    };
    for (const auto& c : cases)
        EXPECT_EQ(refinementNeeded(c.stepDVN, c.dvn, c.stepDE, c.de, rel), c.refine)
            << c.stepDVN << " " << c.stepDE;
    EXPECT_TRUE(windowOriginsAllowed(0, 0));
    EXPECT_TRUE(windowOriginsAllowed(0.01f, 0));
    EXPECT_FALSE(windowOriginsAllowed(-1e-9f, 0.01f));
    EXPECT_FALSE(windowOriginsAllowed(0.01f, -1e-9f));
}

TEST(SearchDecisions, FinalTest) {
    struct Case {
        float Fopt, Fzad, powerOpt, powerLimit;
        bool finished;
    } cases[] = {
        {2, 2, 1, 1, true},            // equal to the given area: done
        {2.0000002f, 2, 1, 1, false},  // larger: grid restart
        {1, 2, 1.0000001f, 1, false},  // above the power limit
        {1, 2, 0.5f, 1, true},
    };
    for (const auto& c : cases) {
        DesignState s;
        s.Fopt = c.Fopt, s.Fzad = c.Fzad, s.powerOpt = c.powerOpt, s.powerLimit = c.powerLimit;
        EXPECT_EQ(searchFinished(s), c.finished) << c.Fopt << " " << c.powerOpt;
    }
}

// The demonstration's given design and the settings of its optimization pass.
DesignState readyToSearch(CalcReport& report) {
    DesignState s = demonstrationThermalState();
    s.demoAnswer = "y";
    EXPECT_TRUE(checkTubeSizes(s, report));
    EXPECT_EQ(captureGivenDesign(s, report), GivenOutcome::Done);
    s.givenPass = "n";
    s.optimizeAnswer = "y";
    EXPECT_EQ(prepareOptimization(s), OptimizationReadiness::Ready);
    computeHeatBalanceFromMeans(s);
    return s;
}

TEST(OptimizeDesign, DemonstrationSearch) {
    Screen sc;
    DesignState s = readyToSearch(sc.report);
    const float fzad = s.Fzad;
    SearchStats stats;
    ASSERT_EQ(optimizeDesign(s, sc.report, stats), CalcOutcome::Done);
    EXPECT_LE(s.Fopt, fzad);
    EXPECT_LE(s.powerOpt, s.powerLimit);
    EXPECT_EQ(s.powerLimit, static_cast<float>(double(s.powerRatioGiven) * s.heatFlowGiven));
    EXPECT_EQ(s.DF, static_cast<float>((double(fzad) - s.Fopt) / fzad));
    EXPECT_GE(s.DF, 0.0f);
    EXPECT_EQ(s.tubesOpt, 151.0f);
    EXPECT_EQ(s.tubeCount, 151.0f);
    EXPECT_EQ(s.DST, 0.001f);
    EXPECT_EQ(s.kOpt, static_cast<float>(double(s.heatFlow) / s.DtcpOpt / s.Fopt));
    EXPECT_EQ(float(stats.evaluations), s.calcCount);
    EXPECT_GE(stats.sweeps, 2);
    // The last candidate, not the best one, is left in the working fields.
    EXPECT_TRUE(s.DVN != s.dvnOpt || s.DE != s.deOpt);

    // Progress lines and the counter, as the last candidate left them.
    const TextGrid& g = sc.con.textScreen();
    EXPECT_EQ(g.rowText(21).substr(1, 5), "  DF=");
    EXPECT_EQ(g.at(21, 2).attr, Attr::make(12, 4));
    EXPECT_EQ(g.rowText(22).substr(1, 11), pictureFormat("Fzad=###.##", fzad));
    EXPECT_EQ(g.at(22, 2).attr, Attr::make(10, 4));
    EXPECT_EQ(g.at(23, 2).attr, Attr::make(15, 4));
    EXPECT_EQ(g.rowText(3).substr(37, freeForm(s.calcCount).size()), freeForm(s.calcCount));
}

// What the search reports, in order: each evaluation's counter once (the evaluations whose bundle
// fits, numbered from 1), and before a grid point the progress of the best design so far.
TEST(OptimizeDesign, ReportsEachCounterOnceAndTheProgress) {
    struct Recorder final : CalcReport {
        std::vector<float> counters;
        std::vector<float> progressFopt;
        float lastCounterAtProgress = -1;
        bool progressOutOfOrder = false;
        void wallCheckFailed() override {}
        std::string tubeSizesWrong() override { return "n"; }
        void limitReached(LimitKind) override {}
        void evaluationCounter(float calcCount) override { counters.push_back(calcCount); }
        void searchProgress(float df, float fzad, float fopt) override {
            // The progress comes before the next evaluation's counter: never twice for one count.
            const float last = counters.empty() ? 0 : counters.back();
            if (last == lastCounterAtProgress) progressOutOfOrder = true;
            lastCounterAtProgress = last;
            EXPECT_EQ(df, static_cast<float>((double(fzad) - fopt) / fzad));
            progressFopt.push_back(fopt);
        }
    };
    Screen sc;
    DesignState s = readyToSearch(sc.report);
    Recorder rec;
    SearchStats stats;
    ASSERT_EQ(optimizeDesign(s, rec, stats), CalcOutcome::Done);
    ASSERT_FALSE(rec.counters.empty());
    EXPECT_LE(long(rec.counters.size()), stats.evaluations);
    for (size_t i = 1; i < rec.counters.size(); ++i) EXPECT_LT(rec.counters[i - 1], rec.counters[i]) << i;
    EXPECT_EQ(rec.counters.back(), s.calcCount);
    EXPECT_FALSE(rec.progressOutOfOrder);
    ASSERT_FALSE(rec.progressFopt.empty());
    for (size_t i = 1; i < rec.progressFopt.size(); ++i)
        EXPECT_LE(rec.progressFopt[i], rec.progressFopt[i - 1]);
    EXPECT_GE(rec.progressFopt.back(), s.Fopt);
}

TEST(OptimizeDesign, NothingAcceptedRestartsFullyUntilTheBound) {
    Screen sc;
    DesignState s = readyToSearch(sc.report);
    s.powerLimit = -1;  // no candidate can be accepted
    SearchStats stats;
    EXPECT_EQ(optimizeDesign(s, sc.report, stats, SearchLimits{500, kMaxDecade}), CalcOutcome::LimitReached);
    EXPECT_EQ(stats.evaluations, 500);
    EXPECT_GE(stats.fullRestarts, 2);
    EXPECT_EQ(stats.gridRestarts, 0);
    EXPECT_EQ(s.Fopt, 1e10f);
    EXPECT_EQ(s.gridSize, float(3 << stats.fullRestarts));
    const TextGrid& g = sc.con.textScreen();
    EXPECT_EQ(g.rowText(21), std::string(80, ' ')) << "no progress lines before an acceptance";
    EXPECT_EQ(g.at(8, 15).attr, Attr::make(14, 4));
    EXPECT_EQ(g.rowText(8).substr(14, 17), cp866("ОПТИМУМ НЕ НАЙДЕН"));
    EXPECT_EQ(sc.display.bells, 1);
}

TEST(OptimizeDesign, CoarseSearchBound) {
    Screen sc;
    DesignState s = readyToSearch(sc.report);
    s.maxPowerRatio = -1;  // no decade value keeps the ratio
    SearchStats stats;
    EXPECT_EQ(optimizeDesign(s, sc.report, stats, SearchLimits{1000, 5}), CalcOutcome::LimitReached);
    EXPECT_EQ(stats.evaluations, 5);
    EXPECT_EQ(s.DVN, 100.0f);
    EXPECT_EQ(s.DE, 100.0f);
}

TEST(OptimizeDesign, LargerBestAreaRestartsTheGrid) {
    Screen sc;
    DesignState s = readyToSearch(sc.report);
    s.Fzad = 1e-3f;  // smaller than anything attainable: the final test fails every time
    SearchStats stats;
    EXPECT_EQ(optimizeDesign(s, sc.report, stats, SearchLimits{3000, kMaxDecade}), CalcOutcome::LimitReached);
    EXPECT_GE(stats.gridRestarts, 1);
    EXPECT_LT(s.Fopt, 1e10f) << "the best design is kept over grid restarts";
    EXPECT_GE(s.gridSize, float(3 + stats.gridRestarts));
}

}  // namespace
}  // namespace kelm
