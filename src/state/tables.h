// The built-in task table (eight rows of sixteen values) and fluid property table (35 rows: water and
// six hot liquids, five temperatures each), as 32-bit values; property temperatures in °C.
#pragma once

#include <array>
#include <string>

namespace kelm {

struct TaskRow {
    // Values 1–3: belong to the letter whose number is this row's number.
    float letterShellDiam;
    float letterTubeCount;
    float letterFlowRate;
    // Value 4: "y" co-current, "n" counter-current; values 5–16: three sets of t1In, t1Out, t2In, t2Out.
    const char* rowCoCurrent;
    std::array<float, 12> rowTemps;
};

struct PropertyRow {
    float propT;  // °C (the kelvin value less 273.2, rounded to 32 bits)
    float propRho;
    float propCp;
    float propLambda;
    float propMu;
    float propBeta;
};

struct ReferenceTables {
    std::array<TaskRow, 8> taskRows;           // index 0 is row 1
    std::array<PropertyRow, 35> propertyRows;  // index 0 is row 1
    // 1-based access as the task and property tables are numbered.
    const TaskRow& task(int row) const { return taskRows.at(static_cast<size_t>(row - 1)); }
    const PropertyRow& property(int row) const { return propertyRows.at(static_cast<size_t>(row - 1)); }
};

// The tables as loaded: every value the decimal number converted to a 32-bit float, each temperature
// converted from kelvin as soon as its row is complete. Built once, constant afterwards.
const ReferenceTables& referenceTables();

}  // namespace kelm
