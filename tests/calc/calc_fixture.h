// A thermal state for the calculation tests: the demonstration task (transformer oil in letter H,
// counter-current) with its stored mean values, after the heat balance from the means.
#pragma once

#include "calc/calc.h"
#include "console/console.h"

namespace kelm::testing {

struct Screen {
    NullDisplay display;
    ScriptKeyboard keys;
    Console con{display, keys, std::chrono::microseconds(0)};
    explicit Screen(std::string script = {}) : keys(std::move(script)) {}
};

inline DesignState demonstrationThermalState() {
    DesignState s;
    s.shellDiam = 0.3f;
    s.DVN = 0.014f;
    s.DST = 0.001f;
    s.tubeCount = 151;
    s.cp1 = 2016;
    s.lambda1 = 0.1057f;
    s.mu1 = 0.003238f;
    s.beta1 = 0.000719f;
    s.rho1 = 845;
    s.tw1Start = 70;
    s.tw2Start = 70;
    s.cp1w = 1965;
    s.lambda1w = 0.106f;
    s.mu1w = 0.00402f;
    s.t1Mean = 78.4f;
    s.t2Mean = 55;
    s.cp2 = 4175;
    s.lambda2 = 0.653f;
    s.mu2 = 0.000515f;
    s.beta2 = 0.00048f;
    s.rho2 = 985.5f;
    s.cp2w = 4185;
    s.lambda2w = 0.666f;
    s.mu2w = 0.000412f;
    s.wallTolerance = 0.01f;
    s.g1 = 17;
    s.t1In = 130;
    s.t1Out = 50;
    s.t2In = 45;
    s.t2Out = 65;
    s.wallConductivity = 18;
    s.cp1Mean = 2085;
    s.cp2Mean = 4175;
    s.coCurrent = "n";
    s.givenPass = "y";
    s.optimizeAnswer = "n";
    s.relStep = 0.001f;
    s.gridSize = 3;
    s.Dtcp = static_cast<float>(double(s.t1Mean) - s.t2Mean);
    computeHeatBalanceFromMeans(s);
    return s;
}

}  // namespace kelm::testing
