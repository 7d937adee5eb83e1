// The console paths that the optimization search runs thousands of times: its evaluation counter
// (position, colour, a whole number, line end) and its progress lines (picture form).
#include <benchmark/benchmark.h>

#include "console/console.h"

namespace {

void CounterUpdate(benchmark::State& state) {
    kelm::NullDisplay display;
    kelm::ScriptKeyboard keys;
    kelm::Console con(display, keys, std::chrono::microseconds(0));
    int n = 0;
    for (auto _ : state) {
        con.locate(3, 38);
        con.setColor(14, 4);
        con.printNumber(++n);
        con.endLine();
    }
    benchmark::DoNotOptimize(con.textScreen().at(3, 39).ch);
}
BENCHMARK(CounterUpdate);

void ProgressLine(benchmark::State& state) {
    kelm::NullDisplay display;
    kelm::ScriptKeyboard keys;
    kelm::Console con(display, keys, std::chrono::microseconds(0));
    int n = 0;
    for (auto _ : state) {
        con.locate(10, 1);
        con.printUsing("Fzad=###.##", 12.345678 + 0.0137 * (++n % 1000));  // stays inside the field
    }
    benchmark::DoNotOptimize(con.textScreen().at(10, 6).ch);
}
BENCHMARK(ProgressLine);

void FreeFormFraction(benchmark::State& state) {
    double x = 0.1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kelm::freeForm(x));
        x += 1e-7;
    }
}
BENCHMARK(FreeFormFraction);

}  // namespace

BENCHMARK_MAIN();
