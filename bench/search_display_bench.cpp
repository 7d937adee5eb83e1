// What showing the search costs: the optimization search of the demonstration and of the slowest
// built-in variant through a console without a display, and through the terminal backend writing to
// a pseudo-terminal (whose far end reads everything, as a terminal would). The search prints its
// counter thousands of times; the terminal is brought up to date at a bounded rate only, so the
// display may cost little.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "calc/calc.h"
#include "console/console.h"
#include "dialog/console_report.h"
#include "drained_terminal.h"
#include "frontend/terminal/terminal.h"
#include "commands/calc_runs.h"

namespace kelm {
namespace {

constexpr float kDemonstration = 849;
constexpr float kSlowestVariant = 239;  // the most configuration evaluations among the tasks

DesignState beforeSearch(CalcReport& report, float variant) {
    DesignState s;
    const RunStatus given = variant == kDemonstration ? demonstrationGivenDesign(s, report)
                                                       : studentGivenDesign(s, report, variant);
    if (given != RunStatus::Ok || prepareSearch(s, report) != RunStatus::Ok) std::abort();
    return s;
}

void runSearches(benchmark::State& state, Display& display, float variant) {
    ScriptKeyboard keys;
    Console con(display, keys, std::chrono::microseconds(0));
    ConsoleReport report(con);
    const DesignState start = beforeSearch(report, variant);
    con.present();  // the first, whole drawing of the screen is not part of a search
    DesignState s = start;
    SearchStats stats;
    for (auto _ : state) {
        state.PauseTiming();
        s = start;
        state.ResumeTiming();
        if (optimizeDesign(s, report, stats) != CalcOutcome::Done)
            state.SkipWithError("search did not finish");
    }
    state.counters["evaluations"] = double(stats.evaluations);
}

void BM_SearchWithoutDisplay(benchmark::State& state, float variant) {
    NullDisplay display;
    runSearches(state, display, variant);
    state.counters["presents"] =
        benchmark::Counter(double(display.presents), benchmark::Counter::kAvgIterations);
}

void BM_SearchOnTerminal(benchmark::State& state, float variant) {
    DrainedTerminal pty;
    {
        TerminalDisplay display(GraphicsProtocol::Symbols, pty.out(), pty.in(), "xterm-256color");
        const long before = pty.bytes;
        runSearches(state, display, variant);
        display.close();
        state.counters["terminalBytes"] =
            benchmark::Counter(double(pty.bytes - before), benchmark::Counter::kAvgIterations);
    }
}

// The worst case of one bounded-rate update: every cell of the screen changed since the last one.
void BM_PresentWholeScreenChange(benchmark::State& state) {
    DrainedTerminal pty;
    TerminalDisplay display(GraphicsProtocol::Symbols, pty.out(), pty.in(), "xterm-256color");
    ScriptKeyboard keys;
    Console con(display, keys, std::chrono::microseconds(0));
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        con.setColor(n % 2 ? 1 : 14, n % 2 ? 3 : 4);
        con.clearScreen();
        for (int row = 1; row <= 24; ++row) {
            con.locate(row, 1);
            con.printText(std::string(79, static_cast<char>('A' + (row + n) % 26)));
        }
        ++n;
        state.ResumeTiming();
        con.present();
    }
}
BENCHMARK(BM_PresentWholeScreenChange)->UseRealTime();

BENCHMARK_CAPTURE(BM_SearchWithoutDisplay, demonstration, kDemonstration)->UseRealTime();
BENCHMARK_CAPTURE(BM_SearchOnTerminal, demonstration, kDemonstration)->UseRealTime();
BENCHMARK_CAPTURE(BM_SearchWithoutDisplay, slowestVariant, kSlowestVariant)->UseRealTime();
BENCHMARK_CAPTURE(BM_SearchOnTerminal, slowestVariant, kSlowestVariant)->UseRealTime();

}  // namespace
}  // namespace kelm

BENCHMARK_MAIN();
