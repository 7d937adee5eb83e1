// The chart's costs: the curve tables, one frame of the terminal view in each mode (drawn up to 25
// times a second while the curves grow) and the PNG of the finished chart.
#include <benchmark/benchmark.h>

#include "base/fault.h"
#include "chart/chart.h"
#include "chart/chart_picture.h"
#include "console/console.h"
#include "console/graphics_image.h"
#include "console/png.h"
#include "frontend/terminal/graphics_view.h"
#include "state/design_state.h"

namespace kelm {
namespace {

// Sets the results of both designs as ready numbers on top of the loaded input, so the chart can
// be computed without running a design or a search first.
DesignState demonstration() {
    DesignState s;
    loadDemonstrationData(s);
    // The 2085.0 makes the numerator a double, so the division is not a whole-number one: 2835600
    // / 83500, about 33.96, which then goes through store.
    s.g2 = store(2085.0 * 17 * 80 / (20 * 4175));
    s.Fzad = 424.452057f, s.kGiven = 285.496277f, s.DtcpGiven = 23.4f;
    s.Fopt = 339.678131f, s.kOpt = 356.747955f, s.DtcpOpt = 23.4f, s.DF = 0.199725568f;
    return s;
}

// A console holding the finished chart, in graphics mode.
struct FinishedChart {
    FinishedChart() {
        const DesignState s = demonstration();
        con.enterGraphics();
        con.graphicsColors(1, 1);
        const TemperatureChart t = computeTemperatureChart(s);
        con.line(50, 50, 250, 50, 3);
        con.line(250, 50, 250, 150, 3);
        con.line(250, 150, 50, 150, 3);
        con.line(50, 150, 50, 50, 3);
        // The bound is inclusive: each of the four curves gives 201 points, indexes 0 to 200. The
        // given design is drawn in colour 1, the best one in colour 2.
        for (int i = 0; i <= 200; ++i) {
            con.point(t.givenCurves.hot[i].x, t.givenCurves.hot[i].y, 1);
            con.point(t.givenCurves.water[i].x, t.givenCurves.water[i].y, 1);
            con.point(t.bestCurves.hot[i].x, t.bestCurves.hot[i].y, 2);
            con.point(t.bestCurves.water[i].x, t.bestCurves.water[i].y, 2);
        }
        con.locate(20, 1);
        con.printText("      0                   Fopt  F");
    }
    // The order of these members matters: con is built from display and keys, so both must be
    // declared before it. All three exist by the time the constructor's body draws.
    NullDisplay display;
    ScriptKeyboard keys;
    Console con{display, keys, std::chrono::microseconds(0)};
};

void BM_CurveTables(benchmark::State& state) {
    const DesignState s = demonstration();
    for (auto _ : state) benchmark::DoNotOptimize(computeTemperatureChart(s));
}
BENCHMARK(BM_CurveTables);

void BM_TerminalFrame(benchmark::State& state) {
    // Static, so the chart is drawn once, outside the timed loop, and shared by the runs of every
    // protocol; the view is new in each call.
    static FinishedChart chart;
    const auto protocol = static_cast<GraphicsProtocol>(state.range(0));
    GraphicsView view(protocol);
    for (auto _ : state) {
        if (view.usesPixels())
            benchmark::DoNotOptimize(view.renderPixels(chart.con, 80, 25));
        else
            benchmark::DoNotOptimize(view.renderCells(chart.con, 80, 25));
    }
}
BENCHMARK(BM_TerminalFrame)
    ->Arg(static_cast<int>(GraphicsProtocol::Symbols))
    ->Arg(static_cast<int>(GraphicsProtocol::Blocks))
    ->Arg(static_cast<int>(GraphicsProtocol::Sixel))
    ->Arg(static_cast<int>(GraphicsProtocol::Kitty))
    ->Unit(benchmark::kMillisecond);

void BM_ChartPng(benchmark::State& state) {
    const DesignState s = demonstration();
    // Both drawing the image and encoding it are timed; only the state is prepared beforehand.
    for (auto _ : state) benchmark::DoNotOptimize(encodePng(finishedChartImage(s, 3)));
}
BENCHMARK(BM_ChartPng)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelm

BENCHMARK_MAIN();
