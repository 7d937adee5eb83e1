// Heat balance, mean temperature difference and the derived numbers.
#include <gtest/gtest.h>

#include <cmath>

#include "base/cp866.h"
#include "calc_fixture.h"
#include "state/interpolation.h"
#include "task/task_settings.h"

namespace kelm {
namespace {

using testing::demonstrationThermalState;
using testing::Screen;

struct MeanCase {
    const char* coCurrent;
    float t1In, t1Out, t2In, t2Out;
    double Dtcp, t1Mean;  // expected, within 5e-4 unless exact
    bool exact;
};
const MeanCase kMeanCases[] = {
    {"y", 160, 100, 20, 80, 61.6674, 120.8339, false},  // |(140 - 20) / ln 7|
    {" ", 160, 100, 20, 80, 61.6674, 120.8339, false},  // anything but "n" is co-current
    {"", 160, 100, 20, 80, 61.6674, 120.8339, false},
    {"n", 130, 50, 45, 65, 23.3923, 74.5230, false},    // |(65 - 5) / ln 13|
    {"n", 150, 90, 20, 100, 59.4403, 121.6792, false},  // variant 213's references
    {"n", 160, 100, 20, 80, 80, 130, true},             // equal changes: no logarithm
    {"N", 160, 100, 20, 80, 61.6674, 120.8339, false},
};

TEST(MeanTemperatureDifference, Schemes) {
    for (const auto& c : kMeanCases) {
        DesignState s;
        s.coCurrent = c.coCurrent;
        s.t1In = c.t1In, s.t1Out = c.t1Out, s.t2In = c.t2In, s.t2Out = c.t2Out;
        computeMeanTemperatureDifference(s);
        if (c.exact) {
            EXPECT_EQ(s.Dtcp, float(c.Dtcp)) << c.coCurrent;
            EXPECT_EQ(s.t1Mean, float(c.t1Mean)) << c.coCurrent;
        } else {
            EXPECT_NEAR(s.Dtcp, c.Dtcp, 5e-4) << c.coCurrent << " " << c.t1In;
            EXPECT_NEAR(s.t1Mean, c.t1Mean, 5e-4) << c.coCurrent << " " << c.t1In;
        }
        // From the stored, rounded values.
        EXPECT_EQ(s.t2Mean, static_cast<float>(double(s.t1Mean) - s.Dtcp)) << c.coCurrent;
    }
}

TEST(MeanTemperatureDifference, LocalDifferenceAtTheMeanEqualsDtcp) {
    // Co-current: the water temperature at the place where the hot liquid has t1Mean.
    DesignState s;
    s.coCurrent = "y";
    s.t1In = 160, s.t1Out = 100, s.t2In = 20, s.t2Out = 80;
    computeMeanTemperatureDifference(s);
    const double t2AtMean = 20 + (160 - double(s.t1Mean)) * (80 - 20) / (160 - 100);
    EXPECT_NEAR(double(s.t1Mean) - t2AtMean, s.Dtcp, 1e-4);
}

TEST(HeatBalanceFromMeans, Demonstration) {
    DesignState s = demonstrationThermalState();
    EXPECT_EQ(s.heatFlow, 2085.0f * 17 * 80);
    EXPECT_EQ(s.heatFlowSigned, s.heatFlow);
    EXPECT_EQ(s.g2, static_cast<float>(2085.0 * 17 * 80 / (20.0 * 4175)));
    EXPECT_NEAR(s.g2, 33.96, 0.01);
    EXPECT_EQ(s.t1Mean, 78.4f);
    EXPECT_EQ(s.t2Mean, 55.0f);
    EXPECT_EQ(s.tw1, 0.0f);
    EXPECT_EQ(s.cp1, 2016.0f);
    // Derived numbers from the properties as they stand.
    EXPECT_EQ(s.kinVisc1, static_cast<float>(double(0.003238f) / 845));
    EXPECT_EQ(s.pr1, static_cast<float>(2016.0 * 0.003238f / 0.1057f));
    EXPECT_EQ(s.pr2w, static_cast<float>(4185.0 * 0.000412f / 0.666f));
    // The power limit from the ratio and the given heat flow as they stand.
    s.maxPowerRatio = 0.5f, s.heatFlowGiven = 1000;
    computeHeatBalanceFromMeans(s);
    EXPECT_EQ(s.powerLimit, 500.0f);
}

TEST(HeatBalance, WallCheckFails) {
    // Counter-current with t1In = t2Out and equal changes: Dtcp 0, so the first wall temperature is
    // the mean temperature itself.
    Screen sc;
    DesignState s;
    s.coCurrent = "n";
    s.t1In = 100, s.t1Out = 60, s.t2In = 60, s.t2Out = 100;
    s.g1 = 1;
    s.cp1 = 2000, s.cp2 = 4000;  // stand in for the interpolation
    EXPECT_EQ(computeHeatBalance(s, sc.report), CalcOutcome::WallCheckFailed);
    EXPECT_EQ(s.Dtcp, 0.0f);
    EXPECT_EQ(s.tw1Start, 80.0f);
    EXPECT_EQ(s.pr1, 0.0f) << "the derived numbers are not computed";
    const TextGrid& g = sc.con.textScreen();
    EXPECT_EQ(g.rowText(10).substr(14, 48), cp866("ИЗМЕНИТЕ ТЕМПЕРАТУРУ СТЕНКИ В ПЕРВОМ ПРИБЛИЖЕНИИ"));
    EXPECT_EQ(g.at(10, 15).attr, Attr::make(14, 4));
    EXPECT_EQ(sc.display.bells, 1);
    EXPECT_EQ(sc.con.cursorRow(), 1);
    EXPECT_EQ(sc.con.cursorCol(), 1);
}

}  // namespace
}  // namespace kelm

