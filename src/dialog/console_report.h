// The calculation's messages, question and search progress on the console, in the cells and order
// the dialog shows them.
#pragma once

#include <array>
#include <cstdint>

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
    // DF in percent (12 on 4), Fzad (10 on 4) and Fopt (15 on 4) on rows 21–23 from column 2. When
    // the same values stand there already, as this report left them, only the cursor and the colour
    // are put where writing them leaves them.
    void searchProgress(float df, float fzad, float fopt) override;

  private:
    static constexpr int kProgressRow = 21, kProgressRows = 3;
    // The progress rows as the last writing left them (the cells from column 2 on), and its values.
    struct Progress {
        bool valid = false;
        std::uint32_t df = 0, fzad = 0, fopt = 0;  // the values' bits
        std::array<int, kProgressRows> length{};
        std::array<std::array<Cell, 79>, kProgressRows> cells;
    };
    bool progressStandsThere(std::uint32_t df, std::uint32_t fzad, std::uint32_t fopt) const;

    Console& con_;
    Progress progress_;
};

}  // namespace kelm
