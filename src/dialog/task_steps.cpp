// The steps that work on a task. For now the decoding alone: the demonstration and an accepted
// variant number end the cycle at the repeat question until the task steps are in place.
#include "dialog/dialog_steps.h"
#include "dialog/task_settings.h"

namespace kelm {

Step DialogSteps::demoDisplay() {
    return Step::RepeatQuestion;
}

Step DialogSteps::taskDecoding() {
    return decodeVariant(s_) ? Step::RepeatQuestion : Step::VariantRejected;
}

// Not reached yet: nothing leads to these steps before the task steps are in place.
Step DialogSteps::verification() {
    return Step::RepeatQuestion;
}
Step DialogSteps::givenDesignDemo() {
    return Step::RepeatQuestion;
}
Step DialogSteps::givenDesignTask() {
    return Step::RepeatQuestion;
}
Step DialogSteps::areaCheck() {
    return Step::RepeatQuestion;
}
Step DialogSteps::optimizationQuestion() {
    return Step::RepeatQuestion;
}
Step DialogSteps::optimization() {
    return Step::RepeatQuestion;
}
Step DialogSteps::chartQuestion() {
    return Step::RepeatQuestion;
}
std::optional<Step> DialogSteps::afterHeatBalance() {
    return Step::RepeatQuestion;
}
Step DialogSteps::search() {
    return Step::RepeatQuestion;
}
Step DialogSteps::givenResults() {
    return Step::RepeatQuestion;
}

}  // namespace kelm
