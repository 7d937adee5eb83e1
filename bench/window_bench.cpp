// What the window costs: one whole redraw of the text screen and of the chart at 2× (every cell and
// every pixel drawn anew, the texture brought up to date, scaled and presented by SDL's software
// renderer), and the whole demonstration road with pauses at 0 through no display, the terminal
// backend on a pseudo-terminal and the window. The window runs on SDL's dummy video driver with the
// software renderer, so that the numbers do not depend on an X server.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "console/console.h"
#include "dialog/dialog.h"
#include "drained_terminal.h"
#include "frontend/terminal/terminal.h"
#include "frontend/window/window.h"
#include "state/design_state.h"
#include "verify/code_checker.h"

namespace kelm {
namespace {

// The demonstration from the first question to the end: the results of both designs, the chart, no
// repeat.
const char* const kDemonstrationRoad = "y\n\n\ny\n\ny\n\nn\n";
// Up to the chart's last prompt.
const char* const kToTheChart = "y\n\n\ny\n\ny\n";

void useSoftwareWindow() {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);
}

// Runs the dialog until the script ends (or the program does).
void runScript(Console& con) {
    try {
        DesignState s;
        InProcessCodeChecker noCode{OverrideCode{}};  // every hidden entry is refused
        runDialog(s, con, noCode);
    } catch (const ProgramInterrupted&) {
    }
    clearInterrupt();
}

void BM_WindowRedrawTextScreen(benchmark::State& state) {
    useSoftwareWindow();
    WindowDisplay display(WindowOptions{2});
    ScriptKeyboard keys("y\n\n\ny\n\n");  // to the results table of both designs
    Console con(display, keys, std::chrono::microseconds(0));
    runScript(con);
    con.present();
    for (auto _ : state) display.drawFrameNow();
    state.counters["scale"] = display.scale();
}
BENCHMARK(BM_WindowRedrawTextScreen)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_WindowRedrawChart(benchmark::State& state) {
    useSoftwareWindow();
    WindowDisplay display(WindowOptions{2});
    ScriptKeyboard keys(kToTheChart);
    Console con(display, keys, std::chrono::microseconds(0));
    runScript(con);
    if (con.mode() != ScreenMode::Graphics) state.SkipWithError("the chart is not shown");
    con.present();
    for (auto _ : state) display.drawFrameNow();
    state.counters["scale"] = display.scale();
}
BENCHMARK(BM_WindowRedrawChart)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The script's keys, each after the window's key wait has drawn the screen, as when a student types.
class WindowScriptKeyboard : public Keyboard {
  public:
    WindowScriptKeyboard(WindowDisplay& display, std::string script)
        : display_(display), script_(std::move(script)) {}
    Key readKey() override {
        display_.waitForKey(std::chrono::milliseconds(0));
        return script_.readKey();
    }
    bool exhausted() const { return script_.exhausted(); }

  private:
    WindowDisplay& display_;
    ScriptKeyboard script_;
};

template <class Keys, class... Args>
void demonstrationRoad(benchmark::State& state, Display& display, Args&... args) {
    for (auto _ : state) {
        Keys keys(args..., kDemonstrationRoad);
        Console con(display, keys, std::chrono::microseconds(0));
        runScript(con);
        if (!keys.exhausted()) state.SkipWithError("the road did not end");
    }
}

void BM_DemonstrationWithoutDisplay(benchmark::State& state) {
    NullDisplay display;
    demonstrationRoad<ScriptKeyboard>(state, display);
}
BENCHMARK(BM_DemonstrationWithoutDisplay)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DemonstrationOnTerminal(benchmark::State& state) {
    DrainedTerminal pty;
    TerminalDisplay display(GraphicsProtocol::Symbols, pty.out(), pty.in(), "xterm-256color");
    demonstrationRoad<ScriptKeyboard>(state, display);
    display.close();
}
BENCHMARK(BM_DemonstrationOnTerminal)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DemonstrationInWindow(benchmark::State& state) {
    useSoftwareWindow();
    WindowDisplay display(WindowOptions{2});
    demonstrationRoad<WindowScriptKeyboard>(state, display, display);
    display.close(false);
}
BENCHMARK(BM_DemonstrationInWindow)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelm

BENCHMARK_MAIN();
