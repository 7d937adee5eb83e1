// The calculation's messages and the search's progress on the console.
#include "dialog/console_report.h"

#include "base/cp866.h"

namespace kelm {

void ConsoleReport::wallCheckFailed() {
    static const std::string kMessage = cp866("ИЗМЕНИТЕ ТЕМПЕРАТУРУ СТЕНКИ В ПЕРВОМ ПРИБЛИЖЕНИИ");
    con_.setColor(14, 4);
    con_.locate(10, 15);
    con_.beep();
    con_.printText(kMessage);
    con_.endLine();
    con_.locate(1, 1);
}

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

void ConsoleReport::searchProgress(float df, float fzad, float fopt) {
    con_.locate(21, 2);
    con_.setColor(12, 4);
    con_.printUsing("  DF= ##.#", 100.0 * df);
    con_.printText("%");
    con_.endLine();
    con_.locate(22, 2);
    con_.setColor(10, 4);
    con_.printUsing("Fzad=###.##", fzad);
    con_.endLine();
    con_.locate(23, 2);
    con_.setColor(15, 4);
    con_.printUsing("Fopt=###.##", fopt);
    con_.endLine();
}

}  // namespace kelm
