// The input-data screens: the empty frame, the task's values under their labels, and the
// demonstration's display that fills the frame one value at a time.
#include <string>
#include <vector>

#include "base/cp866.h"
#include "screens/screens.h"

namespace kelm {

namespace {

constexpr int kValuePause = 550;

// One value of the frame: a picture-formatted number, or a text when picture is null.
struct FrameValue {
    int row;
    int col;
    const char* picture;
    float value;
    // Not owned: it points at a string of the DesignState, so an entry must not outlive the state.
    // writeValue() chooses by this pointer, not by picture; an entry with a number has to leave it
    // null.
    const std::string* text;
};

// Prints in the colour current at the call. The position is absolute, so the order of the entries
// decides when a value appears, not where.
void writeValue(Console& con, const FrameValue& v) {
    con.locate(v.row, v.col);
    if (v.text != nullptr)
        con.printText(*v.text);
    else
        con.printUsing(v.picture, v.value);
    con.endLine();
}

// The pictures of the fluid columns, rows 8 to 16.
constexpr const char* kFluidPictures[] = {"###.#",  "###.#",    "####.#", "###.#",   "####.#",
                                          "#.####", "#.######", "####.#", "#.######"};

// values[i], kFluidPictures[i] and row 8 + i belong together by index: i = 5 is lambda1, printed
// as #.#### on row 13, beside the label of the thermal conductivity. A property added or moved
// must change place in the pictures, in both columns and in the frame's labels alike, and the
// count 9 with them.
std::vector<FrameValue> hotColumn(const DesignState& s) {
    const float values[] = {s.t1In, s.t1Out, s.cp1Mean, s.t1Mean, s.cp1, s.lambda1, s.mu1, s.rho1, s.beta1};
    std::vector<FrameValue> out;
    for (int i = 0; i < 9; ++i) out.push_back({8 + i, 50, kFluidPictures[i], values[i], nullptr});
    return out;
}

// Keeps the index order of hotColumn(), as both share the pictures and the row labels.
// showInputData() also pairs the two results by index, which needs them equally long.
std::vector<FrameValue> waterColumn(const DesignState& s) {
    const float values[] = {s.t2In, s.t2Out, s.cp2Mean, s.t2Mean, s.cp2, s.lambda2, s.mu2, s.rho2, s.beta2};
    std::vector<FrameValue> out;
    for (int i = 0; i < 9; ++i) out.push_back({8 + i, 67, kFluidPictures[i], values[i], nullptr});
    return out;
}

}  // namespace

// Draws from the cursor in the current colour, so the caller sets both first. The values' rows are
// fixed numbers that fit a frame with its top border on row 2: its 16 lines then fill rows 2 to
// 17.
void drawInputFrame(Console& con) {
    // Converted once, at the first call, and kept. CP866 has one byte a character, so an offset in
    // a converted line is also a screen column.
    static const std::vector<std::string> kFrame = [] {
        std::vector<std::string> lines;
        for (const char* line : {
                 "┌───────────────────────────────────────────────────────────────────────────┐",
                 "│Расход теплонос. в трубах,кг/с       Число труб,шт.                        │",
                 "│Внутренний диаметр кожуха,м          Толщина стенки трубы,м                │",
                 "│Внутренний диаметр труб,м            Теплопров. м-ла труб,Вт/(м*К)         │",
                 "├───────────────────────────────────────────┬──────────────────┬────────────┤",
                 "│Схема движения теплоносителей:             │В трубах          │     ВОДА   │",
                 "│Температура на входе, С                    │                  │            │",
                 "│Температура  на выходе, С                  │                  │            │",
                 "│Средняя удельная теплоемкость, Дж/(кг*К)   │                  │            │",
                 "│Средняя теммпература, С                    │                  │            │",
                 "│Удельная теплоемкость, Дж/(кг*К)           │                  │            │",
                 "│Теплопроводность, Вт/(м*К)                 │                  │            │",
                 "│Коэфф. динамической вязкости, Па*с         │                  │            │",
                 "│Плотность, кг/куб.м                        │                  │            │",
                 "│Объемный коэфф. термического расщирения,1/К│                  │            │",
                 "└───────────────────────────────────────────┴──────────────────┴────────────┘",
             })
            lines.push_back(cp866(line));
        return lines;
    }();
    for (size_t i = 0; i < kFrame.size(); ++i) {
        con.printText(kFrame[i]);
        // No line end after the bottom border: the cursor stays on its row.
        if (i + 1 < kFrame.size()) con.endLine();
    }
}

// Shows the values without pauses and draws over what is on the screen, as it does not clear it.
// The title's line end takes the cursor from row 1 to row 2, where the frame must begin for the
// values to meet their labels.
void showInputData(const DesignState& s, Console& con) {
    static const std::string kTitle = cp866("Исходные данные для выполнения расчетов. ");
    con.locate(1, 18);
    con.setColor(1, 3);
    con.printText(kTitle);
    con.endLine();
    drawInputFrame(con);

    con.setColor(10, 3);
    // The diameters come from shellDiamShown and dvnShown, while the animated screen prints
    // shellDiam and DVN, the latter with three decimals instead of four.
    std::vector<FrameValue> values = {
        {3, 32, "##.#", s.g1, nullptr},
        {5, 71, "###.#", s.wallConductivity, nullptr},
        {4, 32, "#.##", s.shellDiamShown, nullptr},
        {5, 32, "#.####", s.dvnShown, nullptr},
        {4, 71, "#.###", s.DST, nullptr},
        {3, 71, "###", s.tubeCount, nullptr},
        {7, 32, nullptr, 0, &s.schemeName},
        {7, 54, nullptr, 0, &s.hotFluidName},
    };
    const auto hot = hotColumn(s);
    const auto water = waterColumn(s);
    // Hot and water values alternate, so the output goes row by row: (8, 50), (8, 67), (9, 50) and
    // so on.
    for (size_t i = 0; i < hot.size(); ++i) {
        values.push_back(hot[i]);
        values.push_back(water[i]);
    }
    for (const auto& v : values) writeValue(con, v);

    con.enterPause();
}

// The state is not const because the answer to the prompt is kept in s.yesNoAnswer, where it stays
// after the return.
void showInputDataAnimated(DesignState& s, Console& con) {
    static const std::string kReady = cp866("ГОТОВЫ ЛИ ВЫ К ВВОДУ ДАННЫХ y/n ");
    static const std::string kName = cp866("Фамилия И.О.: ");
    static const std::string kGroup = cp866("  Группа: ");
    static const std::string kVariant = cp866("  Вариант N");

    con.setColor(1, 3);
    con.clearScreen();
    con.locate(2, 1);
    drawInputFrame(con);
    con.locate(23, 20);
    con.beep();
    con.setColor(14, 4);
    s.yesNoAnswer = con.inputText(kReady);
    // drawInputFrame() sets no colour: without this the second frame would come out in the
    // prompt's 14, 4.
    con.setColor(1, 3);
    con.clearScreen();
    // Exactly "n" leaves, with the screen cleared; another answer, an empty one too, goes on to
    // the display.
    if (s.yesNoAnswer == "n") {
        con.locate(1, 1);
        con.clearScreen();
        return;
    }

    con.locate(2, 1);
    drawInputFrame(con);

    // The three heading fields share row 1 at fixed columns. The label takes 14 characters from
    // column 2, so the name starts at column 16 and has 19 columns before the group's label at 35
    // overwrites it.
    con.locate(1, 2);
    con.setColor(1, 3);
    con.printText(kName);
    con.setColor(4, 3);
    con.printText(s.studentName);
    con.endLine();
    con.pause(kValuePause);
    con.locate(1, 35);
    con.setColor(1, 3);
    con.printText(kGroup);
    con.setColor(4, 3);
    con.printText(s.groupName);
    con.endLine();
    con.pause(kValuePause);
    con.locate(1, 55);
    con.setColor(1, 3);
    con.printText(kVariant);
    con.setColor(4, 3);
    con.printNumber(s.variantNo);
    con.endLine();
    con.pause(kValuePause);

    std::vector<FrameValue> values = {
        {3, 33, "##.#", s.g1, nullptr},     {4, 33, "#.##", s.shellDiam, nullptr},
        {5, 33, "#.###", s.DVN, nullptr},   {3, 71, "###", s.tubeCount, nullptr},
        {4, 71, "#.###", s.DST, nullptr},   {5, 71, "###.#", s.wallConductivity, nullptr},
        {7, 32, nullptr, 0, &s.schemeName}, {7, 54, nullptr, 0, &s.hotFluidName},
    };
    // Here the hot column is filled from top to bottom before the water's, unlike the row by row
    // order of showInputData(); with a pause after each value the order is visible.
    for (const auto& v : hotColumn(s)) values.push_back(v);
    for (const auto& v : waterColumn(s)) values.push_back(v);
    con.setColor(4, 3);
    for (const auto& v : values) {
        writeValue(con, v);
        con.pause(kValuePause);
    }

    con.enterPause();
}

}  // namespace kelm
