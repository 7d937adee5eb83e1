#include "chart/chart.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/cp866.h"
#include "chart_states.h"

namespace kelm {
namespace {

using chart_test::ChartRun;

struct TableCase {
    int i;
    float h, c;
};

// Values worked out apart from the program, in the same precision (double working, float storage).
TEST(ChartTables, DemonstrationIsCounterCurrentWithRQuarter) {
    const TemperatureChart t = computeTemperatureChart(chart_test::demoChartState());
    EXPECT_EQ(t.W1, 35445.0f);
    EXPECT_EQ(t.W2, 141780.0f);
    EXPECT_EQ(t.R, 0.25f);
    EXPECT_TRUE(t.anchoredLeft);  // 130 − 65 ≥ 50 − 45
    const TableCase given[] = {{0, 0, 0},
                               {1, 1.43761539f, 0.359403849f},
                               {50, 46.326767f, 11.5816917f},
                               {100, 65.992981f, 16.4982452f},
                               {200, 79.9956818f, 19.9989204f}};
    for (const auto& c : given) {
        EXPECT_FLOAT_EQ(t.chartGiven[c.i].h, c.h) << c.i;
        EXPECT_FLOAT_EQ(t.chartGiven[c.i].c, c.c) << c.i;
    }
    // The best design has its own k and F (their product nearly equal to the given one's).
    EXPECT_FLOAT_EQ(t.chartBest[50].h, 46.3267632f);
    EXPECT_FLOAT_EQ(t.chartBest[50].c, 11.5816908f);
}

TEST(ChartTables, CoCurrentGivenDesignAndCounterCurrentBest) {
    const DesignState s = chart_test::coCurrentChartState();
    const TemperatureChart t = computeTemperatureChart(s);
    EXPECT_EQ(t.R, 0.5f);
    const TableCase given[] = {{0, 0, 0},
                               {1, 0.497662216f, 0.248831108f},
                               {100, 32.4477005f, 16.2238503f},
                               {200, 45.1543999f, 22.5771999f}};
    for (const auto& c : given) {
        EXPECT_FLOAT_EQ(t.chartGiven[c.i].h, c.h) << c.i;
        EXPECT_FLOAT_EQ(t.chartGiven[c.i].c, c.c) << c.i;
    }
    // Both curves leave the left edge together, one column a point.
    for (int i : {0, 1, 100, 200}) {
        EXPECT_EQ(t.givenCurves.hot[i].x, 50 + i);
        EXPECT_EQ(t.givenCurves.water[i].x, 50 + i);
    }
    // The best design follows the counter-current relation: 1 − E·R in the denominator.
    const double E = std::exp(-600.0 * 8 / 4000 * 0.5);
    EXPECT_NEAR(t.chartBest[200].h, (1 - E) * 80 / (1 - E * 0.5), 1e-4);
}

TEST(ChartTables, EqualCapacityGivesStraightParallelLines) {
    const DesignState s = chart_test::equalCapacityChartState();
    const TemperatureChart t = computeTemperatureChart(s);
    EXPECT_EQ(t.R, 1.0f);
    for (int i = 0; i <= 200; ++i) {
        ASSERT_FLOAT_EQ(t.chartGiven[i].h, 0.2f * i) << i;
        ASSERT_EQ(t.chartGiven[i].c, t.chartGiven[i].h) << i;
        ASSERT_EQ(t.chartBest[i].h, t.chartGiven[i].h) << i;
    }
    // Both curves of a design are lines of one slope: a quarter pixel a column for the given design,
    // steeper by Fzad / Fopt for the compressed best design; the water line 50 pixels below the hot one.
    const std::pair<const ChartCurves*, double> designs[] = {{&t.givenCurves, 0.25},
                                                             {&t.bestCurves, 0.25 * s.Fzad / s.Fopt}};
    for (const auto& [curves, slope] : designs) {
        const double hot0 = curves->hot[0].y - slope * curves->hot[0].x;
        const double water0 = curves->water[0].y - slope * curves->water[0].x;
        EXPECT_NEAR(water0 - hot0, 50, 1e-4);
        for (int i = 0; i <= 200; ++i) {
            ASSERT_NEAR(curves->hot[i].y - slope * curves->hot[i].x, hot0, 1e-4) << i;
            ASSERT_NEAR(curves->water[i].y - slope * curves->water[i].x, water0, 1e-4) << i;
        }
    }
}

struct EndCase {
    const char* name;
    DesignState state;
    PlotPoint hot0, water0, hot200, water200;  // rounded to pixels
};

PlotPoint pixel(PlotPoint p) {
    return {std::nearbyint(p.x), std::nearbyint(p.y)};
}

TEST(ChartPoints, EndPointsOfTheGivenCurves) {
    const EndCase cases[] = {
        // Anchored left: the hot curve at the top left corner, the water curve at the right end on
        // the level t2Out − c[200]; at i = 200 the hot curve on the level t1In − h[200] and the water
        // curve on the level of t2Out.
        {"demonstration", chart_test::demoChartState(), {50, 50}, {250, 150}, {250, 144}, {50, 126}},
        {"co-current", chart_test::coCurrentChartState(), {50, 50}, {50, 150}, {250, 106}, {250, 122}},
        {"equal capacity",
         chart_test::equalCapacityChartState(),
         {50, 50},
         {250, 150},
         {250, 100},
         {50, 100}},
    };
    for (const auto& c : cases) {
        const TemperatureChart t = computeTemperatureChart(c.state);
        const PlotPoint got[] = {pixel(t.givenCurves.hot[0]), pixel(t.givenCurves.water[0]),
                                 pixel(t.givenCurves.hot[200]), pixel(t.givenCurves.water[200])};
        const PlotPoint want[] = {c.hot0, c.water0, c.hot200, c.water200};
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(got[k].x, want[k].x) << c.name << " point " << k;
            EXPECT_EQ(got[k].y, want[k].y) << c.name << " point " << k;
        }
    }
}

TEST(ChartPoints, BestDesignIsCompressedToItsArea) {
    const DesignState s = chart_test::demoChartState();
    const TemperatureChart t = computeTemperatureChart(s);
    const double end = double(s.Fopt) * 200 / s.Fzad + 50;
    EXPECT_DOUBLE_EQ(t.optLineX, end);
    EXPECT_DOUBLE_EQ(t.bestCurves.hot[0].x, 50);
    EXPECT_DOUBLE_EQ(t.bestCurves.water[0].x, end);
    EXPECT_DOUBLE_EQ(t.bestCurves.hot[200].x, end);
    EXPECT_NEAR(t.bestCurves.water[200].x, 50, 1e-12);
    EXPECT_DOUBLE_EQ(t.bestCurves.hot[100].x, double(s.Fopt) * 100 / s.Fzad + 50);
}

TEST(ChartPoints, RightAnchoredBranchWhenTheColdEndDifferenceIsLarger) {
    // t1In − t2Out = 30 < t1Out − t2In = 40: both curves are anchored at the right end.
    DesignState s = chart_test::coCurrentChartState();
    s.schemeOfTask = "n";
    s.t2Out = 70, s.t2In = 20, s.t1Out = 60;  // dT1 = 40, dT2 = 50
    s.g2 = 0.8f;                              // W2 = 3200, R = 1.25
    const TemperatureChart t = computeTemperatureChart(s);
    EXPECT_FALSE(t.anchoredLeft);
    const double D = 80;
    // hot at x = 50 + i: t1Out + h[200 − i]; water at x = 250 − i: t2In + c[200 − i].
    for (int i : {0, 7, 200}) {
        EXPECT_DOUBLE_EQ(t.givenCurves.hot[i].y, 50 - 100.0 * t.chartGiven[200 - i].h / D + 100.0 * 40 / D);
        EXPECT_DOUBLE_EQ(t.givenCurves.water[i].y, 150 - 100.0 * t.chartGiven[i].c / D);
    }
    EXPECT_DOUBLE_EQ(t.givenCurves.hot[200].y, 100);  // t1Out at the right end
    EXPECT_DOUBLE_EQ(t.givenCurves.water[0].y, 150);  // t2In at the right end
}

struct FaultCase {
    const char* name;
    void (*change)(DesignState&);
};

TEST(ChartFaults, DivisionsByZeroStopWithFault11) {
    const FaultCase cases[] = {
        {"D = 0", [](DesignState& s) { s.t2In = s.t1In; }},
        {"W1 = 0", [](DesignState& s) { s.g1 = 0; }},
        {"W2 = 0", [](DesignState& s) { s.g2 = 0; }},
        {"Fzad = 0", [](DesignState& s) { s.Fzad = 0; }},
        {"R = 1 with unequal changes", [](DesignState& s) { s.t2Out = 59.5f; }},
    };
    for (const auto& c : cases) {
        DesignState s = chart_test::equalCapacityChartState();
        c.change(s);
        try {
            computeTemperatureChart(s);
            ADD_FAILURE() << c.name << ": no fault";
        } catch (const NumericFault& f) {
            EXPECT_EQ(f.code(), 11) << c.name;
        }
    }
}

// --- the chart on the console -------------------------------------------------------------------

std::string row(const TextGrid& g, int r) {
    std::string s = g.rowText(r);
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

TEST(ChartScreen, DemonstrationTextRows) {
    ChartRun run(chart_test::demoChartState());
    ASSERT_TRUE(run.keys.text);
    const TextGrid& g = *run.keys.text;
    const std::pair<int, const char*> rows[] = {
        {1, "         t1' = 130  t2' = 45"},
        {2, "         t1''= 50   t2''= 65"},
        {3, "          dt1= 80    dt2= 20"},
        {4, "Dt1= 65      Dtcp= 23.4  Dt2= 5"},
        {5, ""},
        {6, "      t          ---->"},
        {7, "   t1'"},
        {8, ""},
        {18, ""},
        {19, "   t2'"},
        {20, "      0                   Fopt  F"},
        {21, "                   <----"},
        {22, ""},
        {23, "               dF=20.0%"},
        {25, "           НАЖМИТЕ 'ENTER'?"},
    };
    for (const auto& [r, text] : rows) EXPECT_EQ(row(g, r), cp866(text)) << "row " << r;
}

TEST(ChartScreen, CoCurrentTextRows) {
    ChartRun run(chart_test::coCurrentChartState());
    const TextGrid& g = *run.keys.text;
    EXPECT_EQ(row(g, 4), "Dt1= 80      Dtcp= 50.0  Dt2= 20");
    EXPECT_EQ(row(g, 5), "Dt1opt= 60   Dtcp= 55.0  Dt2opt= 40");
    EXPECT_EQ(row(g, 21), "                 ---->");
}

TEST(ChartScreen, SchemeNeitherYNorNDrawsCoCurrentCurvesUnderCounterCurrentText) {
    // The text asks for "y", the curves for "n".
    DesignState s = chart_test::coCurrentChartState();
    s.schemeOfTask = "";
    ChartRun run(s);
    EXPECT_EQ(row(*run.keys.text, 5), "");
    EXPECT_EQ(row(*run.keys.text, 21), "                   <----");
    const TemperatureChart t = computeTemperatureChart(s);
    const TemperatureChart co = computeTemperatureChart(chart_test::coCurrentChartState());
    for (int i : {0, 100, 200}) {
        EXPECT_EQ(t.givenCurves.water[i].x, 50 + i);
        EXPECT_EQ(t.chartGiven[i].h, co.chartGiven[i].h);
    }
}

TEST(ChartScreen, SavingOfAreaInPercent) {
    DesignState s = chart_test::demoChartState();
    s.DF = 0.123f;
    ChartRun run(s);
    EXPECT_EQ(row(*run.keys.text, 23), "               dF=12.3%");
}

TEST(ChartScreen, FrameCurvesAndLineInTheirColours) {
    const DesignState s = chart_test::demoChartState();
    ChartRun run(s);
    const GraphicsScreen& g = *run.keys.graphics;
    EXPECT_EQ(g.background, 1);
    EXPECT_EQ(g.palette, 1);          // switched before the prompt
    EXPECT_EQ(g.pixel(150, 50), 3);   // frame, top
    EXPECT_EQ(g.pixel(50, 100), 3);   // frame, left
    EXPECT_EQ(g.pixel(150, 150), 3);  // frame, bottom
    EXPECT_EQ(g.pixel(250, 144), 1);  // the given hot curve ends on the right edge
    EXPECT_EQ(g.pixel(150, 128), 1);  // the given hot curve at half the area
    EXPECT_EQ(g.pixel(50, 126), 2);   // the best water curve ends on the left edge, over the given one
    EXPECT_EQ(g.pixel(130, 128), 2);  // the best hot curve at half its area
    EXPECT_EQ(g.pixel(210, 100), 3);  // the line at Fopt
    EXPECT_EQ(g.pixel(210, 151), 0);
    EXPECT_EQ(g.pixel(300, 100), 0);
    int given = 0, best = 0;
    for (int y = 0; y < GraphicsScreen::kHeight; ++y)
        for (int x = 0; x < GraphicsScreen::kWidth; ++x)
            given += g.pixel(x, y) == 1, best += g.pixel(x, y) == 2;
    EXPECT_GT(given, 200);
    EXPECT_GT(best, 300);
}

TEST(ChartScreen, PacedByPausesAndBackToTheTextScreen) {
    for (const DesignState& s : {chart_test::demoChartState(), chart_test::coCurrentChartState()}) {
        ChartRun run(s);
        // 201 pauses of 50 steps per design and 5000 steps before the prompt, 1 µs a step.
        EXPECT_EQ(run.display.slept.count(), 2 * 201 * 50 + 5000) << s.schemeOfTask;
        EXPECT_EQ(run.keys.mode, ScreenMode::Graphics);
        EXPECT_EQ(run.con.mode(), ScreenMode::Text);
        for (int r = 1; r <= 25; ++r)
            for (int c = 1; c <= 80; ++c)
                ASSERT_EQ(run.con.textScreen().at(r, c), (Cell{' ', Attr::make(7, 0)})) << r << "," << c;
        EXPECT_EQ(run.con.currentAttr(), Attr::make(1, 3));
        run.con.printText("A");
        EXPECT_EQ(run.con.textScreen().at(1, 1), (Cell{'A', Attr::make(1, 3)}));
    }
}

}  // namespace
}  // namespace kelm
