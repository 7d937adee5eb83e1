// The calculation's messages and the search's progress on the console.
#include "dialog/console_report.h"

#include <bit>
#include <cstring>

#include "base/cp866.h"

namespace kelm {

// The text is converted to code page 866 once, on the first call, and reused. The cursor ends at
// row 1, column 1, while the colour stays 14 on 4 for whatever is written next.
void ConsoleReport::wallCheckFailed() {
    static const std::string kMessage = cp866("ИЗМЕНИТЕ ТЕМПЕРАТУРУ СТЕНКИ В ПЕРВОМ ПРИБЛИЖЕНИИ");
    con_.setColor(14, 4);
    con_.locate(10, 15);
    con_.beep();
    con_.printText(kMessage);
    con_.endLine();
    con_.locate(1, 1);
}

// Returns the typed answer as it was read, without judging it; the cursor is sent home only after
// the input is complete.
std::string ConsoleReport::tubeSizesWrong() {
    static const std::string kMessage = cp866("НЕВЕРНО ЗАДАНЫ РАЗМЕРЫ ТРУБ");
    static const std::string kQuestion = cp866("ВВЕСТИ НОВЫЕ ДАННЫЕ y/n");
    con_.setColor(14, 4);
    con_.locate(20, 20);
    con_.beep();
    con_.printText(kMessage);
    con_.endLine();
    con_.locate(22, 20);
    std::string answer = con_.inputText(kQuestion);
    con_.locate(1, 1);
    return answer;
}

void ConsoleReport::limitReached(LimitKind kind) {
    static const std::string kWall = cp866("ТЕМПЕРАТУРА СТЕНКИ НЕ СХОДИТСЯ - РАСЧЕТ ПРЕРВАН");
    static const std::string kSearch = cp866("ОПТИМУМ НЕ НАЙДЕН ЗА ДОПУСТИМОЕ ЧИСЛО ШАГОВ - РАСЧЕТ ПРЕРВАН");
    con_.setColor(14, 4);
    con_.locate(8, 15);
    con_.beep();
    con_.printText(kind == LimitKind::WallIteration ? kWall : kSearch);
    con_.endLine();
    con_.locate(1, 1);
}

void ConsoleReport::evaluationCounter(float calcCount) {
    con_.locate(3, 38);
    con_.setColor(12, 14);
    con_.printNumber(calcCount);
    con_.endLine();
}

// Matching values are not enough: the cells on the screen must also match the recorded ones, so
// anything written over these rows since then forces a full rewrite. Comparing bits rather than
// floats makes a NaN equal to itself and keeps 0 and -0 apart.
bool ConsoleReport::progressStandsThere(std::uint32_t df, std::uint32_t fzad, std::uint32_t fopt) const {
    // A pending Ctrl+C ends the program at this output, as at any other.
    if (!progress_.valid || df != progress_.df || fzad != progress_.fzad || fopt != progress_.fopt ||
        con_.mode() != ScreenMode::Text || interruptRequested())
        return false;
    const TextGrid& g = con_.textScreen();
    for (int r = 0; r < kProgressRows; ++r) {
        const int n = progress_.length[r];
        // A row's cells lie side by side in the grid, and a Cell is two plain bytes, so one
        // comparison covers characters and colours together.
        if (std::memcmp(&g.at(kProgressRow + r, 2), progress_.cells[r].data(), sizeof(Cell) * n) != 0)
            return false;
    }
    return true;
}

void ConsoleReport::searchProgress(float df, float fzad, float fopt) {
    const std::uint32_t dfBits = std::bit_cast<std::uint32_t>(df);
    const std::uint32_t fzadBits = std::bit_cast<std::uint32_t>(fzad);
    const std::uint32_t foptBits = std::bit_cast<std::uint32_t>(fopt);
    if (progressStandsThere(dfBits, fzadBits, foptBits)) {
        // Where the last line end below leaves the cursor, in the last colour.
        con_.locate(kProgressRow + kProgressRows, 1);
        con_.setColor(15, 4);
        return;
    }
    // The record stays invalid until all three rows are written and checked, so leaving early
    // cannot make a half-written picture count as present.
    progress_.valid = false;
    bool inPlace = con_.mode() == ScreenMode::Text;
    // The cells from column 2 to the cursor of the row just written.
    const auto keep = [&](int r) {
        // With the cursor at column 13 after an 11-character text, n is 13 - 2 = 11. The limit of
        // 79 is the size of the record's row, columns 2 to 80.
        const int n = con_.cursorCol() - 2;
        if (con_.cursorRow() != kProgressRow + r || n < 0 || n > 79) {
            inPlace = false;
            return;
        }
        progress_.length[r] = n;
        std::memcpy(progress_.cells[r].data(), &con_.textScreen().at(kProgressRow + r, 2), sizeof(Cell) * n);
    };
    con_.locate(21, 2);
    con_.setColor(12, 4);
    // DF arrives as a fraction: 0.125 is shown as 12.5.
    con_.printUsing("  DF= ##.#", 100.0 * df);
    con_.printText("%");
    keep(0);
    con_.endLine();
    con_.locate(22, 2);
    con_.setColor(10, 4);
    con_.printUsing("Fzad=###.##", fzad);
    keep(1);
    con_.endLine();
    con_.locate(23, 2);
    con_.setColor(15, 4);
    con_.printUsing("Fopt=###.##", fopt);
    keep(2);
    con_.endLine();
    // The shortcut above puts the cursor at row 24, column 1 without writing, so the record is
    // accepted only if real writing ended there too.
    if (inPlace && con_.cursorRow() == kProgressRow + kProgressRows && con_.cursorCol() == 1) {
        progress_.df = dfBits;
        progress_.fzad = fzadBits;
        progress_.fopt = foptBits;
        progress_.valid = true;
    }
}

}  // namespace kelm
