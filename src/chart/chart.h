// The temperature chart of both designs on the 320×200 graphics screen.
#pragma once

#include <array>
#include <string>

#include "console/console.h"
#include "state/design_state.h"

namespace kelm {

struct ChartPoint {
    float h = 0;  // temperature drop of the hot fluid, °C
    float c = 0;  // temperature rise of the water, °C
};
using ChartTable = std::array<ChartPoint, 201>;

// Draws the chart, waits for ENTER, returns to the text screen in colour 1 on 3.
void showTemperatureChart(const DesignState& s, Console& con);

}  // namespace kelm
