#include "state/interpolation.h"

#include <cmath>

#include "base/fault.h"
#include "state/tables.h"

namespace kelm {
namespace {

// One line through rows j and j + 1 of the property table, anchored at row `anchor`.
struct Line {
    const PropertyRow* lo;
    const PropertyRow* hi;
    const PropertyRow* anchor;

    float at(double t, float PropertyRow::*column) const {
        return store((t - double(anchor->propT)) * (double(hi->*column) - double(lo->*column)) /
                         (double(hi->propT) - double(lo->propT)) +
                     double(anchor->*column));
    }
};

Line line(int lowRow, bool anchorLow) {
    const ReferenceTables& tables = referenceTables();
    const PropertyRow& lo = tables.property(lowRow);
    const PropertyRow& hi = tables.property(lowRow + 1);
    return {&lo, &hi, anchorLow ? &lo : &hi};
}

// The water (rows 1 … 5): extrapolation below and above, closed intervals tried in order otherwise;
// the later of two matching pairs wins, so an interior row temperature gives that row's values.
Line waterLine(float t) {
    const ReferenceTables& tables = referenceTables();
    if (tables.property(1).propT > t) return line(1, true);
    if (tables.property(5).propT < t) return line(4, false);
    Line chosen = line(1, true);
    for (int j = 1; j <= 4; ++j) {
        if (tables.property(j).propT <= t && t <= tables.property(j + 1).propT) chosen = line(j, true);
    }
    return chosen;
}

// The hot liquid (rows first … first + 4): extrapolation at or beyond either end row, otherwise the
// interval that holds t, anchored at its lower row. A temperature equal to an interior row takes that
// row's own values (the interval starting there, at zero distance from its anchor).
Line hotLine(int first, float t) {
    const ReferenceTables& tables = referenceTables();
    if (tables.property(first).propT >= t) return line(first, true);
    if (tables.property(first + 4).propT <= t) return line(first + 3, false);
    for (int j = first; j < first + 4; ++j) {
        if (tables.property(j).propT <= t && t < tables.property(j + 1).propT) return line(j, true);
    }
    return line(first, true);  // not reached: the block's temperatures rise strictly
}

}  // namespace

void interpolateProperties(DesignState& s) {
    {
        const Line l = waterLine(s.t2Mean);
        const double t = s.t2Mean;
        s.cp2 = l.at(t, &PropertyRow::propCp);
        s.rho2 = l.at(t, &PropertyRow::propRho);
        s.lambda2 = l.at(t, &PropertyRow::propLambda);
        s.mu2 = l.at(t, &PropertyRow::propMu);
        s.beta2 = l.at(t, &PropertyRow::propBeta);
    }
    {
        const Line l = waterLine(s.tw2);
        const double t = s.tw2;
        s.cp2w = l.at(t, &PropertyRow::propCp);
        s.lambda2w = l.at(t, &PropertyRow::propLambda);
        s.mu2w = l.at(t, &PropertyRow::propMu);
    }
    const int first = static_cast<int>(std::lrint(s.fluidBase)) + 6;
    {
        const Line l = hotLine(first, s.t1Mean);
        const double t = s.t1Mean;
        s.cp1 = l.at(t, &PropertyRow::propCp);
        s.rho1 = l.at(t, &PropertyRow::propRho);
        s.lambda1 = l.at(t, &PropertyRow::propLambda);
        s.mu1 = l.at(t, &PropertyRow::propMu);
        s.beta1 = l.at(t, &PropertyRow::propBeta);
    }
    {
        const Line l = hotLine(first, s.tw1);
        const double t = s.tw1;
        s.cp1w = l.at(t, &PropertyRow::propCp);
        s.lambda1w = l.at(t, &PropertyRow::propLambda);
        s.mu1w = l.at(t, &PropertyRow::propMu);
    }
}

}  // namespace kelm
