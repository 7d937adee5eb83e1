// Heat balance, mean temperature difference and the derived numbers of the fluids.
#include <cmath>

#include "base/fault.h"
#include "calc/calc.h"
#include "state/interpolation.h"

namespace kelm {

// Returns its results in the state: Dtcp as the logarithmic mean of the two end differences, then
// t1Mean as the hot temperature at which the fluids differ by exactly Dtcp, taking the water
// temperature as linear in the hot one. Counter-current example: 100 to 60 against 20 to 40 gives
// end differences 60 and 40, Dtcp about 49.33, t1Mean about 78.65 and t2Mean about 29.33.
void computeMeanTemperatureDifference(DesignState& s) {
    const double t1In = s.t1In, t1Out = s.t1Out, t2In = s.t2In, t2Out = s.t2Out;
    if (s.coCurrent != "n") {
        const double dA = t1In - t2In;
        const double dB = t1Out - t2Out;
        s.Dtcp = store(std::fabs(checked::div(dA - dB, checked::log(checked::div(dA, dB)))));
        s.t1Mean = store(
            checked::div(double(s.Dtcp) - t1In + t2In, 1 - checked::div(t2Out - t2In, t1Out - t1In)) + t1In);
    } else if (t2Out - t2In != t1In - t1Out) {
        const double dA = t1In - t2Out;
        const double dB = t1Out - t2In;
        s.Dtcp = store(std::fabs(checked::div(dA - dB, checked::log(checked::div(dA, dB)))));
        s.t1Mean = store(
            checked::div(double(s.Dtcp) - t1In + t2Out, checked::div(t2Out - t2In, t1Out - t1In) + 1) + t1In);
    } else {
        // Equal temperature changes: both end differences are the same.
        s.Dtcp = store(std::fabs(t1In - t2Out));
        // The general formula cannot serve here: the logarithm of the ratio would be 0, and so
        // would the divisor of the mean, since the ratio of the changes is -1.
        s.t1Mean = store((t1Out + t1In) / 2);
    }
    s.t2Mean = store(double(s.t1Mean) - s.Dtcp);
}

void computeDerivedNumbers(DesignState& s) {
    using checked::div;
    s.kinVisc1 = store(div(s.mu1, s.rho1));
    s.kinVisc2 = store(div(s.mu2, s.rho2));
    s.pr1 = store(div(double(s.cp1) * s.mu1, s.lambda1));
    s.pr2 = store(div(double(s.cp2) * s.mu2, s.lambda2));
    s.pr1w = store(div(double(s.cp1w) * s.mu1w, s.lambda1w));
    s.pr2w = store(div(double(s.cp2w) * s.mu2w, s.lambda2w));
}

// Works in two rounds: arithmetic means give a first set of properties for the heat flow and g2,
// then the logarithmic means and first wall temperatures give the set that the derived numbers
// use.
CalcOutcome computeHeatBalance(DesignState& s, CalcReport& report) {
    s.t1Mean = store((double(s.t1Out) + s.t1In) / 2);
    s.t2Mean = store((double(s.t2Out) + s.t2In) / 2);
    interpolateProperties(s);
    const double q = double(s.cp1) * s.g1 * (double(s.t1In) - s.t1Out);
    s.heatFlow = store(std::fabs(q));
    s.heatFlowSigned = store(q);
    s.powerLimit = store(double(s.maxPowerRatio) * s.heatFlowGiven);
    s.g2 = store(checked::div(s.heatFlow, std::fabs((double(s.t2In) - s.t2Out) * s.cp2)));
    // Saved before the second interpolation so that the heat capacities behind heatFlow and g2
    // stay available to computeHeatBalanceFromMeans.
    s.cp1Mean = s.cp1;
    s.cp2Mean = s.cp2;
    computeMeanTemperatureDifference(s);
    s.tw1 = store((double(s.t2Mean) + s.t1Mean) / 2);
    s.tw2 = s.tw1;
    s.tw1Start = s.tw1;
    s.tw2Start = s.tw2;
    // The correlations divide by the differences between the mean and the first wall temperatures.
    if (s.t1Mean == s.tw1Start || s.t2Mean == s.tw2Start) {
        report.wallCheckFailed();
        return CalcOutcome::WallCheckFailed;
    }
    interpolateProperties(s);
    computeDerivedNumbers(s);
    return CalcOutcome::Done;
}

// Repeats the balance from the kept cp1Mean and cp2Mean without touching temperatures or
// properties, so these must already be filled in.
void computeHeatBalanceFromMeans(DesignState& s) {
    const double q = double(s.cp1Mean) * s.g1 * (double(s.t1In) - s.t1Out);
    s.heatFlow = store(std::fabs(q));
    s.heatFlowSigned = store(q);
    s.powerLimit = store(double(s.maxPowerRatio) * s.heatFlowGiven);
    s.g2 = store(checked::div(s.heatFlow, std::fabs((double(s.t2In) - s.t2Out) * s.cp2Mean)));
    computeDerivedNumbers(s);
}

}  // namespace kelm
