// Variant decoding, the task constants and the optimization settings.
#pragma once

#include "state/design_state.h"

namespace kelm {

// Decodes variantNo into a task and fills the state (the demonstration keeps its data). Returns false
// when the number names no task; then nothing of the task has been written.
bool decodeVariant(DesignState& s);

// The fixed constants of every task: tolerances, grid, given-design pass, tube size and material.
void applyTaskConstants(DesignState& s);

enum class OptimizationReadiness { Ready, ZeroValues };

// Counter-current flow and the given design's power ratio as the limit of the search; in a student
// task the zero-value check.
OptimizationReadiness prepareOptimization(DesignState& s);

}  // namespace kelm
