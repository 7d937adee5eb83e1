// Design states for the chart tests, and a console that keeps the chart as it stands at its prompt.
#pragma once

#include <optional>

#include "base/fault.h"
#include "chart/chart.h"
#include "console/console.h"
#include "state/design_state.h"

namespace kelm::chart_test {

// The demonstration after the search (counter-current, t1 130 → 50, t2 45 → 65).
inline DesignState demoChartState() {
    DesignState s;
    loadDemonstrationData(s);
    s.g2 = store(2085.0 * 17 * 80 / (20 * 4175));
    s.Fzad = 424.452057f;
    s.kGiven = 285.496277f;
    s.DtcpGiven = 23.4f;
    s.Fopt = 339.678131f;
    s.kOpt = 356.747955f;
    s.DtcpOpt = 23.4f;
    s.DF = 0.199725568f;
    return s;
}

// A co-current task with round numbers: W1 = 4000, W2 = 8000 (R = 0.5), k·F / W1 = 1.25.
inline DesignState coCurrentChartState() {
    DesignState s;
    s.schemeOfTask = "y";
    s.t1In = 100, s.t1Out = 60, s.t2In = 20, s.t2Out = 40;
    s.g1 = 2, s.cp1Mean = 2000, s.g2 = 2, s.cp2Mean = 4000;
    s.kGiven = 500, s.Fzad = 10, s.DtcpGiven = 50;
    s.kOpt = 600, s.Fopt = 8, s.DtcpOpt = 55;
    s.DF = 0.2f;
    return s;
}

// A counter-current task with equal temperature changes (40 and 40) and equal capacity rates.
inline DesignState equalCapacityChartState() {
    DesignState s;
    s.schemeOfTask = "n";
    s.t1In = 100, s.t1Out = 60, s.t2In = 20, s.t2Out = 60;
    s.g1 = 2, s.cp1Mean = 2000, s.g2 = 1, s.cp2Mean = 4000;
    s.kGiven = 200, s.Fzad = 20, s.DtcpGiven = 40;
    s.kOpt = 250, s.Fopt = 16, s.DtcpOpt = 40;
    s.DF = 0.2f;
    return s;
}

// A keyboard that answers every entry with ENTER and keeps a copy of the console at the first one.
class ChartPromptKeyboard : public Keyboard {
  public:
    void watch(const Console& con) { con_ = &con; }
    Key readKey() override {
        if (con_ && !graphics) {
            graphics = con_->graphics();
            text = con_->chartText();
            mode = con_->mode();
            cursorRow = con_->cursorRow();
            cursorCol = con_->cursorCol();
        }
        return Key{Key::Enter, 0};
    }
    std::optional<GraphicsScreen> graphics;
    std::optional<TextGrid> text;
    ScreenMode mode = ScreenMode::Text;
    int cursorRow = 0, cursorCol = 0;

  private:
    const Console* con_ = nullptr;
};

// The chart drawn on a console with one microsecond a pause step; `keys` holds it as it stood at
// the prompt.
struct ChartRun {
    explicit ChartRun(const DesignState& s) {
        keys.watch(con);
        showTemperatureChart(s, con);
    }
    NullDisplay display;
    ChartPromptKeyboard keys;
    Console con{display, keys, std::chrono::microseconds(1)};
};

}  // namespace kelm::chart_test
