// Evaluation of one exchanger configuration, and the two steps around the given design: the tube-size
// check and the capture of the given design.
#include "calc/evaluation.h"

#include <cmath>

#include "base/fault.h"
#include "calc/calc.h"

namespace kelm {

namespace {

// Outer tube diameter.
double outerDiameter(const DesignState& s) {
    return double(s.DVN) + 2.0 * s.DST;
}

}  // namespace

// The cache lives for this call only, so powers of Re and Pr are reused between its passes but not
// between configurations.
Evaluation evaluateConfiguration(DesignState& s, CalcReport& report) {
    EvaluationCache cache;
    return evaluateConfiguration(s, report, cache);
}

// Works from DE, the tube sizes and the tube count to the shell, the velocities, the wall
// temperatures and tube length, then pumping power and area. The wall iteration starts from the
// tw1 and tw2 already in the state. A bundle that does not fit returns early with feasible "n",
// and the velocities and all later results keep their earlier values.
Evaluation evaluateConfiguration(DesignState& s, CalcReport& report, EvaluationCache& cache) {
    Evaluation result;
    s.calcCount = store(double(s.calcCount) + 1);
    // Inverts n = 3m(m - 1) + 1, the tube count of a hexagonal bundle with m tubes from centre to
    // edge: 19 tubes give sqrt(6.25) + 0.5 = 3. Other counts give a fractional result.
    s.rowCount = store(checked::sqrt((double(s.tubeCount) - 1) / 3 + 0.25) + 0.5);
    s.bundleSpan = store(4 * double(s.DST) * s.rowCount + s.DVN);
    // With no previous coefficient the first convergence test sees a change of 1, so a tolerance
    // below 1 forces at least two passes.
    s.kLinearPrev = 0;
    if (s.feasible != "y") s.feasible = "y";

    const double d2 = outerDiameter(s);
    const double de = s.DE;
    const double n = s.tubeCount;
    // The positive root of the DE formula in checkTubeSizes, solved for the shell diameter; the
    // two must stay inverse to each other.
    s.shellDiam = store(de / 2 + checked::sqrt((de / 2) * (de / 2) + n * d2 * (d2 + de)));

    // One or two tubes are measured side by side by their outer diameters, as the hexagonal span
    // does not describe them.
    const bool fits = n > 2 ? s.bundleSpan < s.shellDiam : d2 * n < s.shellDiam;
    if (!fits) {
        s.feasible = "n";
        return result;
    }

    const double dvn = s.DVN;
    const double shell = s.shellDiam;
    s.w1 =
        store(checked::div(checked::div(checked::div(4 * double(s.g1) / 3.141592654, dvn * dvn), s.rho1), n));
    s.w2 = store(checked::div(checked::div(4 * double(s.g2) / 3.14, shell * shell - d2 * d2 * n), s.rho2));
    s.re1 = store(checked::div(dvn * s.w1, s.kinVisc1));
    s.re2 = store(checked::div(de * s.w2, s.kinVisc2));

    // Conduction through the cylindrical wall, ln(d2 / dvn) / (2 × conductivity); it is constant
    // over the passes.
    const double wallTerm = 0.5 / double(s.wallConductivity) * checked::log(d2 / dvn);
    // The quotients that do not change between the passes, computed once. Where the checked one would
    // fault, the pass divides again at its place and faults there.
    const double q = s.heatFlowSigned;
    const double qTube = q / 3.14 / dvn;
    const double qShell = q / 3.14 / d2;
    const double heatFlow = s.heatFlow, dtcp = s.Dtcp;
    const double heatPerDt = heatFlow / dtcp;
    const bool heatPerDtFaults =
        dtcp == 0 || std::isnan(heatFlow) || std::isnan(dtcp) || std::isinf(heatPerDt);
    if (s.givenPass == "n") report.evaluationCounter(s.calcCount);
    // The friction coefficients only matter after the last pass: where they cannot fault they are
    // computed once, from the last pass's values.
    bool tubeFrictionLater = false, shellFrictionLater = false;
    // Of the two sides' parameters only the wall temperatures change from pass to pass.
    CorrelationInput tubeIn = tubeSideInput(s);
    CorrelationInput shellIn = shellSideInput(s);
    // sideFriction reads the powers in the cache without checking what they belong to, so this
    // must run while the cache still holds this configuration's Re and Pr.
    const auto lastPassFriction = [&] {
        if (tubeFrictionLater) s.xi1 = sideFriction(tubeIn, s.prWall1, s.grashof1, cache.tube);
        if (shellFrictionLater) s.xi2 = sideFriction(shellIn, s.prWall2, s.grashof2, cache.shell);
    };
    // Each pass takes the heat transfer at the present wall temperatures, derives the resistance
    // and the length that carries the heat flow, and from these new wall temperatures.
    for (;;) {
        // Tested before a pass, so exactly kMaxWallPasses passes are completed. Power and area are
        // not computed on this exit.
        if (result.passes == kMaxWallPasses) {
            lastPassFriction();
            result.outcome = EvalOutcome::LimitReached;
            return result;
        }
        ++result.passes;
        tubeIn.tWall = s.tw1;
        const CorrelationResult tube = sideHeatTransfer(s, tubeIn, cache.tube, tubeFrictionLater);
        s.nusselt1 = tube.nusselt;
        // When the friction is deferred, tube.xi is only a 0 placeholder and must not reach the
        // state.
        if (!tubeFrictionLater) s.xi1 = tube.xi;
        s.alpha1 = tube.alpha;
        s.prWall1 = tube.prWall;
        s.grashof1 = tube.grashof;
        shellIn.tWall = s.tw2;
        const CorrelationResult shellSide = sideHeatTransfer(s, shellIn, cache.shell, shellFrictionLater);
        s.nusselt2 = shellSide.nusselt;
        if (!shellFrictionLater) s.xi2 = shellSide.xi;
        s.alpha2 = shellSide.alpha;
        s.prWall2 = shellSide.prWall;
        s.grashof2 = shellSide.grashof;

        s.linResistance = store(checked::div(checked::div(1.0, s.alpha1), dvn) + wallTerm +
                                checked::div(checked::div(1.0, s.alpha2), d2));
        s.kLinear = store(checked::div(3.14, s.linResistance));
        const double perDt = heatPerDtFaults ? checked::div(heatFlow, dtcp) : heatPerDt;
        s.tubeLength = store(checked::div(checked::div(perDt, s.kLinear), n));
        const double length = s.tubeLength;
        using checked::div;
        // The signed heat flow sets the direction: a positive one puts the tube-side wall below
        // its fluid's mean temperature and the shell-side wall above its own, a negative one the
        // reverse.
        s.tw1 = store(s.t1Mean - div(div(div(qTube, length), s.alpha1), n));
        s.tw2 = store(div(div(div(qShell, length), s.alpha2), n) + s.t2Mean);

        // Convergence is judged by the relative change of kLinear, not by the wall temperatures.
        // With a tolerance of 0.01, going from 2.00 to 2.01 changes it by about 0.005 and ends the
        // loop.
        if (std::fabs(1 - checked::div(s.kLinearPrev, s.kLinear)) > double(s.wallTolerance)) {
            s.kLinearPrev = s.kLinear;
        } else {
            break;
        }
    }
    lastPassFriction();

    const double w1 = s.w1, w2 = s.w2;
    // Pressure drop times volume flow. The density cancels, which leaves mass flow × 0.5 × xi ×
    // length / diameter × velocity squared.
    s.power1 = store(checked::div(double(s.g1) * 0.5 * s.xi1 * s.tubeLength, dvn) * (w1 * w1));
    s.power2 = store(checked::div(double(s.g2) * 0.5 * s.xi2 * s.tubeLength, de) * (w2 * w2));
    s.powerTotal = store(double(s.power2) + s.power1);
    s.powerRatio = store(checked::div(s.powerTotal, s.heatFlow));
    // DST + dvn is the diameter at mid-wall, so the area lies between the inner and the outer tube
    // surface.
    s.area = store((double(s.DST) + dvn) * 3.14 * s.tubeLength * n);
    return result;
}

bool checkTubeSizes(DesignState& s, CalcReport& report) {
    const double d2 = outerDiameter(s);
    const double shell = s.shellDiam;
    const double n = s.tubeCount;
    // Hydraulic diameter of the space around the tubes: four times the free section over the
    // wetted perimeter, with pi cancelled. Shell 100 and 19 tubes of 18 give 3844 / 442, about
    // 8.7.
    s.DE = store(checked::div(shell * shell - d2 * d2 * n, d2 * n + shell));
    // Zero or less means that the tubes' sections fill or exceed the shell's. DE keeps that value
    // when false is returned.
    if (s.DE <= 0) {
        s.yesNoAnswer = report.tubeSizesWrong();
        return false;
    }
    return true;
}

GivenOutcome captureGivenDesign(DesignState& s, CalcReport& report) {
    const Evaluation e = evaluateConfiguration(s, report);
    // Tested before feasible, which is still "y" when the passes run out.
    if (e.outcome == EvalOutcome::LimitReached) {
        report.limitReached(LimitKind::WallIteration);
        return GivenOutcome::LimitReached;
    }
    if (s.feasible == "n") {
        // The bundle does not fit into the shell: the results would be stale, so the given design is
        // refused like impossible tube sizes.
        s.yesNoAnswer = report.tubeSizesWrong();
        return GivenOutcome::TubeSizesWrong;
    }
    // Copies the results into the given design's own fields, since the next evaluation overwrites
    // the working ones.
    s.Fzad = s.area;
    s.heatFlowGiven = s.heatFlowSigned;
    s.lengthGiven = s.tubeLength;
    s.powerRatioGiven = store(checked::div(s.powerTotal, s.heatFlowGiven));
    s.tubesGiven = s.tubeCount;
    s.w1Given = s.w1;
    s.w2Given = s.w2;
    s.deGiven = s.DE;
    s.re1Given = s.re1;
    s.re2Given = s.re2;
    s.alpha1Given = s.alpha1;
    s.alpha2Given = s.alpha2;
    s.xi1Given = s.xi1;
    s.xi2Given = s.xi2;
    s.power1Given = s.power1;
    s.power2Given = s.power2;
    s.powerGiven = store(double(s.power2) + s.power1);
    s.tw1Given = s.tw1;
    s.tw2Given = s.tw2;
    s.DtcpGiven = s.Dtcp;
    s.shellDiamGiven = s.shellDiam;
    s.dvnGiven = s.DVN;
    // Uses Fzad and DtcpGiven, so it must follow their assignment above.
    s.kGiven = store(checked::div(checked::div(double(s.heatFlow), s.Fzad), s.DtcpGiven));
    s.prWall1Given = s.prWall1;
    s.prWall2Given = s.prWall2;
    // The optimum area starts out equal to that of the given design.
    s.Fopt = s.Fzad;
    return GivenOutcome::Done;
}

}  // namespace kelm
