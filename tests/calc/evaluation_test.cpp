// Configuration evaluation: hexagonal rows, the bundle fit, infeasible candidates, the wall-temperature
// iteration, the tube-size check and the capture of the given design.
#include "calc/evaluation.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/cp866.h"
#include "calc_fixture.h"

namespace kelm {
namespace {

using testing::demonstrationThermalState;
using testing::Screen;

TEST(EvaluateConfiguration, HexagonalRowCount) {
    // Thick walls and DE = 0 keep every bundle out of its shell, so only the geometry is computed.
    const struct {
        float tubes;
        float rows;
    } cases[] = {{1, 1}, {7, 2}, {19, 3}, {37, 4}, {61, 5}, {151, 7.5887237f}};
    for (const auto& c : cases) {
        Screen sc;
        DesignState s;
        s.DVN = 0.014f;
        s.DST = 0.1f;
        s.DE = 0;
        s.tubeCount = c.tubes;
        evaluateConfiguration(s, sc.report);
        EXPECT_FLOAT_EQ(s.rowCount, c.rows) << c.tubes;
        if (c.tubes != 151) {
            EXPECT_EQ(s.rowCount, c.rows) << c.tubes;
        }
        EXPECT_EQ(s.feasible, "n") << c.tubes;
    }
}

struct FitCase {
    const char* what;
    float dvn, dst, tubes, de;
    const char* feasible;
};
const FitCase kFitCases[] = {
    // Two tubes side by side exactly as wide as the shell (2.0 m): infeasible.
    {"2 tubes, d2*2 = shell", 0.5f, 0.25f, 2, 0.5f, "n"},
    {"2 tubes, side by side fits", 0.014f, 0.001f, 2, 0.05f, "y"},
    // Two tubes: the bundle span would not fit, but only the side-by-side test counts.
    {"2 tubes, span over shell", 0.014f, 0.02f, 2, 0.028f, "y"},
    // Seven tubes (two rows): bundle span 8.25 m equal to the shell diameter: infeasible.
    {"7 tubes, span = shell", 0.25f, 1.0f, 7, 1.359375f, "n"},
    // Three tubes: three side by side would not fit, but the bundle span does.
    {"3 tubes, span fits", 0.014f, 0.001f, 3, 0.005f, "y"},
    {"151 tubes, demonstration", 0.014f, 0.001f, 151, 0.0221f, "y"},
};

TEST(EvaluateConfiguration, BundleFit) {
    for (const auto& c : kFitCases) {
        Screen sc;
        DesignState s = demonstrationThermalState();
        s.DVN = c.dvn;
        s.DST = c.dst;
        s.tubeCount = c.tubes;
        s.DE = c.de;
        s.tw1 = s.tw1Start;
        s.tw2 = s.tw2Start;
        evaluateConfiguration(s, sc.report);
        EXPECT_EQ(s.feasible, c.feasible) << c.what;
    }
    // The two equality cases hit the shell diameter exactly.
    Screen sc;
    DesignState s;
    s.DVN = 0.25f, s.DST = 1, s.tubeCount = 7, s.DE = 1.359375f;
    evaluateConfiguration(s, sc.report);
    EXPECT_EQ(s.shellDiam, 8.25f);
    EXPECT_EQ(s.bundleSpan, 8.25f);
    s.DVN = 0.5f, s.DST = 0.25f, s.tubeCount = 2, s.DE = 0.5f;
    evaluateConfiguration(s, sc.report);
    EXPECT_EQ(s.shellDiam, 2.0f);
}

TEST(EvaluateConfiguration, InfeasibleLeavesTheResults) {
    Screen sc;
    DesignState s = demonstrationThermalState();
    s.DE = 0.5f;
    s.DVN = 0.5f;
    s.DST = 0.25f;
    s.tubeCount = 2;
    s.calcCount = 4;
    s.kLinearPrev = 9;
    s.w1 = s.re1 = s.alpha1 = s.xi2 = s.tw1 = s.tubeLength = s.area = s.powerTotal = s.powerRatio = 123;
    s.feasible = "y";
    const Evaluation e = evaluateConfiguration(s, sc.report);
    EXPECT_EQ(e.passes, 0);
    EXPECT_EQ(s.feasible, "n");
    EXPECT_EQ(s.calcCount, 5.0f);
    EXPECT_EQ(s.kLinearPrev, 0.0f);
    EXPECT_EQ(s.shellDiam, 2.0f);
    EXPECT_GT(s.rowCount, 1.0f);
    EXPECT_GT(s.bundleSpan, 0.5f);
    for (float v : {s.w1, s.re1, s.alpha1, s.xi2, s.tw1, s.tubeLength, s.area, s.powerTotal, s.powerRatio})
        EXPECT_EQ(v, 123.0f);
    EXPECT_EQ(s.corrCount, 0.0f);
}

// The evaluation counter during the search: the new count at row 3, column 38 in 12 on 14, cursor at
// the start of the next row, once the bundle fits; nothing outside the search or for a bundle that
// does not fit.
TEST(EvaluateConfiguration, ShowsTheCounterDuringTheSearch) {
    const struct {
        const char* givenPass;
        bool fits;
        bool shown;
    } cases[] = {{"n", true, true}, {"y", true, false}, {" ", true, false}, {"n", false, false}};
    for (const auto& c : cases) {
        Screen sc;
        DesignState s = demonstrationThermalState();
        s.givenPass = c.givenPass;
        s.calcCount = 36;
        ASSERT_TRUE(checkTubeSizes(s, sc.report));
        if (!c.fits) s.DST = 0.1f;  // thick walls: the bundle does not fit
        evaluateConfiguration(s, sc.report);
        EXPECT_EQ(s.feasible, c.fits ? "y" : "n");
        const TextGrid& g = sc.con.textScreen();
        if (c.shown) {
            EXPECT_EQ(g.rowText(3).substr(37, 4), " 37 ");
            EXPECT_EQ(Attr::fg(g.at(3, 39).attr), 12);
            EXPECT_EQ(Attr::bg(g.at(3, 39).attr), 14 % 8);
            EXPECT_EQ(sc.con.cursorRow(), 4);
            EXPECT_EQ(sc.con.cursorCol(), 1);
        } else {
            EXPECT_EQ(g.rowText(3), std::string(80, ' ')) << c.givenPass << c.fits;
            EXPECT_EQ(g.at(3, 39).attr, Attr::make(7, 0));
        }
    }
}

TEST(EvaluateConfiguration, WallIteration) {
    // kLinearPrev is 0 at entry, so a tolerance below 1 fails the first test; a wide one passes the
    // second. A tolerance of 1 ends after the first pass (|1 - 0| is not above 1).
    for (const auto& [tolerance, passes] : {std::pair{0.999f, 2}, std::pair{1.0f, 1}}) {
        Screen sc;
        DesignState s = demonstrationThermalState();
        ASSERT_TRUE(checkTubeSizes(s, sc.report));
        s.wallTolerance = tolerance;
        const Evaluation e = evaluateConfiguration(s, sc.report);
        EXPECT_EQ(e.passes, passes) << tolerance;
        EXPECT_EQ(s.calcNo, float(passes)) << tolerance;
    }
    // A negative tolerance never settles: the bound ends the evaluation.
    {
        Screen sc;
        DesignState s = demonstrationThermalState();
        ASSERT_TRUE(checkTubeSizes(s, sc.report));
        s.wallTolerance = -1;
        const Evaluation e = evaluateConfiguration(s, sc.report);
        EXPECT_EQ(e.outcome, EvalOutcome::LimitReached);
        EXPECT_EQ(e.passes, kMaxWallPasses);
    }
    // The demonstration's given design from wall temperatures 0 (not set by the demonstration).
    {
        Screen sc;
        DesignState s = demonstrationThermalState();
        ASSERT_TRUE(checkTubeSizes(s, sc.report));
        const Evaluation e = evaluateConfiguration(s, sc.report);
        EXPECT_EQ(e.outcome, EvalOutcome::Done);
        EXPECT_GE(e.passes, 2);
        EXPECT_EQ(s.calcNo, float(e.passes));
        EXPECT_GT(s.tw1, s.t2Mean);
        EXPECT_LT(s.tw1, s.t1Mean);
        EXPECT_GT(s.tw2, s.t2Mean);
        EXPECT_LT(s.tw2, s.tw1);
        // Consistency of the results of the last pass.
        EXPECT_FLOAT_EQ(s.area, (s.DST + s.DVN) * 3.14f * s.tubeLength * s.tubeCount);
        EXPECT_FLOAT_EQ(s.powerRatio, (s.power1 + s.power2) / s.heatFlow);
        EXPECT_NEAR(1 - s.kLinearPrev / s.kLinear, 0, 0.01);
    }
}

TEST(EvaluateConfiguration, LaminarShellSideUsesTheShellFactor) {
    Screen sc;
    DesignState s = demonstrationThermalState();
    ASSERT_TRUE(checkTubeSizes(s, sc.report));
    s.g2 = 2;  // slow water: laminar between the tubes
    evaluateConfiguration(s, sc.report);
    ASSERT_LE(s.re2, 2300);
    // Laminar friction with the factor 1.5 at the final wall Prandtl number of the last pass.
    const double pr = s.pr2, prWall = s.prWall2, gr = s.grashof2, re = s.re2;
    const double xiLam = (96 / re) * (1 + 0.22 * std::pow(pr * gr / re, 0.15)) * std::pow(prWall / pr, 0.33);
    EXPECT_FLOAT_EQ(s.xi2, static_cast<float>(xiLam));
    const double w2 = s.w2;
    EXPECT_FLOAT_EQ(s.power2, static_cast<float>(s.g2 * 0.5 * s.xi2 * s.tubeLength / s.DE * w2 * w2));
}

TEST(CheckTubeSizes, EquivalentDiameterAndTheMessage) {
    {
        Screen sc("y\n");
        DesignState s;
        s.DVN = 0.5f, s.DST = 0.25f, s.tubeCount = 4, s.shellDiam = 2;  // shell² = d2²·n: DE = 0
        s.Fzad = 77;
        EXPECT_FALSE(checkTubeSizes(s, sc.report));
        EXPECT_EQ(s.DE, 0.0f);
        EXPECT_EQ(s.yesNoAnswer, "y");
        EXPECT_EQ(s.Fzad, 77.0f);
        const TextGrid& g = sc.con.textScreen();
        EXPECT_EQ(g.rowText(20).substr(19, 27), cp866("НЕВЕРНО ЗАДАНЫ РАЗМЕРЫ ТРУБ"));
        EXPECT_EQ(g.at(20, 20).attr, Attr::make(14, 4));
        EXPECT_EQ(g.rowText(22).substr(19, 26), cp866("ВВЕСТИ НОВЫЕ ДАННЫЕ y/n? y"));
        EXPECT_EQ(sc.display.bells, 1);
        EXPECT_EQ(sc.con.cursorRow(), 1);
        EXPECT_EQ(sc.con.cursorCol(), 1);
    }
    {
        Screen sc;
        DesignState s = demonstrationThermalState();
        EXPECT_TRUE(checkTubeSizes(s, sc.report));
        EXPECT_NEAR(s.DE, (0.09 - 0.016 * 0.016 * 151) / (0.016 * 151 + 0.3), 1e-7);
        EXPECT_EQ(sc.display.bells, 0);
        EXPECT_EQ(sc.con.textScreen().rowText(20), std::string(80, ' '));
    }
}

TEST(CheckTubeSizes, ShellDiameterReproduced) {
    const struct {
        float shell, tubes;
    } cases[] = {{0.3f, 151}, {0.08f, 7}, {0.06f, 4}, {0.05f, 4}, {0.2f, 64}, {0.1f, 19}, {0.12f, 19}};
    for (const auto& c : cases) {
        Screen sc;
        DesignState s = demonstrationThermalState();
        s.tubeCount = c.tubes, s.shellDiam = c.shell;
        ASSERT_TRUE(checkTubeSizes(s, sc.report));
        evaluateConfiguration(s, sc.report);
        EXPECT_LE(std::fabs(s.shellDiam - c.shell), 2 * (std::nextafter(c.shell, 1.0f) - c.shell)) << c.shell;
    }
}

TEST(CaptureGivenDesign, CopiesTheEvaluation) {
    Screen sc;
    DesignState s = demonstrationThermalState();
    ASSERT_TRUE(checkTubeSizes(s, sc.report));
    ASSERT_EQ(captureGivenDesign(s, sc.report), GivenOutcome::Done);
    EXPECT_EQ(s.Fzad, s.area);
    EXPECT_EQ(s.Fopt, s.Fzad);
    EXPECT_EQ(s.heatFlowGiven, s.heatFlowSigned);
    EXPECT_EQ(s.lengthGiven, s.tubeLength);
    EXPECT_EQ(s.powerRatioGiven, static_cast<float>(double(s.powerTotal) / s.heatFlowGiven));
    EXPECT_EQ(s.powerGiven, static_cast<float>(double(s.power2) + s.power1));
    EXPECT_EQ(s.kGiven, static_cast<float>(double(s.heatFlow) / s.Fzad / s.DtcpGiven));
    EXPECT_EQ(s.tubesGiven, 151.0f);
    EXPECT_EQ(s.dvnGiven, 0.014f);
    EXPECT_EQ(s.deGiven, s.DE);
    EXPECT_EQ(s.shellDiamGiven, s.shellDiam);
    EXPECT_EQ(s.tw1Given, s.tw1);
    EXPECT_EQ(s.tw2Given, s.tw2);
    EXPECT_EQ(s.prWall2Given, s.prWall2);
    EXPECT_EQ(s.re1Given, s.re1);
    EXPECT_EQ(s.xi2Given, s.xi2);
    EXPECT_EQ(s.alpha1Given, s.alpha1);
    EXPECT_EQ(sc.display.bells, 0);
}

TEST(CaptureGivenDesign, InfeasibleGivenDesignIsRefused) {
    Screen sc("n\n");
    DesignState s = demonstrationThermalState();
    s.DVN = 0.5f, s.DST = 0.25f, s.tubeCount = 2, s.DE = 0.5f;  // the two tubes fill the shell exactly
    s.Fzad = 5;
    EXPECT_EQ(captureGivenDesign(s, sc.report), GivenOutcome::TubeSizesWrong);
    EXPECT_EQ(s.Fzad, 5.0f);
    EXPECT_EQ(s.kGiven, 0.0f);
    EXPECT_EQ(s.yesNoAnswer, "n");
    EXPECT_EQ(sc.con.textScreen().rowText(20).substr(19, 27), cp866("НЕВЕРНО ЗАДАНЫ РАЗМЕРЫ ТРУБ"));
}

TEST(CaptureGivenDesign, WallIterationBound) {
    Screen sc;
    DesignState s = demonstrationThermalState();
    ASSERT_TRUE(checkTubeSizes(s, sc.report));
    s.wallTolerance = -1;
    EXPECT_EQ(captureGivenDesign(s, sc.report), GivenOutcome::LimitReached);
    EXPECT_EQ(s.Fzad, 0.0f);
    EXPECT_EQ(sc.con.textScreen().at(8, 15).attr, Attr::make(14, 4));
    EXPECT_EQ(sc.con.textScreen().rowText(8).substr(14, 30), cp866("ТЕМПЕРАТУРА СТЕНКИ НЕ СХОДИТСЯ"));
    EXPECT_EQ(sc.display.bells, 1);
}

}  // namespace
}  // namespace kelm
