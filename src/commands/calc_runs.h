// The two calculation runs of a dialog cycle, run without the screens and questions in between:
// the demonstration (variant 849) and a verified student task, each through the given design and the
// optimization search. Each run starts from the state of a fresh program run, as its cycle does.
#pragma once

#include "calc/calc.h"
#include "calc/report.h"
#include "state/design_state.h"

namespace kelm {

enum class RunStatus {
    Ok,
    VariantRejected,  // the number names no task
    WallCheckFailed,  // "ИЗМЕНИТЕ ТЕМПЕРАТУРУ СТЕНКИ В ПЕРВОМ ПРИБЛИЖЕНИИ"
    TubeSizesWrong,      // impossible tube sizes, or a given bundle that does not fit
    ZeroValues,          // the zero-value check before the search
    GivenLimitReached,   // the wall iteration of the given design did not settle within its bound
    SearchLimitReached,  // the search reached one of its bounds
};

const char* runStatusText(RunStatus status);

struct RunResult {
    RunStatus status = RunStatus::Ok;
    SearchStats search;
    bool searched = false;  // the search ran (to its end or to a bound)
};

// The stages of the runs, for callers that stop in between (benchmarks, tests).
// The given design of the demonstration from the program's start state.
RunStatus demonstrationGivenDesign(DesignState& s, CalcReport& report, DesignState* decoded = nullptr);
// The given design of student task `variant` from the reset of a new cycle.
RunStatus studentGivenDesign(DesignState& s, CalcReport& report, float variant,
                              DesignState* references = nullptr);
// "y" at the optimization question: the settings, the zero-value check and the heat balance before
// the search.
RunStatus prepareSearch(DesignState& s, CalcReport& report);

// Demonstration: the demonstration data, decoding of 849, Dtcp from the stored means, the heat balance
// from the means, the given design, the optimization settings and the search. When `decoded` is given,
// it receives the state right after the decoding.
RunResult runDemonstration(DesignState& s, CalcReport& report, DesignState* decoded = nullptr);

// Student task `variant` (101–848): the reset of a new cycle, decoding, the verification's references
// (copied into `references` when given), the verified decoding (variant + 1000), the heat balance, the
// given design, then the optimization pass with the counter-current heat balance and the search.
RunResult runStudentTask(DesignState& s, CalcReport& report, float variant,
                          DesignState* references = nullptr);

}  // namespace kelm
