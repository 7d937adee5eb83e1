// The temperature chart: text lines with the end temperatures, the frame, the axis labels, the
// curves of the given design (colour 1) and of the best design (colour 2), the line at the best area
// and the relative saving of area.
#include "chart/chart.h"

#include <cmath>

#include "base/cp866.h"
#include "base/fault.h"

namespace kelm {

namespace {

// The frame: x from 50 (no area) to 250 (the full area Fzad), y from 50 (t1In) to 150 (t2In).
constexpr int kLeft = 50, kRight = 250, kTop = 50, kBottom = 150;
constexpr int kSteps = 200;
constexpr int kPointPause = 50;
constexpr int kFinalPause = 5000;

// Temperature differences of the task, in the working precision.
struct Differences {
    double D;    // t1In − t2In
    double dT1;  // t1In − t1Out
    double dT2;  // t2Out − t2In
};

Differences differences(const DesignState& s) {
    return {double(s.t1In) - s.t2In, double(s.t1In) - s.t1Out, double(s.t2Out) - s.t2In};
}

// The exponent's common factor (−k · i · F) / 200 / W1.
double areaFactor(float k, int i, float F, float W1) {
    return checked::div((-double(k) * i * F) / kSteps, W1);
}

// Co-current effectiveness: both curves leave the left edge together.
ChartPoint coCurrentEntry(const TemperatureChart& t, const Differences& d, float k, float F, int i) {
    const float E = store(checked::exp(areaFactor(k, i, F, t.W1) * (double(t.R) + 1)));
    ChartPoint p;
    p.h = store(checked::div((1 - double(E)) * d.D, double(t.R) + 1));
    p.c = store(double(t.R) * p.h);
    return p;
}

// Counter-current effectiveness; equal temperature changes (equal capacity rates) give straight lines.
ChartPoint counterCurrentEntry(const TemperatureChart& t, const Differences& d, float k, float F, int i) {
    const float E = store(checked::exp(areaFactor(k, i, F, t.W1) * (1 - double(t.R))));
    ChartPoint p;
    if (std::fabs(checked::div(d.dT1, d.dT2)) == 1) {
        p.h = store(i * d.dT1 / kSteps);
        p.c = p.h;
    } else {
        p.h = store(checked::div((1 - double(E)) * d.D, 1 - double(E) * t.R));
        p.c = store(double(t.R) * p.h);
    }
    return p;
}

// Level of a temperature change on the frame: 100 · v / D pixels.
double level(double v, const Differences& d) {
    return checked::div(100 * v, d.D);
}

// The two abscissas of point i under the counter-current rule: the hot curve from the left edge, the
// water curve from the right end of the design's area. The best design is compressed by Fopt / Fzad.
struct Abscissas {
    double hot;
    double water;
};
Abscissas abscissas(const DesignState& s, bool compressed, int i) {
    if (!compressed) return {double(kLeft) + i, double(kLeft) + kSteps - i};
    return {checked::div(double(s.Fopt) * i, s.Fzad) + kLeft,
            checked::div(double(s.Fopt) * kSteps, s.Fzad) + kLeft - checked::div(double(s.Fopt) * i, s.Fzad)};
}

void plotCounterCurrentPoint(const DesignState& s, const Differences& d, const ChartTable& table,
                             bool compressed, bool anchoredLeft, int i, ChartCurves& curves) {
    const Abscissas x = abscissas(s, compressed, i);
    if (anchoredLeft) {
        curves.hot[i] = {x.hot, kTop + level(table[i].h, d)};
        curves.water[i] = {x.water, kBottom - level(d.dT2, d) + level(table[kSteps - i].c, d)};
    } else {
        curves.hot[i] = {x.hot, kTop - level(table[kSteps - i].h, d) + level(d.dT1, d)};
        curves.water[i] = {x.water, kBottom - level(table[i].c, d)};
    }
}

void drawPoints(Console* con, const ChartCurves& curves, int i, int colour) {
    if (!con) return;
    con->point(curves.hot[i].x, curves.hot[i].y, colour);
    con->point(curves.water[i].x, curves.water[i].y, colour);
}

void pause(Console* con, int steps) {
    if (con) con->pause(steps);
}

// Draws a counter-current table point by point, a pause before each pair of points.
void plotCounterCurrent(const DesignState& s, const Differences& d, const ChartTable& table, bool compressed,
                        bool anchoredLeft, int colour, ChartCurves& curves, Console* con) {
    for (int i = 0; i <= kSteps; ++i) {
        pause(con, kPointPause);
        plotCounterCurrentPoint(s, d, table, compressed, anchoredLeft, i, curves);
        drawPoints(con, curves, i, colour);
    }
}

// The capacity rates, the tables and the curves of both designs and the line at the best area, in the
// chart's order; with a console, drawn as they are computed, paced by the pauses.
void computeCurves(const DesignState& s, TemperatureChart& t, Console* con) {
    const Differences d = differences(s);
    t.W1 = store(double(s.g1) * s.cp1Mean);
    t.W2 = store(double(s.g2) * s.cp2Mean);
    t.R = store(checked::div(t.W1, t.W2));
    t.anchoredLeft = double(s.t1In) - s.t2Out >= double(s.t1Out) - s.t2In;

    if (s.schemeOfTask != "n") {
        for (int i = 0; i <= kSteps; ++i) {
            const ChartPoint p = coCurrentEntry(t, d, s.kGiven, s.Fzad, i);
            t.chartGiven[i] = p;
            pause(con, kPointPause);
            t.givenCurves.hot[i] = {double(i) + kLeft, kTop + level(p.h, d)};
            t.givenCurves.water[i] = {double(i) + kLeft, kBottom - level(p.c, d)};
            drawPoints(con, t.givenCurves, i, 1);
        }
    } else {
        for (int i = 0; i <= kSteps; ++i) t.chartGiven[i] = counterCurrentEntry(t, d, s.kGiven, s.Fzad, i);
        plotCounterCurrent(s, d, t.chartGiven, false, t.anchoredLeft, 1, t.givenCurves, con);
    }

    for (int i = 0; i <= kSteps; ++i) t.chartBest[i] = counterCurrentEntry(t, d, s.kOpt, s.Fopt, i);
    plotCounterCurrent(s, d, t.chartBest, true, t.anchoredLeft, 2, t.bestCurves, con);

    t.optLineX = checked::div(double(s.Fopt) * kSteps, s.Fzad) + kLeft;
}

// A coordinate of a line: rounded to the nearest integer, halves to even; it must fit a 16-bit integer.
int lineCoordinate(double v) {
    const double r = std::nearbyint(checked::value(v));
    if (r < -32768 || r > 32767) raiseFault(kOverflow);
    return static_cast<int>(r);
}

void printRow(Console& con, std::string_view a, double x, std::string_view b, double y) {
    con.printText(a);
    con.printNumber(x);
    con.printText(b);
    con.printNumber(y);
    con.endLine();
}

}  // namespace

TemperatureChart computeTemperatureChart(const DesignState& s) {
    TemperatureChart t;
    computeCurves(s, t, nullptr);
    return t;
}

void showTemperatureChart(const DesignState& s, Console& con) {
    static const std::string kPrompt = cp866("НАЖМИТЕ 'ENTER'");
    const Differences d = differences(s);
    const bool coCurrent = s.schemeOfTask == "y";

    con.enterGraphics();
    con.graphicsColors(1, 0);
    con.graphicsClear();

    printRow(con, "         t1' =", s.t1In, " t2' =", s.t2In);
    printRow(con, "         t1''=", s.t1Out, "  t2''=", s.t2Out);
    printRow(con, "          dt1=", d.dT1, "   dt2=", d.dT2);
    if (coCurrent) {
        con.printText("Dt1=");
        con.printNumber(double(s.t1In) - s.t2In);
        con.printUsing("     Dtcp=###.#", s.DtcpGiven);
        con.printText("  Dt2=");
        con.printNumber(double(s.t1Out) - s.t2Out);
        con.endLine();
        con.printText("Dt1opt=");
        con.printNumber(double(s.t1In) - s.t2Out);
        con.printUsing("  Dtcp=###.#", s.DtcpOpt);
        con.printText("  Dt2opt=");
        con.printNumber(double(s.t1Out) - s.t2In);
        con.endLine();
    } else {
        con.printText("Dt1=");
        con.printNumber(double(s.t1In) - s.t2Out);
        con.printUsing("     Dtcp=###.#", s.DtcpOpt);
        con.printText("  Dt2=");
        con.printNumber(double(s.t1Out) - s.t2In);
        con.endLine();
        con.endLine();
    }

    con.line(kLeft, kTop, kRight, kTop, 3);
    con.line(kRight, kTop, kRight, kBottom, 3);
    con.line(kRight, kBottom, kLeft, kBottom, 3);
    con.line(kLeft, kBottom, kLeft, kTop, 3);

    con.printText("      t          ---->");
    con.endLine();
    con.printText("   t1'");
    con.endLine();
    for (int row = 8; row <= 18; ++row) con.endLine();
    con.printText("   t2'");
    con.endLine();
    con.printText("      0                   Fopt  F");
    con.endLine();
    con.printText(coCurrent ? "                 ---->" : "                   <----            ");
    con.endLine();
    con.endLine();

    TemperatureChart t;
    computeCurves(s, t, &con);

    const int x = lineCoordinate(t.optLineX);
    con.line(x, kTop, x, kBottom, 3);

    con.printUsing("               dF=##.#", 100 * double(s.DF));
    con.printText("%");
    con.endLine();

    con.pause(kFinalPause);

    con.locate(25, 12);
    con.graphicsColors(1, 1);
    con.inputText(kPrompt);

    con.setTextMode();
    con.setColor(1, 3);
}

}  // namespace kelm
