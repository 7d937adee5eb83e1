// The optimization settings and the zero-value check.
#include <gtest/gtest.h>

#include "task/task_settings.h"

namespace kelm {
namespace {

// A state that passes the zero check as it stands, so a refusal in a case below comes from the
// field that case clears. The task is co-current and calcCount is 7, which makes the changes to
// both visible.
DesignState studentAfterGivenDesign() {
    DesignState s;
    s.coCurrent = "y", s.schemeOfTask = "y", s.schemeName = "ПРЯМОТОК";
    s.cp1 = 2500, s.cp2 = 4180, s.g1 = 1.5f, s.lambda1 = 0.17f, s.lambda2 = 0.64f, s.t1In = 160;
    s.mu1 = 5e-4f, s.mu2 = 6e-4f, s.t1Out = 100, s.tubeCount = 4, s.rho1 = 740, s.rho2 = 990, s.t2In = 20;
    s.beta1 = 1.1e-3f, s.beta2 = 4e-4f, s.wallConductivity = 18, s.t2Out = 80, s.relStep = 0.001f;
    s.gridSize = 3, s.DST = 0.001f, s.cp1Mean = 2500, s.cp2Mean = 4180;
    s.powerRatioGiven = 0.002f, s.tubesGiven = 4, s.calcCount = 7;
    return s;
}

TEST(PrepareOptimization, SettingsAndZeroValueCheck) {
    struct Case {
        const char* what;
        const char* demoAnswer;
        // A plain function pointer is enough because the lambdas capture nothing. It runs just
        // before the call, on a fresh state.
        void (*change)(DesignState&);
        OptimizationReadiness expected;
    } cases[] = {
        {"student task", "", [](DesignState&) {}, OptimizationReadiness::Ready},
        {"power ratio 0", "", [](DesignState& s) { s.powerRatioGiven = 0; },
         OptimizationReadiness::ZeroValues},
        {"wall 0", "", [](DesignState& s) { s.DST = 0; }, OptimizationReadiness::ZeroValues},
        {"water cp 0", "", [](DesignState& s) { s.cp2 = 0; }, OptimizationReadiness::ZeroValues},
        {"mean cp 0", "", [](DesignState& s) { s.cp2Mean = 0; }, OptimizationReadiness::ZeroValues},
        {"tubes of the given design 0", "", [](DesignState& s) { s.tubesGiven = 0; },
         OptimizationReadiness::ZeroValues},
        {"demonstration", "y", [](DesignState& s) { s.powerRatioGiven = 0, s.DST = 0; },
         OptimizationReadiness::Ready},
        {"not quite the demonstration", "Y", [](DesignState& s) { s.beta1 = 0; },
         OptimizationReadiness::ZeroValues},
    };
    for (const auto& c : cases) {
        DesignState s = studentAfterGivenDesign();
        // Only the exact text "y" skips the zero check; "Y" is treated as a student task, so its
        // zero beta1 is reported.
        s.demoAnswer = c.demoAnswer;
        s.tubeCount = 99;  // as a search would leave it: the given design's count comes back
        c.change(s);
        EXPECT_EQ(prepareOptimization(s), c.expected) << c.what;
        // The optimization always runs counter-current, even for a co-current task; the task's own
        // scheme stays in schemeOfTask.
        EXPECT_EQ(s.coCurrent, "n") << c.what;
        EXPECT_EQ(s.schemeOfTask, "y") << c.what;
        // Copied even when it is 0 and the result is ZeroValues.
        EXPECT_EQ(s.maxPowerRatio, s.powerRatioGiven) << c.what;
        // The count restarts only when the optimization may begin; a refusal leaves the 7 in
        // place.
        EXPECT_EQ(s.calcCount, c.expected == OptimizationReadiness::Ready ? 0.0f : 7.0f) << c.what;
        // The tube count is restored before or despite a refusal, so with tubesGiven 0 it becomes
        // 0. The demonstration keeps the 99.
        EXPECT_EQ(s.tubeCount, c.demoAnswer == std::string("y") ? 99.0f : s.tubesGiven) << c.what;
    }
}

}  // namespace
}  // namespace kelm
