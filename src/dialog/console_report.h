// The calculation's messages, question and search progress on the console, in the cells and order
// the dialog shows them.
#pragma once

#include "calc/report.h"
#include "console/console.h"

namespace kelm {

class ConsoleReport final : public CalcReport {
  public:
    explicit ConsoleReport(Console& con) : con_(con) {}

    // "ИЗМЕНИТЕ ТЕМПЕРАТУРУ СТЕНКИ В ПЕРВОМ ПРИБЛИЖЕНИИ" in 14 on 4 at row 10, column 15, a beep.
    void wallCheckFailed() override;
    // "НЕВЕРНО ЗАДАНЫ РАЗМЕРЫ ТРУБ" in 14 on 4 at row 20, column 20, a beep; the question
    // "ВВЕСТИ НОВЫЕ ДАННЫЕ y/n" at row 22, column 20.
    std::string tubeSizesWrong() override;
    // The plain message of the bound: 14 on 4, row 8, column 15, a beep; above the repeat question
    // (row 10), which follows.
    void limitReached(LimitKind kind) override;
    // The counter at row 3, column 38 in 12 on 14.
    void evaluationCounter(float calcCount) override;
    // DF in percent (12 on 4), Fzad (10 on 4) and Fopt (15 on 4) on rows 21–23 from column 2.
    void searchProgress(float df, float fzad, float fopt) override;

  private:
    Console& con_;
};

}  // namespace kelm
