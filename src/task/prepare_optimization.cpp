// The optimization settings applied after the user has agreed to optimize, with the zero-value check
// of a student task.
#include "base/fault.h"
#include "task/task_settings.h"

namespace kelm {

OptimizationReadiness prepareOptimization(DesignState& s) {
    // The search always designs a counter-current exchanger; schemeOfTask keeps the task's scheme.
    s.coCurrent.assign(1, 'n');
    if (s.demoAnswer == "y") {
        s.maxPowerRatio = s.powerRatioGiven;
        s.calcCount = 0;
        return OptimizationReadiness::Ready;
    }
    s.maxPowerRatio = s.powerRatioGiven;
    s.tubeCount = s.tubesGiven;
    if (s.DST == 0) return OptimizationReadiness::ZeroValues;
    const float p1 = store(double(s.cp2) * s.cp1 * s.g1 * s.lambda1 * s.lambda2 * s.t1In);
    const float p2 =
        store(double(s.mu2) * s.mu1 * s.t1Out * s.tubeCount * s.rho1 * s.rho2 * s.t2In * s.maxPowerRatio);
    const float p3 = store(double(s.beta2) * s.beta1 * s.wallConductivity * s.t2Out * s.relStep * s.gridSize *
                           s.DST * s.cp1Mean * s.cp2Mean);
    if (double(p2) * p1 * p3 == 0) return OptimizationReadiness::ZeroValues;
    s.calcCount = 0;
    return OptimizationReadiness::Ready;
}

}  // namespace kelm
