// One exchanger configuration: the similarity correlations of one side and the evaluation of a whole
// configuration with its wall-temperature iteration. The inner loop of the optimization search.
#pragma once

#include <cstdint>

#include "calc/report.h"
#include "state/design_state.h"

namespace kelm {

// The parameter set of one side (tube side: hot liquid; shell side: water).
struct CorrelationInput {
    float re = 0;             // Reynolds number of the side
    float pr = 0;             // Prandtl number at the mean fluid temperature
    float laminarFactor = 0;  // multiplier of 64/Re in the laminar friction formula (1 tubes, 1.5 shell)
    float lambda = 0;         // thermal conductivity at the mean temperature, W/(m·K)
    float diameter = 0;       // characteristic diameter of the channel, m
    float beta = 0;           // volumetric expansion coefficient, 1/K
    float tWall = 0;          // current wall temperature of the side, °C
    float prWallStart = 0;    // Prandtl number at the first-approximation wall temperature
    float kinVisc = 0;        // kinematic viscosity, m²/s
    float tMean = 0;          // mean fluid temperature of the side, °C
    float tWallStart = 0;     // first-approximation wall temperature of the side, °C
};

struct CorrelationResult {
    float nusselt = 0;
    float xi = 0;       // friction coefficient of the selected regime
    float alpha = 0;    // heat transfer coefficient, W/(m²·K)
    float prWall = 0;   // Prandtl number at tWall
    float grashof = 0;  // only computed for re ≤ 10000; 0 above
    float tWall = 0;    // the input wall temperature, unchanged
};

// Nusselt number, friction and heat transfer coefficients of one side, by flow regime (laminar up to
// Re 2300, transition up to 10000, turbulent above). Counts its calls in corrCount/calcNo.
CorrelationResult sideCorrelations(DesignState& s, const CorrelationInput& in);

// The powers of one side that depend on its Prandtl number alone or on its Reynolds number alone, each
// group kept with the exact bits of its argument: Re and Pr do not change over the passes of one
// evaluation, Pr not over a whole search, and the tube side's Re not along a grid row. The results are
// the same as without it.
struct SideCache {
    bool prValid = false, reValid = false;
    std::uint32_t prBits = 0, reBits = 0;
    double pr043 = 0;
    double re08 = 0, re033 = 0, lnRe = 0, blend = 0;
};
// The caches of both sides, kept by the search over all its evaluations.
struct EvaluationCache {
    SideCache tube, shell;
};
CorrelationResult sideCorrelations(DesignState& s, const CorrelationInput& in, SideCache& cache);

// The heat transfer now and the friction later: an evaluation needs the friction of its last pass only.
// sideHeatTransfer gives what sideCorrelations gives, with the same faults, but leaves xi out (0) and
// sets frictionLater when none of the friction's operations can fault on these values; sideFriction
// then gives xi from the heat transfer's prWall and grashof (and the Re, Pr and laminarFactor of its
// input), bit for bit that of sideCorrelations.
CorrelationResult sideHeatTransfer(DesignState& s, const CorrelationInput& in, SideCache& cache,
                                   bool& frictionLater);
float sideFriction(const CorrelationInput& in, float prWall, float grashof, const SideCache& cache);

// The two parameter sets as the evaluation passes them.
CorrelationInput tubeSideInput(const DesignState& s);
CorrelationInput shellSideInput(const DesignState& s);

// Bounds of the iterations. Far above what any built-in task or the demonstration needs (see the
// measured maxima in the answer key's notes); reaching one ends the calculation with a message.
inline constexpr int kMaxWallPasses = 1000;
inline constexpr int kMaxDecade = 20;                  // coarse search: DVN = DE = 10^(k-3) m
inline constexpr long kMaxSearchEvaluations = 100000;  // all evaluations of one search

enum class EvalOutcome { Done, LimitReached };
struct Evaluation {
    EvalOutcome outcome = EvalOutcome::Done;
    int passes = 0;  // wall-temperature passes made (0 when the bundle does not fit)
};

// Evaluates the configuration DVN, DST, tubeCount, DE on the thermal state of the heat balance:
// shell diameter, bundle fit (feasible), velocities, Reynolds numbers, the wall-temperature
// iteration, tube length, area and pumping powers. Starts the iteration from the tw1, tw2 in the state.
// While the search runs (givenPass "n") it reports calcCount as the evaluation counter when the
// bundle fits, right before the wall-temperature passes.
Evaluation evaluateConfiguration(DesignState& s, CalcReport& report);
// The same with the powers kept in `cache` from earlier evaluations.
Evaluation evaluateConfiguration(DesignState& s, CalcReport& report, EvaluationCache& cache);

}  // namespace kelm
