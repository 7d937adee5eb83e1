// The steps of the dialog state machine. Each step writes to the screen, reads at most one answer and
// names the step that follows; the program ends when `Closing` has run (Step::End).
#pragma once

namespace kelm {

enum class Step {
    // The frame that opens and closes every cycle.
    DemoQuestion,
    NewCycle,
    ReadinessQuestion,
    VariantEntry,
    VariantRejected,
    RepeatQuestion,
    Closing,
    ZeroValues,
    TubeSizesWrong,
    // The steps that work on a task.
    DemoDisplay,
    TaskDecoding,
    Verification,
    GivenDesignDemo,
    GivenDesignTask,
    AreaCheck,
    OptimizationQuestion,
    Optimization,
    ChartQuestion,
    End,
};

}  // namespace kelm
