// The title block and the instructions shown at start-up.
#include <initializer_list>
#include <string>
#include <vector>

#include "base/cp866.h"
#include "screens/screens.h"

namespace kelm {

namespace {

// A text with its own fixed place; rows and columns count from 1.
struct PlacedText {
    int row;
    int col;
    std::string text;
};

// Starts at the cursor and ends each text with endLine, so the next call carries on below without
// a locate. A text of exactly 80 characters has already wrapped by then, and its endLine skips one
// more row.
void printLines(Console& con, const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        con.printText(line);
        con.endLine();
    }
}

std::vector<std::string> converted(std::initializer_list<const char*> texts) {
    std::vector<std::string> out;
    for (const char* t : texts) out.push_back(cp866(t));
    return out;
}

}  // namespace

void showTitleScreen(Console& con) {
    // The static tables are built once, on the first call, and reused after that.
    static const PlacedText kTitle[] = {
        {3, 10, cp866("ДАРВЕЛ")},
        {5, 20, cp866("КАФЕДРА ЛУНГАР")},
        {7, 30, cp866("Автор ТАЛЬВЕ")},
        {9, 17, cp866("РАСЧЕТ И ОПТИМИЗАЦИЯ НА ЭВМ ТЕПЛООБМЕННОГО АППАРАТА")},
    };
    static const std::vector<std::string> kAnswers = converted({
        "     Работа с программой производится в диалоговом режиме. Ответы на вопросы,  ",
        " которые появляются на экране дисплея после звукового сигнала, могут содержать ",
        "   - 'да' либо   - 'нет'.                                                      ",
    });
    static const std::vector<std::string> kData = converted({
        "     Ввод данных для расчетов осуществляется из заранее подготовленной таблицы,",
        " при этом не допускается наличия среди данных нулевых значений или пропусков.  ",
        "     Перед началом расчета исходные данные представляются на экране дисплея.   ",
        "     После окончания работы результаты расчетов могут быть напечатаны, для чего",
        " необходимо подготовить к работе печатающее устройство и нажать клавишу         ",
    });
    static const std::vector<std::string> kPrintKey =
        converted({"                                 <Print Screen>                                "});
    static const std::vector<std::string> kDemo = converted({
        "     Для демонстрации работы программы может быть проведен расчет одного из    ",
        " вариантов. С целью сокращения времени, исходные данные для демонстрационного  ",
        " расчета введены в программу и выводятся на экран при ее выполнении.           ",
    });

    con.setTextMode();
    con.locate(1, 1);
    con.setColor(1, 3);
    con.clearScreen();

    con.setColor(14, 4);
    for (const auto& t : kTitle) {
        con.locate(t.row, t.col);
        con.printText(t.text);
        con.endLine();
    }

    con.setColor(15, 9);
    con.locate(11, 1);
    printLines(con, kAnswers);

    con.setColor(12, 9);
    // The texts above took rows 11 to 13. The third has three blanks before each dash, and the
    // letters go into the middle one, at columns 2 and 16. If that text changes, these columns
    // must move with it.
    con.locate(13, 2);
    con.printText("y");
    con.endLine();
    con.locate(13, 16);
    con.printText("n");
    // Moves from row 13 to row 14, where the five texts of kData start without a locate of their
    // own.
    con.endLine();

    con.setColor(15, 9);
    printLines(con, kData);  // the last line fills all 80 columns: row 19 stays as cleared

    // kData ended on row 18 and its full last line skipped row 19, so this text lands on row 20
    // and kDemo on rows 21 to 23.
    con.setColor(12, 9);
    printLines(con, kPrintKey);

    con.setColor(15, 9);
    printLines(con, kDemo);  // leaves the cursor at row 24, column 1
}

}  // namespace kelm
