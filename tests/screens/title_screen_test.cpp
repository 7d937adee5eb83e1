/*
 * Checks the opening screen in full: texts, colours, blank rows, screen mode and final cursor.
 * titleLayout() builds the expected cells once from a cleared background, and the test compares
 * the result from two different starts, a text screen with leftovers and a graphics screen. Both
 * must lead to the same picture, so nothing of the earlier state may remain.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "screen_expect.h"
#include "screens/screens.h"

namespace kelm {
namespace {

using test::ExpectedScreen;
using test::sameCells;

constexpr auto kCyan = Attr::make(1, 3);
constexpr auto kTitle = Attr::make(14, 4);
constexpr auto kText = Attr::make(15, 1);
constexpr auto kRed = Attr::make(12, 1);

// Rows with no text, such as 19, 24 and 25, stay blank in blue on cyan. The captions colour just
// their own cells, while the rows of instructions carry their padding blanks in the text colour.
ExpectedScreen titleLayout() {
    ExpectedScreen e(Cell{' ', kCyan});
    e.put(3, 10, "ДАРВЕЛ", kTitle)
        .put(5, 20, "КАФЕДРА ЛУНГАР", kTitle)
        .put(7, 30, "Автор ТАЛЬВЕ", kTitle)
        .put(9, 17, "РАСЧЕТ И ОПТИМИЗАЦИЯ НА ЭВМ ТЕПЛООБМЕННОГО АППАРАТА", kTitle);
    const struct {
        int row;
        const char* text;
        std::uint8_t attr;
    } rows[] = {
        {11, "     Работа с программой производится в диалоговом режиме. Ответы на вопросы,  ", kText},
        {12, " которые появляются на экране дисплея после звукового сигнала, могут содержать ", kText},
        {13, " y - 'да' либо n - 'нет'.                                                      ", kText},
        {14, "     Ввод данных для расчетов осуществляется из заранее подготовленной таблицы,", kText},
        {15, " при этом не допускается наличия среди данных нулевых значений или пропусков.  ", kText},
        {16, "     Перед началом расчета исходные данные представляются на экране дисплея.   ", kText},
        {17, "     После окончания работы результаты расчетов могут быть напечатаны, для чего", kText},
        {18, " необходимо подготовить к работе печатающее устройство и нажать клавишу         ", kText},
        {20, "                                 <Print Screen>                                ", kRed},
        {21, "     Для демонстрации работы программы может быть проведен расчет одного из    ", kText},
        {22, " вариантов. С целью сокращения времени, исходные данные для демонстрационного  ", kText},
        {23, " расчета введены в программу и выводятся на экран при ее выполнении.           ", kText},
    };
    for (const auto& r : rows) e.put(r.row, 1, r.text, r.attr);
    // The two answer letters are repainted after the loop, which has just put the whole of row 13
    // in one colour; before it, their red would be lost.
    e.put(13, 2, "y", kRed).put(13, 16, "n", kRed);
    return e;
}

TEST(TitleScreen, LayoutAndColoursWhateverTheScreenShowedBefore) {
    const struct {
        const char* name;
        std::function<void(Console&)> before;
    } starts[] = {
        {"text screen with leftovers",
         [](Console& con) {
             con.setColor(2, 5);
             con.clearScreen();
             // Rows 19 and 25 hold no text in the layout, so these leftovers disappear only if the
             // screen is really cleared.
             con.locate(19, 1);
             con.printText("leftover on row 19");
             con.locate(25, 70);
             con.printText("row 25");
         }},
        {"graphics screen",
         [](Console& con) {
             // The title must switch back to text mode by itself from here.
             con.enterGraphics();
             con.graphicsColors(2, 1);
             con.line(0, 0, 319, 199, 3);
         }},
    };
    for (const auto& start : starts) {
        NullDisplay display;
        ScriptKeyboard keys;
        Console con(display, keys, std::chrono::microseconds(0));
        // Each start gets a new console, so the graphics case does not inherit the leftovers of
        // the text case.
        start.before(con);
        showTitleScreen(con);
        EXPECT_EQ(con.mode(), ScreenMode::Text) << start.name;
        EXPECT_TRUE(sameCells(con.textScreen(), titleLayout().grid)) << start.name;
        // The cursor waits in the row under the last instruction, and the instruction colour stays
        // current, not the background's.
        EXPECT_EQ(con.cursorRow(), 24) << start.name;
        EXPECT_EQ(con.cursorCol(), 1) << start.name;
        EXPECT_EQ(con.currentAttr(), kText) << start.name;
    }
}

}  // namespace
}  // namespace kelm
