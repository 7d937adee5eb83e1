// The correlations of one side: regimes and their limits, wall Prandtl number, shell factor and the
// call counting.
#include <gtest/gtest.h>

#include <cmath>

#include "base/cp866.h"
#include "base/fault.h"
#include "calc/evaluation.h"

namespace kelm {
namespace {

// A side with Pr 5 at the mean temperature 40 °C and 3 at the first wall temperature 60 °C; the wall
// at 50 °C then has Pr 4, and the Grashof number is 392400.
CorrelationInput side(float re, float laminarFactor) {
    CorrelationInput in;
    in.re = re;
    in.pr = 5;
    in.laminarFactor = laminarFactor;
    in.lambda = 0.6f;
    in.diameter = 0.02f;
    in.beta = 0.0005f;
    in.tWall = 50;
    in.prWallStart = 3;
    in.kinVisc = 1e-6f;
    in.tMean = 40;
    in.tWallStart = 60;
    return in;
}

struct CorrelationCase {
    float re;
    float laminarFactor;
    CorrelationResult expected;  // nusselt, xi, alpha, prWall, grashof
};

const float kAbove10000 = std::nextafter(10000.0f, 20000.0f);

const CorrelationCase kCases[] = {
    {1000, 1, {11.226613f, 0.100244053f, 336.798401f, 4, 392400}},
    {1000, 1.5f, {11.226613f, 0.150366083f, 336.798401f, 4, 392400}},
    {2300, 1, {14.7781115f, 0.041501604f, 443.343384f, 4, 392400}},
    {2300, 1.5f, {14.7781115f, 0.062252406f, 443.343384f, 4, 392400}},
    {2301, 1, {14.7832413f, 0.0414845832f, 443.497253f, 4, 392400}},
    {10000, 1, {68.679718f, 0.0284074061f, 2060.3916f, 4, 392400}},
    {10000, 1.5f, {68.679718f, 0.0285626967f, 2060.3916f, 4, 392400}},
    {kAbove10000, 1, {70.307869f, 0.0291207302f, 2109.23608f, 4, 0}},
    {kAbove10000, 1.5f, {70.307869f, 0.0291207302f, 2109.23608f, 4, 0}},
    {100000, 1, {443.61264f, 0.0166476127f, 13308.3799f, 4, 0}},
};

TEST(SideCorrelations, RegimesAndTheirLimits) {
    for (const auto& c : kCases) {
        DesignState s;
        s.givenPass = "y";
        const CorrelationResult r = sideCorrelations(s, side(c.re, c.laminarFactor));
        const auto near = [](float got, float want) {
            return std::fabs(got - want) <= 4e-7 * std::fabs(want);
        };
        EXPECT_PRED2(near, r.nusselt, c.expected.nusselt) << "re " << c.re << " factor " << c.laminarFactor;
        EXPECT_PRED2(near, r.xi, c.expected.xi) << "re " << c.re << " factor " << c.laminarFactor;
        EXPECT_PRED2(near, r.alpha, c.expected.alpha) << "re " << c.re << " factor " << c.laminarFactor;
        EXPECT_EQ(r.prWall, c.expected.prWall) << "re " << c.re;
        EXPECT_EQ(r.grashof, c.expected.grashof) << "re " << c.re;
        EXPECT_EQ(r.tWall, 50.0f);
    }
}

TEST(SideCorrelations, ShellFactorAndRegimeJumps) {
    DesignState s;
    s.givenPass = "y";
    auto run = [&](float re, float factor) { return sideCorrelations(s, side(re, factor)); };
    // Laminar: the shell side's friction starts from 96/Re, 1.5 times the tube side's.
    EXPECT_NEAR(run(1000, 1.5f).xi / run(1000, 1).xi, 1.5, 1e-6);
    EXPECT_EQ(run(1000, 1.5f).nusselt, run(1000, 1).nusselt);
    // Turbulent: both sides give the same.
    EXPECT_EQ(run(20000, 1.5f).xi, run(20000, 1).xi);
    // 2301 is transition with a blend weight below 0.001: almost the laminar value.
    EXPECT_NEAR(run(2301, 1).nusselt, run(2300, 1).nusselt, 0.01);
    // Just above 10000 the turbulent values take over with a jump of a few per cent.
    const float below = run(10000, 1).nusselt, above = run(kAbove10000, 1).nusselt;
    EXPECT_GT(above - below, 0.02 * above);
}

TEST(SideCorrelations, WallPrandtlNumber) {
    DesignState s;
    s.givenPass = "y";
    CorrelationInput in = side(1000, 1);
    in.tWall = in.tWallStart;
    EXPECT_EQ(sideCorrelations(s, in).prWall, in.prWallStart);
    in.tWall = 70;  // extrapolated beyond the first wall temperature
    EXPECT_EQ(sideCorrelations(s, in).prWall, 2.0f);
    // At the mean temperature: Pr of the fluid, no free convection, so no laminar Nusselt number.
    in.tWall = in.tMean;
    const CorrelationResult r = sideCorrelations(s, in);
    EXPECT_EQ(r.prWall, in.pr);
    EXPECT_EQ(r.grashof, 0.0f);
    EXPECT_EQ(r.nusselt, 0.0f);
    EXPECT_EQ(r.alpha, 0.0f);
    EXPECT_EQ(r.xi, 0.064f);
}

TEST(SideCorrelations, DecimalLogarithmIsLnOver2Point3) {
    DesignState s;
    s.givenPass = "y";
    CorrelationInput in = side(100000, 1);
    in.pr = 1;
    in.prWallStart = 1;
    const CorrelationResult r = sideCorrelations(s, in);
    EXPECT_NEAR(r.nusselt, 210, 1e-4);
    EXPECT_NEAR(r.xi, 0.0179197639, 1e-9);  // with log10 it would be 0.017969
}

// One cache kept over calls whose Re or Pr change (in every regime, back and forth) gives the results of
// a fresh computation, bit for bit.
TEST(SideCorrelations, KeptCacheGivesTheFreshResults) {
    const struct {
        float re, pr;
    } calls[] = {{1000, 5}, {1000, 5}, {5000, 5}, {20000, 5}, {20000, 3},      {1000, 3},
                 {5000, 3}, {5000, 5}, {2300, 5}, {10000, 5}, {2300.0002f, 5}, {1000, 5}};
    DesignState kept, fresh;
    SideCache cache;
    for (const auto& c : calls) {
        CorrelationInput in = side(c.re, 1.5f);
        in.pr = c.pr;
        const CorrelationResult a = sideCorrelations(kept, in, cache);
        const CorrelationResult b = sideCorrelations(fresh, in);
        EXPECT_EQ(a.nusselt, b.nusselt) << c.re << " " << c.pr;
        EXPECT_EQ(a.xi, b.xi) << c.re << " " << c.pr;
        EXPECT_EQ(a.alpha, b.alpha) << c.re << " " << c.pr;
        EXPECT_EQ(a.grashof, b.grashof) << c.re << " " << c.pr;
    }
}

// The heat transfer first and the friction later give sideCorrelations' results bit for bit, and on
// values where a friction operation may fault, they compute it in place: the same fault at the same
// place, or none, whichever comes first in the correlations' order.
TEST(SideHeatTransfer, SameResultsAndFaultsAsTheWholeCorrelations) {
    const auto with = [](float re, void (*change)(CorrelationInput&)) {
        CorrelationInput in = side(re, 1.5f);
        change(in);
        return in;
    };
    const auto keep = [](CorrelationInput&) {};
    const struct {
        const char* what;
        CorrelationInput in;
        bool frictionLater;
    } cases[] = {
        {"laminar", side(1000, 1), true},
        {"laminar, shell factor", side(1000, 1.5f), true},
        {"transition", side(5000, 1), true},
        {"turbulent", side(20000, 1), true},
        {"turbulent at the boundary", side(std::nextafter(10000.0f, 20000.0f), 1), true},
        {"negative expansion: Pr·Gr/Re negative in the laminar friction",
         with(1000, [](CorrelationInput& in) { in.beta = -0.0005f; }), false},
        {"negative expansion above Re 10000: no laminar friction",
         with(20000, [](CorrelationInput& in) { in.beta = -0.0005f; }), true},
        {"Re 0: the laminar friction divides by 0", with(0, keep), false},
        {"Re 1e-38: the laminar friction overflows", with(1e-38f, keep), false},
        {"Pr 0: the friction's ratio divides by 0",
         with(1000,
              [](CorrelationInput& in) {
                  in.pr = 0;
                  in.prWallStart = 0;
              }),
         false},
        {"negative wall Prandtl number", with(1000, [](CorrelationInput& in) { in.tWall = 1000; }), false},
        {"first wall temperature equal to the mean one",
         with(1000, [](CorrelationInput& in) { in.tWallStart = in.tMean; }), false},
        {"kinematic viscosity 0: Grashof divides by 0",
         with(1000, [](CorrelationInput& in) { in.kinVisc = 0; }), true},
        {"diameter 0", with(1000, [](CorrelationInput& in) { in.diameter = 0; }), false},
    };
    for (const auto& c : cases) {
        DesignState whole, split;
        whole.corrCount = split.corrCount = 6;
        CorrelationResult a, b;
        int faultA = 0, faultB = 0;
        long placeA = 0, placeB = 0;
        try {
            a = sideCorrelations(whole, c.in);
        } catch (const NumericFault& f) {
            faultA = f.code(), placeA = f.place();
        }
        bool later = false, heatTransferDone = false;
        try {
            SideCache cache;
            b = sideHeatTransfer(split, c.in, cache, later);
            heatTransferDone = true;
            if (later) b.xi = sideFriction(c.in, b.prWall, b.grashof, cache);
        } catch (const NumericFault& f) {
            faultB = f.code(), placeB = f.place();
        }
        EXPECT_EQ(faultB, faultA) << c.what;
        EXPECT_EQ(placeB, placeA) << c.what;
        // A friction that faults is never left for later, where other faults could come first.
        if (heatTransferDone) {
            EXPECT_EQ(later, c.frictionLater) << c.what;
        }
        if (faultA == 0) {
            EXPECT_EQ(b.nusselt, a.nusselt) << c.what;
            EXPECT_EQ(b.xi, a.xi) << c.what;
            EXPECT_EQ(b.alpha, a.alpha) << c.what;
            EXPECT_EQ(b.prWall, a.prWall) << c.what;
            EXPECT_EQ(b.grashof, a.grashof) << c.what;
        }
        EXPECT_EQ(split.corrCount, whole.corrCount) << c.what;
        EXPECT_EQ(split.calcNo, whole.calcNo) << c.what;
    }
}

TEST(SideCorrelations, CountsCalls) {
    for (const char* givenPass : {"n", "y", " "}) {
        DesignState s;
        s.givenPass = givenPass;
        s.calcCount = 37;
        s.corrCount = 4;
        sideCorrelations(s, side(1000, 1));
        EXPECT_EQ(s.corrCount, 5.0f);
        EXPECT_EQ(s.calcNo, 2.5f);
        sideCorrelations(s, side(1000, 1.5f));
        EXPECT_EQ(s.calcNo, 3.0f);
        EXPECT_EQ(s.calcCount, 37.0f);
    }
}

}  // namespace
}  // namespace kelm
