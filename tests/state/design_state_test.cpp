/*
 * Pins down the two ways a DesignState is refilled between tasks: loading the demonstration's data
 * and resetting after a finished cycle. The first test loads into a new state and compares each
 * listed field with its exact 32-bit value, then some that must stay at zero. The second loads the
 * same data, overwrites further fields with values a cycle may leave, resets, and checks which
 * fields are cleared and which survive. The loading has to come first there, since it supplies
 * many of the nonzero values whose clearing is tested.
 */
#include "state/design_state.h"

#include <gtest/gtest.h>

#include "base/cp866.h"

namespace kelm {
namespace {

TEST(DemonstrationData, HoldsTheDemonstrationTaskAndNothingElse) {
    DesignState s;
    loadDemonstrationData(s);
    // The pairs copy the fields, so they must be built after the loading. Comparing for equality
    // works because both sides are the same decimal rounded to 32 bits.
    const std::pair<float, float> values[] = {
        {s.shellDiam, 0.3f},
        {s.DVN, 0.014f},
        {s.DST, 0.001f},
        {s.tubeCount, 151},
        {s.cp1, 2016},
        {s.lambda1, 0.1057f},
        {s.mu1, 0.003238f},
        {s.beta1, 0.000719f},
        {s.rho1, 845},
        {s.tw1Start, 70},
        {s.tw2Start, 70},
        {s.cp1w, 1965},
        {s.lambda1w, 0.106f},
        {s.mu1w, 0.00402f},
        {s.t1Mean, 78.4f},
        {s.t2Mean, 55},
        {s.cp2, 4175},
        {s.lambda2, 0.653f},
        {s.mu2, 0.000515f},
        {s.beta2, 0.00048f},
        {s.rho2, 985.5f},
        {s.cp2w, 4185},
        {s.lambda2w, 0.666f},
        {s.mu2w, 0.000412f},
        {s.wallTolerance, 0.01f},
        {s.g1, 17},
        {s.t1In, 130},
        {s.t1Out, 50},
        {s.t2In, 45},
        {s.t2Out, 65},
        {s.wallConductivity, 18},
        {s.cp1Mean, 2085},
        {s.cp2Mean, 4175},
        {s.variantNo, 849},
        {s.shellDiamShown, 0.3f},
        {s.dvnShown, 0.014f},
    };
    for (size_t i = 0; i < std::size(values); ++i)
        EXPECT_EQ(values[i].first, values[i].second) << "value " << i;
    EXPECT_EQ(s.fluidBase, 0);
    EXPECT_EQ(s.tw1, 0);
    EXPECT_EQ(s.Fzad, 0);
    EXPECT_EQ(s.coCurrent, "n");
    EXPECT_EQ(s.schemeOfTask, "n");
    EXPECT_EQ(s.givenPass, "n");
    EXPECT_EQ(s.optimizeAnswer, "n");
    EXPECT_EQ(s.hotFluidName, cp866(" ТР.МАСЛО"));
    // Text is held in CP866 with one byte for each character, so the leading blank and eight
    // characters make 9 bytes. In UTF-8 the same name would take 16.
    EXPECT_EQ(s.hotFluidName.size(), 9u);
    EXPECT_EQ(s.schemeName, cp866("ПРОТИВОТОК"));
    EXPECT_EQ(s.studentName, cp866("Студент С.С."));
    EXPECT_EQ(s.groupName, "0000");
    EXPECT_EQ(s.demoAnswer, "");
}

TEST(Reset, ClearsTheTaskAndKeepsWhatTheNextDecodingWritesAgain) {
    DesignState s;
    loadDemonstrationData(s);
    // Values a finished cycle may leave behind.
    s.variantNo = 1213;
    // The demonstration leaves many of these fields untouched. Without nonzero values here, a
    // field that was zero all along would pass for a cleared one.
    s.variantCode = 13;
    s.variantLetter = "B";
    s.variantRow = 5;
    s.variantShown = 213;
    s.fluidBase = 5;
    s.demoAnswer = "n";
    s.repeatAnswer = "y";
    s.heatFlow = 5e5f;
    s.g2 = 3;
    s.Dtcp = 40;
    s.tw1 = 60;
    s.DE = 0.02f;
    s.area = 7;
    s.calcCount = 12;
    s.corrCount = 40;
    s.calcNo = 20;
    s.Fzad = 8;
    s.powerRatioGiven = 0.02f;
    s.heatFlowGiven = 5e5f;
    s.deGiven = 0.03f;
    s.kGiven = 900;
    s.Fopt = 6;
    s.powerRatioOpt = 0.01f;
    s.kOpt = 950;
    s.DF = 0.25f;
    s.tw1Opt = 70;
    s.maxPowerRatio = 0.02f;
    s.gridSize = 6;
    s.relStep = 0.001f;
    s.stageMark = 1213;
    s.overrideEntry = "xyz";

    resetDesignState(s);

    // Cleared.
    const float cleared[] = {s.g1,
                             s.shellDiam,
                             s.DVN,
                             s.DST,
                             s.tubeCount,
                             s.wallConductivity,
                             s.t1In,
                             s.t1Out,
                             s.t2In,
                             s.t2Out,
                             s.t1Mean,
                             s.cp1Mean,
                             s.cp2,
                             s.mu1,
                             s.tw1,
                             s.tw1Start,
                             s.cp1w,
                             s.wallTolerance,
                             s.Dtcp,
                             s.corrCount,
                             s.calcNo,
                             s.Fzad,
                             s.kGiven,
                             s.Fopt,
                             s.powerRatioOpt,
                             s.tw1Opt,
                             s.maxPowerRatio};
    for (size_t i = 0; i < std::size(cleared); ++i) EXPECT_EQ(cleared[i], 0) << "cleared " << i;
    // Not every cleared field goes to zero: this ratio returns to 1, the stage mark to 2000 and
    // the override entry to "y".
    EXPECT_EQ(s.powerRatioGiven, 1);
    EXPECT_EQ(s.stageMark, 2000);
    EXPECT_EQ(s.overrideEntry, "y");
    // The answers and names become a single blank, not an empty string, and the hot fluid's name
    // six blanks. Code that tests for "no answer yet" must not rely on empty().
    EXPECT_EQ(s.givenPass, " ");
    EXPECT_EQ(s.optimizeAnswer, " ");
    EXPECT_EQ(s.studentName, " ");
    EXPECT_EQ(s.groupName, " ");
    EXPECT_EQ(s.hotFluidName, "      ");

    // Kept.
    EXPECT_EQ(s.variantNo, 1213);
    EXPECT_EQ(s.variantCode, 13);
    EXPECT_EQ(s.variantLetter, "B");
    EXPECT_EQ(s.variantRow, 5);
    EXPECT_EQ(s.variantShown, 213);
    EXPECT_EQ(s.fluidBase, 5);
    EXPECT_EQ(s.demoAnswer, "n");
    EXPECT_EQ(s.repeatAnswer, "y");
    // This "n" and the scheme's name come from the demonstration data and outlive the reset,
    // unlike givenPass and optimizeAnswer, which were "n" as well.
    EXPECT_EQ(s.coCurrent, "n");
    EXPECT_EQ(s.schemeName, cp866("ПРОТИВОТОК"));
    EXPECT_EQ(s.shellDiamShown, 0.3f);
    EXPECT_EQ(s.dvnShown, 0.014f);
    // Results are kept only in part: heatFlowGiven and deGiven stay while kGiven is cleared, and
    // kOpt stays while Fopt is cleared. A reset state is therefore not the same as a new one, and
    // a kept value may still belong to the previous task.
    EXPECT_EQ(s.heatFlow, 5e5f);
    EXPECT_EQ(s.g2, 3);
    EXPECT_EQ(s.DE, 0.02f);
    EXPECT_EQ(s.area, 7);
    EXPECT_EQ(s.calcCount, 12);
    EXPECT_EQ(s.heatFlowGiven, 5e5f);
    EXPECT_EQ(s.deGiven, 0.03f);
    EXPECT_EQ(s.kOpt, 950);
    EXPECT_EQ(s.DF, 0.25f);
    EXPECT_EQ(s.gridSize, 6);
    EXPECT_EQ(s.relStep, 0.001f);
}

}  // namespace
}  // namespace kelm
