// Design states for the screen tests: the demonstration data, and a student task filled by hand
// with the fields the screens read.
#pragma once

#include "base/cp866.h"
#include "state/design_state.h"

namespace kelm::test {

// The demonstration task as loaded at start-up: transformer oil, counter-current, variant 849.
inline DesignState demonstrationInputs() {
    DesignState s;
    loadDemonstrationData(s);
    return s;
}

// A student's benzene task, co-current. The shown diameters differ from the working ones so that a
// screen reading the wrong field shows it; the hot fluid's conductivity is too wide for its picture.
inline DesignState studentInputs() {
    DesignState s;
    s.studentName = cp866("Иванов И.И.");
    s.groupName = cp866("ТЭ-31");
    s.variantNo = 213;
    s.g1 = 5.5f;
    s.shellDiam = 0.41f, s.shellDiamShown = 0.4f;
    s.DVN = 0.0166f, s.dvnShown = 0.016f;
    s.DST = 0.002f;
    s.tubeCount = 61;
    s.wallConductivity = 46.5f;
    s.schemeName = cp866("ПРЯМОТОК");
    s.hotFluidName = cp866(" БЕНЗОЛ ");
    s.t1In = 80, s.t1Out = 30, s.t2In = 15, s.t2Out = 25;
    s.cp1Mean = 1800.25f, s.cp2Mean = 4187;
    s.t1Mean = 55, s.t2Mean = 20;
    s.cp1 = 1790, s.cp2 = 4183;
    s.lambda1 = 12.5f, s.lambda2 = 0.599f;
    s.mu1 = 0.00045f, s.mu2 = 0.001004f;
    s.rho1 = 850.25f, s.rho2 = 998.2f;
    s.beta1 = 0.00124f, s.beta2 = 0.00021f;
    return s;
}

}  // namespace kelm::test
