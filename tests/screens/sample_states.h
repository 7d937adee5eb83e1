// Design states for the screen tests, filled by hand with the fields the screens read.
#pragma once

#include "base/cp866.h"
#include "state/design_state.h"

namespace kelm::test {

// The demonstration task: transformer oil, counter-current, variant 849.
inline DesignState demonstrationInputs() {
    DesignState s;
    s.studentName = cp866("Студент С.С.");
    s.groupName = "0000";
    s.variantNo = 849;
    s.g1 = 17;
    s.shellDiam = s.shellDiamShown = 0.3f;
    s.DVN = s.dvnShown = 0.014f;
    s.DST = 0.001f;
    s.tubeCount = 151;
    s.wallConductivity = 18;
    s.schemeName = cp866("ПРОТИВОТОК");
    s.hotFluidName = cp866(" ТР.МАСЛО");
    s.t1In = 130, s.t1Out = 50, s.t2In = 45, s.t2Out = 65;
    s.cp1Mean = 2085, s.cp2Mean = 4175;
    s.t1Mean = 78.4f, s.t2Mean = 55;
    s.cp1 = 2016, s.cp2 = 4175;
    s.lambda1 = 0.1057f, s.lambda2 = 0.653f;
    s.mu1 = 0.003238f, s.mu2 = 0.000515f;
    s.rho1 = 845, s.rho2 = 985.5f;
    s.beta1 = 0.000719f, s.beta2 = 0.00048f;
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
