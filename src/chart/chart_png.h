// The finished chart of a design as a PNG picture (libpng).
#pragma once

#include <string>

#include "chart/chart_image.h"
#include "state/design_state.h"

namespace kelm {

// The PNG encoding of an image (8-bit RGB); `fast` trades size for time (animation frames).
std::string encodePng(const RgbImage& image, bool fast = false);

// The chart of the state as it stands at its final prompt (both designs drawn, palette 1, the prompt
// written), scaled by `scale`. Draws on a console of its own without a display and without pauses.
RgbImage finishedChartImage(const DesignState& s, int scale);

// Writes finishedChartImage(s, scale) to `path`; throws std::runtime_error when the file cannot be
// written, and NumericFault as the chart does.
void writeChartPng(const DesignState& s, const std::string& path, int scale = 3);

}  // namespace kelm
