// Numeric faults of the calculation: invalid operation (5), overflow (6) and division by zero (11)
// are detected where they arise and stop the calculation with their number.
#include <gtest/gtest.h>

#include "base/fault.h"
#include "calc/evaluation.h"
#include "calc_fixture.h"

namespace kelm {
namespace {

using testing::demonstrationThermalState;
using testing::Screen;

// Gives the code of the fault that run raises, or 0 when it returns normally, so 0 in the table
// stands for no fault. The plain function pointer accepts only lambdas without captures, which
// makes each case work on the state passed in.
int faultOf(void (*run)(DesignState&, CalcReport&)) {
    // Answers the new-data question that is asked if the tube sizes are refused.
    Screen sc("n\n");
    DesignState s = demonstrationThermalState();
    try {
        run(s, sc.report);
    } catch (const NumericFault& f) {
        // A non-fatal check, since ASSERT_GT cannot be used in a function that returns a value.
        EXPECT_GT(f.place(), 0);
        return f.code();
    }
    return 0;
}

TEST(CalculationFaults, DetectedWhereTheyArise) {
    const struct {
        const char* what;
        void (*run)(DesignState&, CalcReport&);
        int fault;
    } cases[] = {
        {"co-current end differences of opposite sign: ln of a negative ratio",
         [](DesignState& s, CalcReport&) {
             // The ends differ by 100 - 20 = 80 and 40 - 60 = -20, so their ratio is negative.
             s.coCurrent = "y", s.t1In = 100, s.t2In = 20, s.t1Out = 40, s.t2Out = 60;
             computeMeanTemperatureDifference(s);
         },
         kInvalidOperation},
        {"equal co-current end differences: ln 1 = 0 divides",
         [](DesignState& s, CalcReport&) {
             s.coCurrent = "y", s.t1In = 100, s.t2In = 20, s.t1Out = 100, s.t2Out = 20;
             computeMeanTemperatureDifference(s);
         },
         kDivisionByZero},
        {"water that does not warm: g2 divides by 0",
         [](DesignState& s, CalcReport&) {
             // The fixture has already run this balance once; the repeated call meets a water
             // temperature change of 0.
             s.t2Out = s.t2In;
             computeHeatBalanceFromMeans(s);
         },
         kDivisionByZero},
        {"density 0: kinematic viscosity",
         [](DesignState& s, CalcReport&) {
             s.rho1 = 0;
             computeDerivedNumbers(s);
         },
         kDivisionByZero},
        {"heat flow beyond the 32-bit range",
         [](DesignState& s, CalcReport&) {
             // Still a finite float (the largest is about 3.4e38), so the overflow arises in the
             // calculation and not in the input.
             s.g1 = 3e38f;
             computeHeatBalanceFromMeans(s);
         },
         kOverflow},
        {"Reynolds number 0 in the laminar friction",
         [](DesignState& s, CalcReport&) {
             CorrelationInput in = tubeSideInput(s);
             in.re = 0;
             sideCorrelations(s, in);
         },
         kDivisionByZero},
        {"negative wall Prandtl number from the extrapolation",
         [](DesignState& s, CalcReport&) {
             CorrelationInput in = tubeSideInput(s);
             // Laminar, where the friction raises the ratio of the wall to the fluid Prandtl
             // number to a fractional power; that is invalid for a negative ratio.
             in.re = 1000;
             in.tWall = 1000;
             sideCorrelations(s, in);
         },
         kInvalidOperation},
        {"first wall temperature equal to the mean one",
         [](DesignState& s, CalcReport&) {
             CorrelationInput in = shellSideInput(s);
             in.re = 1000;
             // The wall Prandtl number is interpolated between these two temperatures, so their
             // difference is a divisor.
             in.tWallStart = in.tMean;
             sideCorrelations(s, in);
         },
         kDivisionByZero},
        {"given design without density of the water",
         [](DesignState& s, CalcReport& report) {
             s.rho2 = 0;
             // Must come first: it sets DE, which the evaluation in captureGivenDesign reads.
             checkTubeSizes(s, report);
             captureGivenDesign(s, report);
         },
         kDivisionByZero},
        {"no fault on the demonstration",
         [](DesignState& s, CalcReport& report) {
             // The same calls as in the case before with the density left in place, so that fault
             // comes from rho2 alone.
             checkTubeSizes(s, report);
             captureGivenDesign(s, report);
         },
         0},
    };
    for (const auto& c : cases) EXPECT_EQ(faultOf(c.run), c.fault) << c.what;
}

}  // namespace
}  // namespace kelm
