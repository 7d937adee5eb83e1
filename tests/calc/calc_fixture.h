// A thermal state for the calculation tests: the demonstration task (transformer oil in letter H,
// counter-current) with its stored mean values, after the heat balance from the means.
#pragma once

#include "calc/calc.h"
#include "console/console.h"
#include "dialog/console_report.h"
#include "state/design_state.h"

namespace kelm::testing {

struct Screen {
    NullDisplay display;
    ScriptKeyboard keys;
    Console con{display, keys, std::chrono::microseconds(0)};
    ConsoleReport report{con};
    explicit Screen(std::string script = {}) : keys(std::move(script)) {}
};

inline DesignState demonstrationThermalState() {
    DesignState s;
    loadDemonstrationData(s);
    // The given-design pass, as the task constants set it.
    s.givenPass = "y";
    s.optimizeAnswer = "n";
    s.relStep = 0.001f;
    s.gridSize = 3;
    s.Dtcp = static_cast<float>(double(s.t1Mean) - s.t2Mean);
    computeHeatBalanceFromMeans(s);
    return s;
}

}  // namespace kelm::testing
