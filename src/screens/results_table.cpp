// The results table: the given design beside the best design of the search.
#include <string>
#include <vector>

#include "base/cp866.h"
#include "base/fault.h"
#include "screens/screens.h"

namespace kelm {

namespace {

// One cell of the table. The last member may be left out of an initializer and is then false; the
// two entries of row 11 set it. An entry without a picture carries 0 as a value that is not read.
struct TableValue {
    int row;
    int col;
    const char* picture;  // null: the hot fluid's name as text
    double value;
    int fg;
    int bg;
    bool reciprocal = false;  // shows 1 / value, so that a zero value stops with a division by zero
};

// Sets the colour anew for each value, so the colour of the last entry stays in force after the
// return. fluidName serves the entries without a picture, which is why a column's values and its
// fluid name are passed together.
void writeValues(Console& con, const std::vector<TableValue>& values, const std::string& fluidName) {
    for (const auto& v : values) {
        con.setColor(v.fg, v.bg);
        con.locate(v.row, v.col);
        // The reciprocal is taken at the moment of printing: a stored 0.004 appears as 250. When
        // the division stops on a zero, the entries before it are already on the screen and the
        // later ones are not written.
        if (v.picture == nullptr)
            con.printText(fluidName);
        else
            con.printUsing(v.picture, v.reciprocal ? checked::div(1.0, v.value) : v.value);
        con.endLine();
    }
}

}  // namespace

// Builds the screen in layers: heading on row 1, empty frame on rows 2 to 23, footer on row 24,
// then the numbers over the frame's blanks. The rows and columns of the values are fixed numbers,
// so a line added to kFrame moves the labels but not the values, and would also push the frame
// into the footer's row.
void showResultsTable(const DesignState& s, Console& con) {
    static const std::string kName = cp866(" Фамилия И.О.: ");
    static const std::string kGroup = cp866("  Группа: ");
    static const std::string kVariant = cp866("  Вариант N");
    static const std::string kCount = cp866(" N=");
    static const std::string kFooter =
        cp866("       ДЛЯ РАСПЕЧАТКИ РЕЗУЛЬТАТОВ РАСЧЕТА НАЖМИТЕ КЛАВИШУ <PRINT SCREEN>");
    // Converted once and reused. The lines must keep their width of 76 characters: the borders at
    // columns 34, 55 and 76, and from row 15 also at 45 and 66, bound the fields that the values
    // are printed into.
    static const std::vector<std::string> kFrame = [] {
        std::vector<std::string> lines;
        for (const char* line : {
                 "┌────────────────────────────────┬────────────────────┬────────────────────┐",
                 "│     ПАРАМЕТРЫ                  │Заданный вариант    │Оптимизиров. вариант│",
                 "├────────────────────────────────┼────────────────────┼────────────────────┤",
                 "│Тепловой поток, Вт              │                    │                    │",
                 "│Площадь поверхн.теплообмена,кв.м│                    │                    │",
                 "│Диаметр кожуха / Экв.диаметр, м │         /          │          /         │",
                 "│Внутренний диаметр труб, м      │                    │                    │",
                 "│Длинна труб, м                  │                    │                    │",
                 "│Мощность на прокачку, Вт        │                    │                    │",
                 "│Коэффициент эффективности       │                    │                    │",
                 "│Коэфф.теплопередачи,Вт/(кв.м*К) │                    │                    │",
                 "│Средний температурный напор, C  │                    │                    │",
                 "│Число труб, шт.                 │                    │                    │",
                 "│Теплоносители:                  │          │  ВОДА   │          │  ВОДА   │",
                 "│Температура стенки, C           │          │         │          │         │",
                 "│Скорость движения, м/с          │          │         │          │         │",
                 "│Число Рейнольдса                │          │         │          │         │",
                 "│Коэфф.теплоотдачи, Вт/(кв.м*К)  │          │         │          │         │",
                 "│Мощность на прокачку, Вт        │          │         │          │         │",
                 "│Коэффициент гидр. сопротивления │          │         │          │         │",
                 "│Число Прандтля при t стенки     │          │         │          │         │",
                 "└────────────────────────────────┴──────────┴─────────┴──────────┴─────────┘",
             })
            lines.push_back(cp866(line));
        return lines;
    }();

    // The screen is cleared and the name, group and variant are printed in the colour current at
    // the call; the first colour set here is that of the N= field.
    con.clearScreen();
    con.locate(1, 1);
    con.printText(kName);
    con.printText(s.studentName);
    con.endLine();
    // The name starts at column 16 after its label and has 19 columns up to here. The group starts
    // at column 45 and has 5 before the variant's label at 50 covers the rest.
    con.locate(1, 35);
    con.printText(kGroup);
    con.printText(s.groupName);
    con.endLine();
    con.locate(1, 50);
    con.printText(kVariant);
    con.printNumber(s.variantShown);
    con.locate(1, 68);
    con.setColor(14, 4);
    con.printText(kCount);
    con.printNumber(s.calcNo);
    // Ends the N= field's 14, 4, so that the frame and the footer are drawn in 1, 3.
    con.setColor(1, 3);

    con.locate(2, 1);
    for (const auto& line : kFrame) {
        con.printText(line);
        con.endLine();
    }
    // Row 24 is the one below the bottom border. No line end follows the footer, as the values are
    // placed by their own positions.
    con.locate(24, 1);
    con.printText(kFooter);

    // The given design. Row 7 holds two values around the slash at column 44: the first fills
    // columns 36 to 42, the second starts at 46. From row 16 on the left field is the hot fluid's
    // (index 1) and the right one the water's (index 2). The surface on row 6 stands out in 15, 4.
    writeValues(
        con,
        {
            {5, 38, "#########", s.heatFlowGiven, 1, 3}, {6, 40, "####.##", s.Fzad, 15, 4},
            {7, 36, "##.####", s.shellDiamGiven, 1, 3},  {7, 46, "##.####", s.deGiven, 1, 3},
            {8, 40, "##.####", s.dvnGiven, 1, 3},        {9, 40, "####.##", s.lengthGiven, 1, 3},
            {10, 40, "#####.#", s.powerGiven, 1, 3},     {11, 40, "#######", s.powerRatioGiven, 1, 3, true},
            {12, 40, "#######", s.kGiven, 1, 3},         {13, 40, "#####.#", s.DtcpGiven, 1, 3},
            {14, 41, "#####", s.tubesGiven, 1, 3},       {15, 36, nullptr, 0, 1, 3},
            {16, 35, "#####.#", s.tw1Given, 1, 3},       {16, 46, "#####.#", s.tw2Given, 1, 3},
            {17, 35, "####.##", s.w1Given, 1, 3},        {17, 46, "####.##", s.w2Given, 1, 3},
            {18, 35, "#######", s.re1Given, 1, 3},       {18, 46, "#######", s.re2Given, 1, 3},
            {19, 35, "#######", s.alpha1Given, 1, 3},    {19, 46, "#######", s.alpha2Given, 1, 3},
            {20, 36, "#######.#", s.power1Given, 1, 3},  {20, 46, "######.#", s.power2Given, 1, 3},
            {21, 35, "##.####", s.xi1Given, 1, 3},       {21, 46, "##.####", s.xi2Given, 1, 3},
            {22, 35, "#####.#", s.prWall1Given, 1, 3},   {22, 46, "#####.#", s.prWall2Given, 1, 3},
        },
        s.hotFluidName);
    // With "n" the right half stays an empty frame. The return also comes before the division by
    // powerRatioOpt, so a zero there does not matter in this case. The last given value was
    // written in 1, 3, so that colour is left behind here as well.
    if (s.optimizeAnswer == "n") return;

    // The same cells for the best design, further right: by 22 columns on rows 6 to 14 (40 becomes
    // 62), by 21 on rows 15 to 22 (35 becomes 56, 46 becomes 67). Row 5 is the exception, with 24
    // columns and a picture one digit shorter. A value moved or given another picture above
    // usually needs the same change here.
    writeValues(
        con,
        {
            {5, 62, "########", s.heatFlowOpt, 10, 3}, {6, 62, "####.##", s.Fopt, 15, 4},
            {7, 58, "##.####", s.shellDiamOpt, 10, 3}, {7, 68, "##.####", s.deOpt, 10, 3},
            {8, 62, "##.####", s.dvnOpt, 10, 3},       {9, 62, "####.##", s.lengthOpt, 10, 3},
            {10, 62, "#####.#", s.powerOpt, 10, 3},    {11, 62, "#######", s.powerRatioOpt, 10, 3, true},
            {12, 62, "#######", s.kOpt, 10, 3},        {13, 62, "#####.#", s.DtcpOpt, 10, 3},
            {14, 63, "#####", s.tubesOpt, 10, 3},      {15, 57, nullptr, 0, 1, 3},
            {16, 56, "#####.#", s.tw1Opt, 10, 3},      {16, 67, "#####.#", s.tw2Opt, 10, 3},
            {17, 56, "####.##", s.w1Opt, 10, 3},       {17, 67, "####.##", s.w2Opt, 10, 3},
            {18, 56, "#######", s.re1Opt, 10, 3},      {18, 67, "#######", s.re2Opt, 10, 3},
            {19, 56, "#######", s.alpha1Opt, 10, 3},   {19, 67, "#######", s.alpha2Opt, 10, 3},
            {20, 57, "#######.#", s.power1Opt, 10, 3}, {20, 67, "######.#", s.power2Opt, 10, 3},
            {21, 56, "##.####", s.xi1Opt, 10, 3},      {21, 67, "##.####", s.xi2Opt, 10, 3},
            {22, 56, "#####.#", s.prWall1Opt, 10, 3},  {22, 67, "#####.#", s.prWall2Opt, 10, 3},
        },
        s.hotFluidName);
    // The last value above was written in 10, 3; this leaves the caller the same colour as the
    // early return does.
    con.setColor(1, 3);
}

}  // namespace kelm
