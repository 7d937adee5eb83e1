// A dialog on the screen model with a scripted keyboard, for the dialog's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/cp866.h"
#include "console/console.h"
#include "dialog/dialog.h"
#include "dialog/dialog_steps.h"
#include "commands/calc_runs.h"
#include "state/design_state.h"
#include "verify/code_checker.h"

namespace kelm {

// Keeps a copy of the text screen at every present, so that screens the dialog has already cleared
// can be looked at.
class SnapshotDisplay : public NullDisplay {
  public:
    void present(const Console& con) override {
        NullDisplay::present(con);
        frames.push_back(con.textScreen());
    }
    std::vector<TextGrid> frames;
};

struct Session {
    explicit Session(std::string script)
        : keys(std::move(script)), con(display, keys, std::chrono::microseconds(0)) {}

    // The whole program; false when the keys ran out before it ended.
    bool runProgram() {
        try {
            runDialog(s, con, code);
            return true;
        } catch (const ProgramInterrupted&) {
            return false;
        }
    }
    // Steps from `step` on until the program ends or the keys run out; the step that was waiting.
    Step runFrom(Step step) {
        try {
            while (step != Step::End) {
                const Step current = step;
                last = current;
                step = steps.run(current);
            }
        } catch (const ProgramInterrupted&) {
        }
        return last;
    }

    std::string text(int row, int col, size_t length) const {
        return con.textScreen().rowText(row).substr(static_cast<size_t>(col - 1), length);
    }
    // The text at row, col in the colours fg on bg.
    void expectText(int row, int col, const std::string& cp866Text, int fg, int bg) const {
        EXPECT_EQ(text(row, col, cp866Text.size()), cp866Text) << "row " << row << " col " << col;
        for (size_t i = 0; i < cp866Text.size(); ++i) {
            const auto attr = con.textScreen().at(row, col + static_cast<int>(i)).attr;
            ASSERT_EQ(attr, Attr::make(fg, bg)) << "row " << row << " col " << col + static_cast<int>(i);
        }
    }
    // Number of cells whose background is not bg.
    int cellsNotOnBackground(int bg) const {
        int n = 0;
        for (int r = 1; r <= 25; ++r)
            for (int c = 1; c <= 80; ++c) n += Attr::bg(con.textScreen().at(r, c).attr) != bg;
        return n;
    }

    SnapshotDisplay display;
    ScriptKeyboard keys;
    Console con;
    DesignState s;
    InProcessCodeChecker code{OverrideCode{}};  // no code: every hidden entry is refused
    DialogSteps steps{s, con, code};
    Step last = Step::End;
};

inline std::string typed(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g\n", double(v));
    return buf;
}

// The keys of a form filled with the references of the task, every correction question answered "n".
inline std::string formWithReferences(const DesignState& r, const std::string& nameAndGroup = "Ivanov\nT-1\n") {
    std::string k = nameAndGroup;
    for (float v : {r.g1, r.shellDiam, r.dvnShown, r.tubeCount, r.DST, r.wallConductivity}) k += typed(v);
    k += "n\n";
    for (float v : {r.t1In, r.t1Out, 1.0f, r.t1Mean, r.cp1, r.lambda1, r.mu1, r.rho1, r.beta1}) k += typed(v);
    k += "n\n";
    for (float v : {r.t2In, r.t2Out, 1.0f, r.t2Mean, r.cp2, r.lambda2, r.mu2, r.rho2, r.beta2}) k += typed(v);
    k += "n\n";
    return k;
}

// The state and the references of a verified task, computed on the side.
struct Reference {
    explicit Reference(float variant) {
        SilentReport report;
        runStudentTask(result, report, variant, &references);
    }
    DesignState result, references;
};

inline std::string q(const char* utf8) {
    return cp866(utf8) + "? ";
}

}  // namespace kelm
