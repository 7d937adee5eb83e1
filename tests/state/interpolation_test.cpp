/*
 * Checks that interpolateProperties fills the fluid properties of a DesignState by straight-line
 * interpolation over the reference tables, for water (suffix 2) and the hot liquid (suffix 1). A
 * test sets the mean and wall temperatures, and for the hot liquid its block base, then calls the
 * function once and compares the fields it wrote. Outside a block the nearest pair of rows is
 * extended in a straight line, not held at its end value. Apart from water's row 5, a temperature
 * taken from a row must give the tabulated values exactly.
 */
#include "state/interpolation.h"

#include <gtest/gtest.h>

#include <cmath>

#include "state/tables.h"

namespace kelm {
namespace {

// The stored float is used because a round number can miss the row: row 1 lies slightly above 20.
float rowT(int row) {
    return referenceTables().property(row).propT;
}

// Water: both groups at the same temperature.
struct WaterCase {
    const char* what;
    float t;
    double cp, rho, mu;
    double tol;  // relative
};

TEST(Interpolation, WaterInsideAndOutsideTheTable) {
    // At 55 C, cp is 4174 + 0.75 * (4176 - 4174) = 4175.5. At 10 C the line through rows 1 and 2
    // runs on downwards: 4183 + 0.5 * (4183 - 4174) = 4187.5.
    const WaterCase cases[] = {
        {"55 C, three quarters from row 2 to row 3", 55, 4175.5, 985.45, 0.000515375, 1e-5},
        {"10 C, below the table", 10, 4187.5, 1001.2, 0.00117935, 1e-5},
        {"0 C, the wall right after the reset", 0, 4192, 1004.2, 0.0013547, 1e-5},
        {"110 C, above the table", 110, 4232.5, 951.7, 0.0002462, 1e-5},
        {"row 1 temperature", rowT(1), 4183, 998.2, 0.001004, 0},
        {"row 3 temperature: the later pair, its own values", rowT(3), 4176, 983.2, 0.0004694, 0},
        {"row 5 temperature", rowT(5), 4220, 958.4, 0.0002825, 1e-6},
    };
    for (const auto& c : cases) {
        DesignState s;
        s.t2Mean = c.t;
        s.tw2 = c.t;
        interpolateProperties(s);
        if (c.tol == 0) {
            EXPECT_EQ(s.cp2, float(c.cp)) << c.what;
            EXPECT_EQ(s.rho2, float(c.rho)) << c.what;
            EXPECT_EQ(s.mu2, float(c.mu)) << c.what;
        } else {
            EXPECT_NEAR(s.cp2, c.cp, c.cp * c.tol) << c.what;
            EXPECT_NEAR(s.rho2, c.rho, c.rho * c.tol) << c.what;
            EXPECT_NEAR(s.mu2, c.mu, c.mu * c.tol) << c.what;
        }
        // Mean and wall temperatures are equal here, so the two lookups must agree to the last
        // bit.
        EXPECT_EQ(s.cp2w, s.cp2) << c.what;
        EXPECT_EQ(s.mu2w, s.mu2) << c.what;
    }
}

struct HotCase {
    const char* what;
    // Selects the liquid's five rows, fluidBase + 6 to fluidBase + 10: base 25 means rows 31 to
    // 35.
    float fluidBase;
    float t;
    double cp, rho;
    double tol;  // relative; 0 = exactly the row's values
};

TEST(Interpolation, HotLiquidIntervalsAndExtrapolation) {
    const HotCase cases[] = {
        {"transformer oil 78.4 C, demonstration mean", 25, 78.4f, 2016.32, 844.868, 1e-5},
        {"transformer oil 90 C", 25, 90, 2085, 837.85, 1e-5},
        {"transformer oil 130 C, above its block", 25, 130, 2320, 813.5, 1e-5},
        {"transformer oil at its last row", 25, rowT(35), 2261, 819.6, 0},
        {"transformer oil at its first row", 25, rowT(31), 1905, 856, 0},
        {"transformer oil at interior row 32", 25, rowT(32), 2026, 843.9, 0},
        {"transformer oil at interior row 34", 25, rowT(34), 2202, 825.7, 0},
        {"ethanol 70 C, below its first row", 0, 70, 2885.1508, 765.92007, 1e-5},
        {"benzene at its first row", 5, rowT(11), 1880, 823, 0},
    };
    for (const auto& c : cases) {
        DesignState s;
        s.fluidBase = c.fluidBase;
        s.t1Mean = c.t;
        s.tw1 = c.t;
        s.cp1 = s.rho1 = s.cp1w = -1;  // stale values of an earlier call must not survive
        interpolateProperties(s);
        if (c.tol == 0) {
            EXPECT_EQ(s.cp1, float(c.cp)) << c.what;
            EXPECT_EQ(s.rho1, float(c.rho)) << c.what;
        } else {
            EXPECT_NEAR(s.cp1, c.cp, c.cp * c.tol) << c.what;
            EXPECT_NEAR(s.rho1, c.rho, c.rho * c.tol) << c.what;
        }
        EXPECT_EQ(s.cp1w, s.cp1) << c.what;
    }
}

// Four different rows in two blocks, so a mixed-up temperature or block gives a wrong number in
// some field.
TEST(Interpolation, EachGroupUsesItsOwnTemperatureAndBlock) {
    DesignState s;
    s.fluidBase = 20;  // MS-20 oil, rows 26 … 30
    s.t1Mean = rowT(26);
    s.tw1 = rowT(30);
    s.t2Mean = rowT(2);
    s.tw2 = rowT(4);
    interpolateProperties(s);
    EXPECT_EQ(s.cp1, 2165.0f);
    EXPECT_EQ(s.mu1, 0.07985f);
    EXPECT_EQ(s.beta1, 0.000651f);
    EXPECT_EQ(s.lambda1, 0.129f);
    EXPECT_EQ(s.cp1w, 2420.0f);
    EXPECT_EQ(s.mu1w, 0.00618f);
    EXPECT_EQ(s.lambda1w, 0.121f);
    EXPECT_EQ(s.cp2, 4174.0f);
    EXPECT_EQ(s.beta2, 0.000387f);
    EXPECT_EQ(s.lambda2, 0.635f);
    EXPECT_EQ(s.cp2w, 4195.0f);
    EXPECT_EQ(s.lambda2w, 0.674f);
    EXPECT_EQ(s.mu2w, 0.0003551f);
}

}  // namespace
}  // namespace kelm