namespace kelm {
namespace {

TEST(HeatBalance, VerifiedTask) {
    // Variant 213: benzene 150 → 90 °C, water 20 → 100 °C, counter-current, 2.1 kg/s.
    testing::Screen sc;
    DesignState s;
    s.variantNo = 1213;
    ASSERT_TRUE(decodeVariant(s));
    s.tw1 = 33, s.tw2 = 44;  // whatever an earlier evaluation left
    ASSERT_EQ(computeHeatBalance(s, sc.report), CalcOutcome::Done);

    // The mean specific heats are those at the arithmetic means 120 and 60 °C.
    DesignState atArithmeticMeans = s;
    atArithmeticMeans.t1Mean = 120, atArithmeticMeans.t2Mean = 60;
    interpolateProperties(atArithmeticMeans);
    EXPECT_EQ(s.cp1Mean, atArithmeticMeans.cp1);
    EXPECT_EQ(s.cp2Mean, atArithmeticMeans.cp2);
    EXPECT_NE(s.cp1Mean, s.cp1) << "cp1 is taken again at the consistent mean";

    EXPECT_EQ(s.heatFlow, static_cast<float>(double(s.cp1Mean) * s.g1 * 60));
    EXPECT_EQ(s.heatFlowSigned, s.heatFlow);
    EXPECT_EQ(s.g2, static_cast<float>(double(s.heatFlow) / (80.0 * s.cp2Mean)));
    EXPECT_NEAR(s.Dtcp, 59.4403, 5e-4);
    EXPECT_NEAR(s.t1Mean, 121.6792, 5e-4);
    const float tw = static_cast<float>((double(s.t2Mean) + s.t1Mean) / 2);
    EXPECT_EQ(s.tw1, tw);
    EXPECT_EQ(s.tw2, tw);
    EXPECT_EQ(s.tw1Start, tw);
    EXPECT_EQ(s.tw2Start, tw);

    // Properties and Prandtl numbers at the consistent means and the first wall temperatures.
    DesignState check = s;
    interpolateProperties(check);
    EXPECT_EQ(s.cp1, check.cp1);
    EXPECT_EQ(s.mu1w, check.mu1w);
    EXPECT_EQ(s.pr1w, static_cast<float>(double(s.cp1w) * s.mu1w / s.lambda1w));
    EXPECT_EQ(s.kinVisc2, static_cast<float>(double(s.mu2) / s.rho2));
    // No given design yet: the power limit is 0.
    EXPECT_EQ(s.powerLimit, 0.0f);
    EXPECT_EQ(sc.display.bells, 0);
}

}  // namespace
}  // namespace kelm
