// The student's entry form with its tolerance tests and the instructor override, and the area check.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "state/design_state.h"
#include "verify/code_checker.h"

namespace kelm {

// The values typed on the form; compared with the references, never used in the calculation.
struct StudentEntries {
    float g1 = 0, shellDiam = 0, DVN = 0, tubeCount = 0, DST = 0, wallConductivity = 0;
    float t1In = 0, t1Out = 0, cp1Mean = 0, t1Mean = 0, cp1 = 0, lambda1 = 0, mu1 = 0, rho1 = 0, beta1 = 0;
    float t2In = 0, t2Out = 0, cp2Mean = 0, t2Mean = 0, cp2 = 0, lambda2 = 0, mu2 = 0, rho2 = 0, beta2 = 0;
    // The lines as typed (code page 866), by the cell's name.
    std::map<std::string, std::string, std::less<>> typed;
};

// One tested value of the form: the cell, the line typed there, the number read, the reference, and
// whether it lies outside its tolerance.
struct TestedValue {
    std::string name;
    std::string typed;  // code page 866
    float entered = 0, reference = 0;
    bool outside = false;
};

// The 22 tolerance tests in their order: true when every one passes. Needs the references in the
// state (computeMeanTemperatureDifference and interpolateProperties already run).
bool entriesWithinTolerance(const StudentEntries& e, const DesignState& s);
// The names of the cells ("g1", "t1Mean", …) whose values are outside their tolerance, every one of
// them, in the order of the tests; empty when the form passes.
std::vector<std::string> fieldsOutsideTolerance(const StudentEntries& e, const DesignState& s);
// The 22 tested values in the order of the tests.
std::vector<TestedValue> testedValues(const StudentEntries& e, const DesignState& s);

// What became of a student's form.
enum class FormVerdict {
    Accepted,    // every value within its tolerance
    Overridden,  // refused, and the instructor's code typed at the hidden entry
    Refused,     // refused, and no right code
};

// The form, the references, the tests and the hidden override entry. An accepted or overridden form
// leaves the state marked for the task's decoding (variantNo + 1000; stageMark 2000 for the override).
// `headerTyped` is called after the name and after the group have been typed.
FormVerdict verifyStudent(DesignState& s, StudentEntries& e, Console& con, CodeChecker& code,
                          const std::function<void()>& headerTyped = {});

// Where the dialog stands for `place`, with the task in play: its variant and the name and group
// typed on the form (nothing of them before the form is filled).
DialogPlace dialogPlace(const DesignState& s, Place place);

enum class AreaResult { Accepted, Zero, Rejected };
AreaResult checkArea(DesignState& s, Console& con);

}  // namespace kelm
