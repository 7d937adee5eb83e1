// Variant decoding and the task constants.
#include "task/task_settings.h"

#include <cmath>

#include "base/cp866.h"
#include "base/fault.h"
#include "state/tables.h"

namespace kelm {
namespace {

// The nearest whole number, halves to the even neighbour.
int tableIndex(float v) {
    // lrint follows the current rounding mode, which is to nearest unless the program changes it.
    return static_cast<int>(std::lrint(v));
}

}  // namespace

// decodeVariant calls this for the demonstration as well as for a student task, so values set here
// replace those loaded earlier: givenPass "n" from the demonstration data becomes "y". relStep,
// gridSize, DST and wallConductivity are factors in the zero-value check of prepareOptimization
// and must stay nonzero.
void applyTaskConstants(DesignState& s) {
    s.wallTolerance = 0.01f;
    s.relStep = 0.001f;
    s.gridSize = 3;
    s.optimizeAnswer = "n";
    s.givenPass = "y";
    s.calcCount = 0;
    s.DST = 0.001f;
    s.wallConductivity = 18;
    s.DVN = 0.014f;
}

// Splits the number into a letter (the hundreds) and a number within the hundred, which selects
// both the fluid and the temperatures. When it returns false the decoding fields may already have
// changed, but the temperatures, sizes and flow rate have not.
bool decodeVariant(DesignState& s) {
    static const char* const kLetters[8] = {"A", "B", "C", "D", "E", "F", "G", "H"};
    static const std::string kCoCurrentName = cp866("ПРЯМОТОК");
    static const std::string kCounterCurrentName = cp866("ПРОТИВОТОК");
    struct NameRange {
        float below;
        std::string name;
    };
    static const NameRange kNames[6] = {
        {9, cp866(" ЭТАНОЛ ")},  {17, cp866(" БЕНЗОЛ ")}, {25, cp866(" АЦЕТОН ")},
        {33, cp866(" МЕТАНОЛ")}, {41, cp866(" МС-20  ")}, {49, cp866("ТР.МАСЛО")},
    };

    // Without the stage offset of a verified task.
    s.variantCode = s.variantNo < 1000 ? s.variantNo : store(double(s.variantNo) - 1000);

    int letter = 0;
    for (int k = 1; k <= 8; ++k) {
        // Both bounds are strict, so 300 matches no letter, while 315 gives letter C and row 15.
        if (100.0 * k < s.variantCode && s.variantCode < 100.0 * (k + 1)) {
            letter = k;
            s.variantLetter = kLetters[k - 1];
            s.variantRow = store(double(s.variantCode) - 100.0 * k);
            s.variantShown = s.variantCode;
        }
    }
    if (letter == 0) return false;
    s.variantCode = s.variantRow;  // the number within the hundred from here on

    // The hot fluid's block; a reduced row is below 10 and so never reduced again.
    s.fluidBase = 0;
    struct Block {
        float above, below, base;
    };
    static const Block kBlocks[5] = {{8, 17, 5}, {16, 25, 10}, {24, 33, 15}, {32, 41, 20}, {40, 50, 25}};
    for (const Block& b : kBlocks) {
        // For 315, row 15 lies between 8 and 17, so it becomes row 7 with fluidBase 5. Rows 1 to 8
        // match no block and keep base 0.
        if (b.above < s.variantRow && s.variantRow < b.below) {
            s.variantRow = store(double(s.variantRow) - b.above);
            s.fluidBase = b.base;
        }
    }

    // This comes after fluidBase is set, which interpolateProperties needs, and before the row
    // check, which would reject 849 because its reduced row is 9.
    if (s.demoAnswer == "y") {
        applyTaskConstants(s);
        return true;  // the demonstration keeps its own data
    }
    // Numbers 1 to 48 within the hundred have been reduced to 1 to 8 by now; 49 gives 9 and 50 to
    // 99 stay as they are, so a student task with those is refused.
    if (s.variantRow < 1 || s.variantRow > 8) return false;

    const ReferenceTables& tables = referenceTables();
    const TaskRow& row = tables.task(tableIndex(s.variantRow));
    // Numbers up to 32 use the first set of four temperatures, 33 to 40 the second and 41 to 48
    // the third; 145 therefore reads rowTemps 8 to 11.
    int set = 0;
    if (s.variantCode > 32) set = 1;
    if (s.variantCode > 40) set = 2;
    s.t1In = row.rowTemps[static_cast<size_t>(4 * set)];
    s.t1Out = row.rowTemps[static_cast<size_t>(4 * set + 1)];
    s.t2In = row.rowTemps[static_cast<size_t>(4 * set + 2)];
    s.t2Out = row.rowTemps[static_cast<size_t>(4 * set + 3)];
    s.coCurrent = row.rowCoCurrent;
    // Kept separately because prepareOptimization later overwrites coCurrent with "n".
    s.schemeOfTask = s.coCurrent;

    // The letter picks a second row of the same table: 315 takes its temperatures from row 7 but
    // its shell, tube count and flow rate from row 3.
    const TaskRow& letterRow = tables.task(letter);
    s.shellDiam = letterRow.letterShellDiam;
    s.tubeCount = letterRow.letterTubeCount;
    s.g1 = letterRow.letterFlowRate;

    if (s.variantCode > 32) {  // the two oils
        s.g1 = store(double(s.g1) / 3);
        if (letter <= 2)
            s.shellDiam = store(double(s.shellDiam) - 0.01);
        else if (letter <= 4)
            s.shellDiam = store(double(s.shellDiam) - 0.02);
    }

    // Copied after the oil correction, so the shown diameter is the reduced one.
    s.shellDiamShown = s.shellDiam;
    s.dvnShown = 0.014f;
    s.wallConductivity = 18;
    if (s.coCurrent == "y") s.schemeName = kCoCurrentName;
    if (s.coCurrent == "n") s.schemeName = kCounterCurrentName;

    applyTaskConstants(s);

    float above = 0;
    for (const NameRange& n : kNames) {
        if (above < s.variantCode && s.variantCode < n.below) s.hotFluidName = n.name;
        // Neighbouring ranges overlap by one, but the strict bounds leave one match for a whole
        // number: 16 fits only 8 to 17, and 17 only 16 to 25.
        above = n.below - 1;
    }
    return true;
}

}  // namespace kelm
