// The student's entry form, the tolerance tests against the system's own references, the hidden
// instructor override and the area question.
#include "verify/verify.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>
#include <string>

#include "base/cp866.h"
#include "base/fault.h"
#include "calc/calc.h"
#include "screens/screens.h"
#include "state/interpolation.h"

namespace kelm {
namespace {

const EntryOptions kStay{.stayOnLine = true};
// The instructor's entry: blanks in the background colour, so that only the cursor moves and nothing
// typed is ever on the screen.
const EntryOptions kHidden{.stayOnLine = true, .hidden = true};

// Row 1 of the form and the empty frame below it.
void drawHeader(const DesignState& s, Console& con) {
    static const std::string kName = cp866("Фамилия И.О.: ");
    static const std::string kGroup = cp866("Группа:");
    static const std::string kVariant = cp866("Вариант N");
    con.setColor(1, 3);
    con.clearScreen();
    con.locate(1, 1);
    con.printText(kName);
    con.locate(1, 38);
    con.printText(kGroup);
    con.locate(1, 55);
    con.printText(kVariant);
    con.printNumber(s.variantNo);
    con.endLine();
    // The prompts of the form stand at fixed rows: the frame starts at row 2 even when a long number
    // went there by the fit rule.
    con.locate(2, 1);
    drawInputFrame(con);
}

// The cleared screen of a repeated block 2 or 3: a blank first row, then the empty frame.
void drawFrameOnly(Console& con) {
    con.setColor(1, 3);
    con.clearScreen();
    con.locate(1, 1);
    con.printText(" ");
    con.endLine();
    drawInputFrame(con);
}

// "ЕСТЬ ОШИБКИ ВВОДА (y/n)" on row 23, erased again after the answer; true for "y".
bool entryErrors(DesignState& s, Console& con) {
    static const std::string kQuestion = cp866("ЕСТЬ ОШИБКИ ВВОДА (y/n)");
    con.setColor(14, 4);
    con.locate(23, 22);
    con.beep();
    s.entryErrorAnswer = con.inputText(kQuestion);
    con.setColor(4, 3);
    con.locate(23, 20);
    con.printText(std::string(49, ' '));
    return s.entryErrorAnswer == "y";
}

// Reads one cell of the form and keeps its line as typed.
void entryAt(Console& con, int row, int col, StudentEntries& e, const char* name, float& cell) {
    con.locate(row, col);
    std::string line = con.inputLine("", kStay);
    cell = readNumber(line);
    e.typed.insert_or_assign(name, std::move(line));
}

void taskBlock(DesignState& s, StudentEntries& e, Console& con, const std::function<void()>& headerTyped) {
    con.beep();
    con.setColor(4, 3);
    con.locate(1, 15);
    s.studentName = con.inputText("", kStay);
    if (headerTyped) headerTyped();
    con.locate(1, 44);
    s.groupName = con.inputText("", kStay);
    if (headerTyped) headerTyped();
    entryAt(con, 3, 33, e, "g1", e.g1);
    entryAt(con, 4, 32, e, "shellDiam", e.shellDiam);
    entryAt(con, 5, 31, e, "DVN", e.DVN);
    entryAt(con, 3, 71, e, "tubeCount", e.tubeCount);
    entryAt(con, 4, 71, e, "DST", e.DST);
    entryAt(con, 5, 71, e, "wallConductivity", e.wallConductivity);
    con.locate(7, 32);
    con.printText(s.schemeName);
    con.endLine();
    con.locate(7, 54);
    con.printText(s.hotFluidName);
    con.endLine();
}

// Nine fluid values down one column of the frame, rows 8 to 16.
struct FluidCell {
    const char* name;
    float* cell;
};
void fluidBlock(Console& con, int col, StudentEntries& e, const FluidCell (&cells)[9]) {
    con.setColor(4, 3);
    for (int i = 0; i < 9; ++i) entryAt(con, 8 + i, col, e, cells[i].name, *cells[i].cell);
}

bool within(double entered, double reference, double tolerance) {
    return std::fabs(checked::div(entered - reference, reference)) <= tolerance;
}

}  // namespace

namespace {

struct ToleranceTest {
    const char* name;  // the form's cell
    float entered, reference;
    double tolerance;
};

// The 22 tests in their order. The mean specific heats are not compared.
std::array<ToleranceTest, 22> toleranceTests(const StudentEntries& e, const DesignState& s) {
    return {{
        {"g1", e.g1, s.g1, 0.1},
        {"shellDiam", e.shellDiam, s.shellDiam, 0.1},
        {"DVN", e.DVN, s.dvnShown, 0.1},
        {"tubeCount", e.tubeCount, s.tubeCount, 0.1},
        {"DST", e.DST, s.DST, 0.1},
        {"wallConductivity", e.wallConductivity, s.wallConductivity, 0.2},
        {"t1In", e.t1In, s.t1In, 0.1},
        {"t1Out", e.t1Out, s.t1Out, 0.1},
        {"t1Mean", e.t1Mean, s.t1Mean, 0.1},
        {"cp1", e.cp1, s.cp1, 0.1},
        {"lambda1", e.lambda1, s.lambda1, 0.1},
        {"mu1", e.mu1, s.mu1, 0.1},
        {"rho1", e.rho1, s.rho1, 0.1},
        {"beta1", e.beta1, s.beta1, 0.1},
        {"t2In", e.t2In, s.t2In, 0.1},
        {"t2Out", e.t2Out, s.t2Out, 0.1},
        {"t2Mean", e.t2Mean, s.t2Mean, 0.1},
        {"cp2", e.cp2, s.cp2, 0.1},
        {"lambda2", e.lambda2, s.lambda2, 0.1},
        {"mu2", e.mu2, s.mu2, 0.1},
        {"rho2", e.rho2, s.rho2, 0.1},
        {"beta2", e.beta2, s.beta2, 0.1},
    }};
}

}  // namespace

bool entriesWithinTolerance(const StudentEntries& e, const DesignState& s) {
    // The first failure ends the tests.
    for (const ToleranceTest& t : toleranceTests(e, s)) {
        if (!within(t.entered, t.reference, t.tolerance)) return false;
    }
    return true;
}

std::vector<TestedValue> testedValues(const StudentEntries& e, const DesignState& s) {
    std::vector<TestedValue> values;
    for (const ToleranceTest& t : toleranceTests(e, s)) {
        // Unchecked: a test that the dialog never reached must not stop the program.
        const double deviation = std::fabs((double(t.entered) - double(t.reference)) / double(t.reference));
        const auto typed = e.typed.find(t.name);
        values.push_back({t.name, typed != e.typed.end() ? typed->second : std::string(), t.entered, t.reference,
                          !(deviation <= t.tolerance)});
    }
    return values;
}

std::vector<std::string> fieldsOutsideTolerance(const StudentEntries& e, const DesignState& s) {
    std::vector<std::string> outside;
    for (const TestedValue& v : testedValues(e, s))
        if (v.outside) outside.push_back(v.name);
    return outside;
}

FormVerdict verifyStudent(DesignState& s, StudentEntries& e, Console& con, CodeChecker& code,
                          const std::function<void()>& headerTyped) {
    static const std::string kWrongData =
        cp866(" НЕПРАВИЛЬНО ОПРЕДЕЛЕНЫ ИЛИ ВВЕДЕНЫ С ОШИБКАМИ ИСХОДНЫЕ ДАННЫЕ");

    do {
        drawHeader(s, con);
        taskBlock(s, e, con, headerTyped);
    } while (entryErrors(s, con));

    const FluidCell hot[9] = {{"t1In", &e.t1In},     {"t1Out", &e.t1Out},     {"cp1Mean", &e.cp1Mean},
                              {"t1Mean", &e.t1Mean}, {"cp1", &e.cp1},         {"lambda1", &e.lambda1},
                              {"mu1", &e.mu1},       {"rho1", &e.rho1},       {"beta1", &e.beta1}};
    fluidBlock(con, 50, e, hot);
    while (entryErrors(s, con)) {
        drawFrameOnly(con);
        fluidBlock(con, 50, e, hot);
    }

    const FluidCell water[9] = {{"t2In", &e.t2In},     {"t2Out", &e.t2Out},     {"cp2Mean", &e.cp2Mean},
                                {"t2Mean", &e.t2Mean}, {"cp2", &e.cp2},         {"lambda2", &e.lambda2},
                                {"mu2", &e.mu2},       {"rho2", &e.rho2},       {"beta2", &e.beta2}};
    fluidBlock(con, 67, e, water);
    while (entryErrors(s, con)) {
        drawFrameOnly(con);
        fluidBlock(con, 67, e, water);
    }

    // The system's own values for the task.
    s.stageMark = s.variantNo;
    computeMeanTemperatureDifference(s);
    interpolateProperties(s);

    if (entriesWithinTolerance(e, s)) {
        s.variantNo = store(double(s.variantNo) + 1000);
        con.setColor(1, 3);
        con.clearScreen();
        return FormVerdict::Accepted;
    }

    con.setColor(1, 3);
    con.clearScreen();
    con.setColor(14, 4);
    con.locate(10, 10);
    con.printText(kWrongData);
    con.endLine();
    // The instructor's entry, in the background colour.
    con.locate(14, 10);
    con.setColor(3, 3);
    DialogPlace hidden = dialogPlace(s, Place::HiddenEntry);
    hidden.outside = fieldsOutsideTolerance(e, s);
    con.reached(std::move(hidden));
    s.overrideEntry = con.inputText("", kHidden);
    con.reached(dialogPlace(s, Place::Other));
    con.setColor(1, 3);
    con.clearScreen();
    // An empty entry is no code: nothing is checked, and nothing waits. A code that could not be
    // checked is refused like a wrong one: the entry has no other answer. The typed code is not kept
    // past its check.
    const bool accepted = !s.overrideEntry.empty() && code.check(s.overrideEntry) == CodeVerdict::Accepted;
    explicit_bzero(s.overrideEntry.data(), s.overrideEntry.size());
    std::fill(s.overrideEntry.begin(), s.overrideEntry.end(), '*');
    if (accepted) {
        s.variantNo = store(double(s.variantNo) + 1000);
        s.stageMark = 2000;
        return FormVerdict::Overridden;
    }
    return FormVerdict::Refused;
}

DialogPlace dialogPlace(const DesignState& s, Place place) {
    DialogPlace p;
    p.place = place;
    const float v = s.variantNo >= 1000 ? s.variantNo - 1000 : s.variantNo;
    if (v >= 101 && v <= 849) p.variant = static_cast<int>(v);
    p.student = utf8FromCp866(s.studentName);
    p.group = utf8FromCp866(s.groupName);
    return p;
}

AreaResult checkArea(DesignState& s, Console& con) {
    static const std::string kQuestion =
        cp866(" ВВЕДИТЕ РАСЧИТАННОЕ ЗНАЧЕНИЕ ПЛОЩАДИ ПОВЕРХНОСТИ ТЕПЛООБМЕНА");
    static const std::string kFailed = cp866(" ЗАДАЧА ВЫПОЛНЕНА С ОШИБКАМИ И ТРЕБУЕТ ДОРАБОТКИ");
    con.setColor(14, 4);
    con.locate(10, 10);
    const float areaEntry = con.inputNumber(kQuestion);
    s.areaEntry = areaEntry;
    if (areaEntry == 0) return AreaResult::Zero;
    // Every other entry, tiny and negative ones included, within 20 % of Fzad, strictly.
    if (std::fabs(checked::div(double(s.Fzad) - double(areaEntry), double(s.Fzad))) < 0.2) {
        con.setColor(1, 3);
        return AreaResult::Accepted;
    }
    con.setColor(14, 4);
    con.clearScreen();
    con.locate(7, 15);
    con.beep();
    con.printText(kFailed);
    con.endLine();
    return AreaResult::Rejected;
}

}  // namespace kelm
