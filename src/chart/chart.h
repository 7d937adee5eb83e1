// The temperature chart of both designs on the 320×200 graphics screen.
//
// The curves come from the effectiveness relations of a co-current or a counter-current exchanger,
// evaluated for the partial areas 0, 1/200, …, 200/200 of the full area. Their computation is a pure
// function of the design state (computeTemperatureChart), so tests and the answer key can check the
// tables and the pixels; showTemperatureChart draws the same values on the console.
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

// One point of a curve as it is handed to Console::point (which rounds it, halves to even).
struct PlotPoint {
    double x = 0;
    double y = 0;
};
struct ChartCurves {
    std::array<PlotPoint, 201> hot;    // drawn for i = 0 … 200 in this order
    std::array<PlotPoint, 201> water;  // drawn together with hot[i]
};

// Everything the chart computes: the capacity rates, both tables, the points of both designs and the
// abscissa of the vertical line at the best area.
struct TemperatureChart {
    float W1 = 0;  // g1 · cp1Mean, W/K
    float W2 = 0;  // g2 · cp2Mean, W/K
    float R = 0;   // W1 / W2
    ChartTable chartGiven{};
    ChartTable chartBest{};
    ChartCurves givenCurves;  // colour 1
    ChartCurves bestCurves;   // colour 2, compressed in the ratio Fopt / Fzad
    double optLineX = 0;      // x of the vertical line at Fopt
    // The counter-current plotting rule anchors both curves at the left end (the larger temperature
    // difference stands at the hot inlet) or at the right end.
    bool anchoredLeft = true;
};

// The tables and points, in the order the chart computes them (so a numeric fault is the same one).
TemperatureChart computeTemperatureChart(const DesignState& s);

// Draws the chart, waits for ENTER, returns to the text screen in colour 1 on 3.
void showTemperatureChart(const DesignState& s, Console& con);

}  // namespace kelm
