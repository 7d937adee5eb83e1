// The picture of the exchanger shown while the search runs: shell, tube bundle between two tube
// sheets, the hot fluid's arrows and the water's nozzles, arrows and captions.
#include <string>

#include "base/cp866.h"
#include "screens/screens.h"

namespace kelm {

namespace {

// The texts in which the two flow schemes differ: the captions and the arrows of the water.
struct SchemeTexts {
    std::string scheme;     // row 7
    std::string waterTop1;  // rows 8, 9: the water's caption at the upper left
    std::string waterTop2;
    std::string arrowTop;     // row 10
    std::string arrowBottom;  // row 18
    std::string waterLow1;    // rows 19, 20: the caption at the lower right
    std::string waterLow2;
    std::string shellNarrow;  // the shell rows, 39 and 40 characters from column 22
    std::string shellWide;
};

const SchemeTexts& schemeTexts(bool coCurrent) {
    static const SchemeTexts kCoCurrent = {
        cp866("                                  (прямоток)"),
        cp866("                          Вход холодного теплоносителя"),
        cp866("                          в межтрубный канал"),
        cp866("                    --->"),
        cp866("                                                       --->"),
        cp866("                                        Выход холодного"),
        cp866("                                        теплоносителя"),
        cp866("             --->                      "),
        cp866("             --->                       "),
    };
    static const SchemeTexts kCounterCurrent = {
        cp866("                                  (противоток)"),
        cp866("                          Выход холодного"),
        cp866("                          теплоносителя"),
        cp866("                    <---"),
        cp866("                                                       <---"),
        cp866("                                                   Вход холодного теплоносителя"),
        cp866("                                                   в межтрубный канал"),
        cp866("             <---                      "),
        cp866("             <---                       "),
    };
    return coCurrent ? kCoCurrent : kCounterCurrent;
}

void line(Console& con, const std::string& text) {
    con.printText(text);
    con.endLine();
}

void at(Console& con, int row, int col, int fg, int bg, const std::string& text) {
    con.setColor(fg, bg);
    con.locate(row, col);
    con.printText(text);
}

}  // namespace

void drawFlowSchematic(Console& con, bool coCurrentScheme) {
    static const std::string kTitle = cp866("                         СХЕМА ТЕПЛООБМЕННОГО АППАРАТА");
    static const std::string kHotIn = cp866(" Вход горячего");
    static const std::string kHotCaption =
        cp866(" теплоносителя                                                  Выход горячего");
    static const std::string kHotCaption2 =
        cp866(" в трубы                                                        теплоносителя");
    static const std::string kHotArrows =
        "            --->                                                --->";
    static const std::string kTubes = "                     --->                 ";
    static const std::string kBlock = "  ";
    static const std::string kWideBlock = "    ";
    const SchemeTexts& t = schemeTexts(coCurrentScheme);

    // Captions: the first four rows in the colour current at the call.
    con.locate(6, 2);
    line(con, kTitle);
    line(con, t.scheme);
    line(con, t.waterTop1);
    line(con, t.waterTop2);
    con.setColor(10, 3);
    line(con, t.arrowTop);
    con.setColor(1, 3);
    line(con, kHotIn);
    line(con, kHotCaption);
    line(con, kHotCaption2);
    con.setColor(12, 3);
    line(con, kHotArrows);
    con.setColor(1, 3);
    for (int i = 0; i < 3; ++i) line(con, {});
    con.setColor(10, 3);
    line(con, t.arrowBottom);
    con.setColor(1, 3);
    line(con, t.waterLow1);
    line(con, t.waterLow2);

    // The exchanger: nozzles and shell in blue, tube sheets and tubes in magenta.
    at(con, 11, 24, 1, 9, kBlock);
    con.endLine();
    at(con, 12, 24, 1, 9, kBlock);
    con.endLine();
    at(con, 12, 22, 10, 9, t.shellNarrow);
    con.endLine();
    at(con, 12, 20, 1, 13, kBlock);
    con.endLine();
    at(con, 12, 60, 1, 13, kBlock);
    con.endLine();
    at(con, 13, 20, 12, 13, kTubes);
    con.endLine();
    at(con, 14, 22, 10, 9, t.shellWide);
    con.endLine();
    at(con, 14, 18, 1, 13, kWideBlock);
    con.endLine();
    at(con, 14, 60, 1, 13, kWideBlock);
    con.endLine();
    at(con, 15, 20, 12, 13, kTubes);
    con.endLine();
    at(con, 16, 22, 10, 9, t.shellNarrow);
    con.endLine();
    at(con, 16, 20, 1, 13, kBlock);
    con.endLine();
    at(con, 16, 22, 10, 9, t.shellWide);
    con.endLine();
    at(con, 16, 60, 1, 13, kBlock);
    con.endLine();
    at(con, 17, 55, 1, 9, kBlock);
    // One line end takes the cursor from the lower nozzle to row 18.
    con.setColor(1, 3);
    con.endLine();
}

}  // namespace kelm
