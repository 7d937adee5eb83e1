// The calculation core's costs: one configuration evaluation, a whole search (the demonstration and
// the slowest built-in variant) and the answer key for every variant.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>

#include "calc/evaluation.h"
#include "console/console.h"
#include "dialog/console_report.h"
#include "commands/answer_key.h"
#include "commands/calc_runs.h"

// Every heap allocation of the program is counted, so that the searches can report theirs. (GCC
// cannot see that the replaced operators pair malloc with free.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static long allocations = 0;
void* operator new(std::size_t n) {
    ++allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace kelm {
namespace {

// The variant whose search makes the most configuration evaluations among the built-in tasks.
constexpr float kSlowestVariant = 239;

struct Bench {
    NullDisplay display;
    ScriptKeyboard keys{"n\n"};
    Console con{display, keys, std::chrono::microseconds(0)};
    ConsoleReport report{con};
};

// The state right before the search of a road.
DesignState beforeSearch(CalcReport& report, float variant) {
    DesignState s;
    const RunStatus given =
        variant == 849 ? demonstrationGivenDesign(s, report) : studentGivenDesign(s, report, variant);
    if (given != RunStatus::Ok || prepareSearch(s, report) != RunStatus::Ok) std::abort();
    return s;
}

void BM_EvaluateConfiguration(benchmark::State& state) {
    Bench b;
    DesignState start = beforeSearch(b.report, 849);
    start.DVN = 0.012f;
    start.DE = 0.02f;
    DesignState s = start;
    const long before = allocations;
    for (auto _ : state) {
        s.tw1 = start.tw1, s.tw2 = start.tw2;  // the same iteration every time
        benchmark::DoNotOptimize(evaluateConfiguration(s, b.report));
    }
    state.counters["allocations"] = double(allocations - before);
}
BENCHMARK(BM_EvaluateConfiguration);

// The search as the dialog runs it (the counter and the progress into a screen model without a
// display), or silent as the answer key runs it.
void search(benchmark::State& state, float variant, bool silent = false) {
    Bench b;
    SilentReport quiet;
    CalcReport& report = silent ? static_cast<CalcReport&>(quiet) : b.report;
    const DesignState start = beforeSearch(report, variant);
    DesignState s = start;
    SearchStats stats;
    long searchAllocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        s = start;
        const long before = allocations;
        state.ResumeTiming();
        if (optimizeDesign(s, report, stats) != CalcOutcome::Done)
            state.SkipWithError("search did not finish");
        searchAllocations = allocations - before;
    }
    state.counters["evaluations"] = double(stats.evaluations);
    state.counters["allocations"] = double(searchAllocations);
}

void BM_SearchDemonstration(benchmark::State& state) {
    search(state, 849);
}
BENCHMARK(BM_SearchDemonstration)->Unit(benchmark::kMicrosecond);

void BM_SearchSlowestVariant(benchmark::State& state) {
    search(state, kSlowestVariant);
}
BENCHMARK(BM_SearchSlowestVariant)->Unit(benchmark::kMicrosecond);

void BM_SearchDemonstrationSilent(benchmark::State& state) {
    search(state, 849, true);
}
BENCHMARK(BM_SearchDemonstrationSilent)->Unit(benchmark::kMicrosecond);

void BM_SearchSlowestVariantSilent(benchmark::State& state) {
    search(state, kSlowestVariant, true);
}
BENCHMARK(BM_SearchSlowestVariantSilent)->Unit(benchmark::kMicrosecond);

void BM_SolveAllJson(benchmark::State& state) {
    const std::vector<float> variants = allVariants();
    for (auto _ : state) benchmark::DoNotOptimize(answerKey(variants, true));
}
BENCHMARK(BM_SolveAllJson)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelm

BENCHMARK_MAIN();
