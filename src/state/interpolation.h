// Fluid properties by linear interpolation in the property table (extrapolation outside a block).
#pragma once

#include "state/design_state.h"

namespace kelm {

// Writes the water's properties at t2Mean and tw2 and the hot liquid's (block fluidBase) at t1Mean
// and tw1.
void interpolateProperties(DesignState& s);

}  // namespace kelm
