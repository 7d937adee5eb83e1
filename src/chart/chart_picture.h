// The finished chart of a design as a picture.
#pragma once

#include "console/graphics_image.h"
#include "state/design_state.h"

namespace kelm {

// The chart of the state as it stands at its final prompt (both designs drawn, palette 1, the prompt
// written), scaled by `scale`. Draws on a console of its own without a display and without pauses.
RgbImage finishedChartImage(const DesignState& s, int scale);

}  // namespace kelm
