// What the calculation shows while it runs: its messages, the search's progress and the one question
// it asks. The dialog shows them on the screen; the answer key and the benchmarks pass a silent one.
#pragma once

#include <string>

namespace kelm {

// The iteration bound that ended a calculation.
enum class LimitKind { WallIteration, Search };

class CalcReport {
  public:
    virtual ~CalcReport() = default;
    // The heat balance's first wall temperatures equal a mean temperature.
    virtual void wallCheckFailed() = 0;
    // Impossible tube sizes or a given bundle that does not fit: tells so and asks whether to enter new
    // data; returns the answer.
    virtual std::string tubeSizesWrong() = 0;
    // An iteration bound was reached; the calculation ends.
    virtual void limitReached(LimitKind kind) = 0;
    // While the search runs: the number of the evaluation whose wall-temperature passes begin.
    virtual void evaluationCounter(float calcCount) = 0;
    // Before a grid point of the search while the best design is no larger than the given one: the
    // relative gain DF, the given area and the best one.
    virtual void searchProgress(float df, float fzad, float fopt) = 0;
};

// Shows nothing; declines to enter new data.
class SilentReport final : public CalcReport {
  public:
    void wallCheckFailed() override {}
    std::string tubeSizesWrong() override { return "n"; }
    void limitReached(LimitKind) override {}
    void evaluationCounter(float) override {}
    void searchProgress(float, float, float) override {}
};

}  // namespace kelm
