// The dialog on the screen model with scripted answers: what a front-end must show after the same
// answers typed into it, and the answers of a student's whole road, for the tests of every front-end.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/cp866.h"
#include "console/console.h"
#include "dialog/dialog.h"
#include "commands/answer_key.h"
#include "state/design_state.h"
#include "verify/code_checker.h"

namespace kelm::testing_model {

// The dialog with the answers (UTF-8, each followed by Enter) and then `typed` (without Enter), up to
// the entry that waits for the next key; the instructor code is `code` (by default one that refuses
// every entry).
struct DialogModel {
    explicit DialogModel(const std::vector<std::string>& answers, const std::string& typed = "",
                         OverrideCode code = OverrideCode{})
        : con(display, keys, std::chrono::microseconds(0)) {
        for (const auto& a : answers) keys.append(cp866(a) + "\n");
        keys.append(cp866(typed));
        try {
            DesignState s;
            InProcessCodeChecker checker{std::move(code)};
            runDialog(s, con, checker);
        } catch (const ProgramInterrupted&) {
        }
        clearInterrupt();
    }
    NullDisplay display;
    ScriptKeyboard keys;
    Console con;
};

// A number as a student types it, with every digit the float needs.
inline std::string typedNumber(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// A student's road through variant 213 with the answer key's values, from the first question to the
// results table of both designs: the name and group as given, every block accepted, the area within
// 20 %, the search. Empty, with a test failure, when the variant cannot be solved.
inline std::vector<std::string> studentRoad213(const std::string& name, const std::string& group) {
    const SolvedVariant solved = solveVariant(213);
    if (!solved.computed) {
        ADD_FAILURE() << "variant 213 is not solved";
        return {};
    }
    const auto refs = referenceRanges(solved.task);
    const auto ref = [&](const char* n) {
        for (const auto& r : refs)
            if (std::string(r.name) == n) return typedNumber(r.reference);
        ADD_FAILURE() << "no reference " << n;
        return std::string("0");
    };
    std::vector<std::string> keys = {"n", "", "213", name, group};
    for (const char* n : {"g1", "shellDiam", "DVN", "tubeCount", "DST", "wallConductivity"}) keys.push_back(ref(n));
    keys.push_back("n");
    keys.insert(keys.end(), {ref("t1In"), ref("t1Out"), "1"});
    for (const char* n : {"t1Mean", "cp1", "lambda1", "mu1", "rho1", "beta1"}) keys.push_back(ref(n));
    keys.push_back("n");
    keys.insert(keys.end(), {ref("t2In"), ref("t2Out"), "1"});
    for (const char* n : {"t2Mean", "cp2", "lambda2", "mu2", "rho2", "beta2"}) keys.push_back(ref(n));
    keys.push_back("n");
    keys.push_back("");                                                          // the input data
    keys.push_back(typedNumber(static_cast<double>(solved.result.Fzad) * 1.1));  // the area, within 20 %
    keys.insert(keys.end(), {"", "y", ""});                                      // the search
    return keys;
}

}  // namespace kelm::testing_model
