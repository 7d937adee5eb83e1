// The given and best designs of a handful of variants and their search statistics, pinned; and every
// built-in variant and the demonstration solved to the end within the bounds.
#include <gtest/gtest.h>

#include "calc/evaluation.h"
#include "calc_fixture.h"
#include "commands/answer_key.h"
#include "commands/calc_runs.h"

namespace kelm {
namespace {

using testing::Screen;

// One pinned run: the values up to calcNo and the last one, gridSize, are compared with the
// DesignState after the run, the three counts between them with the search part of the RunResult.
struct Golden {
    float variant;
    float Fzad, kGiven, powerGiven;
    float Fopt, dvnOpt, deOpt, shellDiamOpt, powerOpt;
    // Grows by a half with each sideCorrelations call, so by one per wall pass over both sides.
    // The first row has 175 of these against 86 evaluations.
    float calcNo;
    long evaluations, gridRestarts, fullRestarts;
    // Stays at 3 in the rows without restarts; the two rows with restarts end at 8 and 9.
    float gridSize;
};

// Nine significant digits identify a float uniquely, and the test compares with EXPECT_EQ. Even a
// reordered float operation that changes the last bit of a result therefore fails here.
const Golden kGolden[] = {
    {849, 424.452057f, 285.496277f, 2027.45044f, 339.678131f, 0.0124104284f, 0.0276106093f, 0.316505313f,
     2026.97705f, 175, 86, 0, 0, 3},
    {213, 3.75769711f, 1158.01624f, 96.200676f, 2.51363444f, 0.0131039619f, 0.0131039619f, 0.0615546033f,
     96.1388168f, 196, 86, 0, 0, 3},
    {101, 2.47283983f, 2235.91528f, 152.902893f, 1.41775417f, 0.012946574f, 0.012946574f, 0.0478197671f,
     152.84256f, 197, 86, 0, 0, 3},
    // The two variants with restarts: best area close to the given one.
    {238, 15.1129026f, 189.205566f, 230.205887f, 14.9944191f, 0.0138671882f, 0.0176757816f, 0.070512332f,
     230.195755f, 790, 393, 1, 1, 8},
    {239, 22.4829998f, 199.863464f, 245.703842f, 22.1322079f, 0.0136984214f, 0.0192181729f, 0.0722930729f,
     245.677063f, 1562, 779, 2, 1, 9},
    {437, 71.0514374f, 196.873779f, 2689.13696f, 58.1037216f, 0.0112082353f, 0.0184213966f, 0.0987790972f,
     2689.04785f, 174, 86, 0, 0, 3},
    {645, 84.166153f, 320.5242f, 328.579773f, 70.1906662f, 0.0125268716f, 0.0317312628f, 0.223853186f,
     328.432983f, 176, 86, 0, 0, 3},
    {848, 166.650528f, 404.260406f, 761.207031f, 136.906189f, 0.012474657f, 0.0272894688f, 0.316083014f,
     760.354614f, 176, 86, 0, 0, 3},
};

TEST(Golden, GivenAndBestDesigns) {
    for (const Golden& g : kGolden) {
        Screen sc;
        DesignState s;
        // 849 is the demonstration and has its own entry point; the other numbers go through the
        // student task.
        const RunResult r =
            g.variant == 849 ? runDemonstration(s, sc.report) : runStudentTask(s, sc.report, g.variant);
        // A failed ASSERT leaves the whole test, so the rows after a failing variant are not run.
        ASSERT_EQ(r.status, RunStatus::Ok) << g.variant;
        EXPECT_EQ(s.Fzad, g.Fzad) << g.variant;
        EXPECT_EQ(s.kGiven, g.kGiven) << g.variant;
        EXPECT_EQ(s.powerGiven, g.powerGiven) << g.variant;
        EXPECT_EQ(s.Fopt, g.Fopt) << g.variant;
        EXPECT_EQ(s.dvnOpt, g.dvnOpt) << g.variant;
        EXPECT_EQ(s.deOpt, g.deOpt) << g.variant;
        EXPECT_EQ(s.shellDiamOpt, g.shellDiamOpt) << g.variant;
        EXPECT_EQ(s.powerOpt, g.powerOpt) << g.variant;
        EXPECT_EQ(s.calcNo, g.calcNo) << g.variant;
        EXPECT_EQ(r.search.evaluations, g.evaluations) << g.variant;
        EXPECT_EQ(r.search.gridRestarts, g.gridRestarts) << g.variant;
        EXPECT_EQ(r.search.fullRestarts, g.fullRestarts) << g.variant;
        EXPECT_EQ(s.gridSize, g.gridSize) << g.variant;
        EXPECT_EQ(s.calcCount, float(g.evaluations)) << g.variant;
    }
}

TEST(Golden, EveryVariantSolvesWithinTheBounds) {
    for (float v : allVariants()) {
        Screen sc;
        DesignState s;
        const RunResult r = v == 849 ? runDemonstration(s, sc.report) : runStudentTask(s, sc.report, v);
        ASSERT_EQ(r.status, RunStatus::Ok) << v;
        // Capturing the given design sets Fopt to Fzad, so equality is allowed: it is the result
        // when no smaller area is found.
        EXPECT_LE(s.Fopt, s.Fzad) << v;
        EXPECT_LE(s.powerOpt, s.powerLimit) << v;
        // The search varies the diameters but must keep the number of tubes.
        EXPECT_EQ(s.tubesOpt, s.tubesGiven) << v;
        // Far inside the bounds.
        EXPECT_LE(r.search.evaluations * 100, kMaxSearchEvaluations) << v;
        // The factors demand spare room below each limit: 100 times for evaluations and wall
        // passes, 5 times for decades. Variant 239 with its 779 evaluations thus needs
        // kMaxSearchEvaluations to be at least 77900.
        EXPECT_LE(r.search.maxWallPasses * 100, kMaxWallPasses) << v;
        EXPECT_LE(r.search.maxDecade * 5, kMaxDecade) << v;
    }
}

TEST(Roads, RejectedNumbers) {
    // 1213 is the number variantNo holds once 213 is solved, yet it is refused as an entry.
    for (float v : {100.0f, 149.0f, 200.0f, 950.0f, 999.0f, 1000.0f, 1213.0f}) {
        Screen sc;
        DesignState s;
        EXPECT_EQ(runStudentTask(s, sc.report, v).status, RunStatus::VariantRejected) << v;
    }
}

TEST(Roads, StudentReferencesAreThoseOfTheVerification) {
    Screen sc;
    DesignState s, refs;
    ASSERT_EQ(runStudentTask(s, sc.report, 213, &refs).status, RunStatus::Ok);
    // refs still has 213 while s ends at 1213, so it must be filled before the number changes.
    EXPECT_EQ(refs.variantNo, 213.0f);
    EXPECT_EQ(refs.stageMark, 213.0f);
    EXPECT_NEAR(refs.Dtcp, 59.44, 0.01);
    EXPECT_NEAR(refs.t1Mean, 121.68, 0.01);
    // The subtraction is done in double and narrowed once, as an exact comparison needs; here it
    // gives about 121.68 - 59.44 = 62.24.
    EXPECT_EQ(refs.t2Mean, static_cast<float>(double(refs.t1Mean) - refs.Dtcp));
    EXPECT_EQ(refs.coCurrent, "n");
    // After the search: verified number, counter-current, the task's scheme kept.
    EXPECT_EQ(s.variantNo, 1213.0f);
    EXPECT_EQ(s.variantShown, 213.0f);
    EXPECT_EQ(s.givenPass, "n");
    EXPECT_EQ(s.schemeOfTask, "n");
}

TEST(Roads, CoCurrentTaskIsOptimizedCounterCurrent) {
    Screen sc;
    DesignState s;
    ASSERT_EQ(runStudentTask(s, sc.report, 101, nullptr).status, RunStatus::Ok);
    // The search overwrites coCurrent, so only schemeOfTask still tells that the task was
    // co-current.
    EXPECT_EQ(s.coCurrent, "n");
    EXPECT_EQ(s.schemeOfTask, "y");
    // Row 1 counter-current has equal temperature changes: Dtcp = |160 - 80|.
    EXPECT_EQ(s.DtcpOpt, 80.0f);
    // The given design keeps its own co-current mean difference; kGiven is derived from it and
    // would not match the 80 of the search.
    EXPECT_NE(s.DtcpGiven, s.DtcpOpt);
}

}  // namespace
}  // namespace kelm
