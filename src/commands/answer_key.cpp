// The answer key: the reports of `kelm solve` for a list of variants.
#include "commands/answer_key.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>

#include "base/cp866.h"
#include "base/fault.h"
#include "base/json.h"
#include "commands/calc_runs.h"

namespace kelm {

namespace {

using Field = float DesignState::*;

// The entries of the student's form that are compared, in the order of the tests.
struct ReferenceEntry {
    const char* name;  // the entry's field name
    Field reference;
    // A fraction of the reference, not a percentage: 0.1 accepts entries within 10 percent on
    // either side.
    double tolerance;
    const char* unit;
};
// The row order is the order of both the printed reference table and the JSON "references" array,
// which takes its length from this table. A new row therefore appears in both reports and in
// referenceRanges without further changes. The shown name may differ from the member it reads, as
// with DVN and dvnShown.
const ReferenceEntry kReferences[] = {
    {"g1", &DesignState::g1, 0.1, "kg/s"},
    {"shellDiam", &DesignState::shellDiam, 0.1, "m"},
    {"DVN", &DesignState::dvnShown, 0.1, "m"},
    {"tubeCount", &DesignState::tubeCount, 0.1, ""},
    {"DST", &DesignState::DST, 0.1, "m"},
    {"wallConductivity", &DesignState::wallConductivity, 0.2, "W/(m·K)"},
    {"t1In", &DesignState::t1In, 0.1, "°C"},
    {"t1Out", &DesignState::t1Out, 0.1, "°C"},
    {"t1Mean", &DesignState::t1Mean, 0.1, "°C"},
    {"cp1", &DesignState::cp1, 0.1, "J/(kg·K)"},
    {"lambda1", &DesignState::lambda1, 0.1, "W/(m·K)"},
    {"mu1", &DesignState::mu1, 0.1, "Pa·s"},
    {"rho1", &DesignState::rho1, 0.1, "kg/m³"},
    {"beta1", &DesignState::beta1, 0.1, "1/K"},
    {"t2In", &DesignState::t2In, 0.1, "°C"},
    {"t2Out", &DesignState::t2Out, 0.1, "°C"},
    {"t2Mean", &DesignState::t2Mean, 0.1, "°C"},
    {"cp2", &DesignState::cp2, 0.1, "J/(kg·K)"},
    {"lambda2", &DesignState::lambda2, 0.1, "W/(m·K)"},
    {"mu2", &DesignState::mu2, 0.1, "Pa·s"},
    {"rho2", &DesignState::rho2, 0.1, "kg/m³"},
    {"beta2", &DesignState::beta2, 0.1, "1/K"},
};

// One quantity of the results: the given design's field and the best design's field.
struct DesignRow {
    const char* what;
    const char* unit;
    // Null together with `given` for a quantity that only the best design has; the reports test
    // `given` before they use either.
    const char* givenName;
    Field given;
    const char* bestName;
    Field best;
};
// Read by both report forms: JSON uses the two names as keys, so renaming one changes the output
// format, while `what` and `unit` appear only in the printed table.
const DesignRow kDesignRows[] = {
    {"heat transfer area", "m²", "Fzad", &DesignState::Fzad, "Fopt", &DesignState::Fopt},
    {"heat flow", "W", "heatFlowGiven", &DesignState::heatFlowGiven, "heatFlowOpt",
     &DesignState::heatFlowOpt},
    {"tube length", "m", "lengthGiven", &DesignState::lengthGiven, "lengthOpt", &DesignState::lengthOpt},
    {"power / heat flow", "", "powerRatioGiven", &DesignState::powerRatioGiven, "powerRatioOpt",
     &DesignState::powerRatioOpt},
    {"tubes", "", "tubesGiven", &DesignState::tubesGiven, "tubesOpt", &DesignState::tubesOpt},
    {"shell diameter", "m", "shellDiamGiven", &DesignState::shellDiamGiven, "shellDiamOpt",
     &DesignState::shellDiamOpt},
    {"tube inner diameter", "m", "dvnGiven", &DesignState::dvnGiven, "dvnOpt", &DesignState::dvnOpt},
    {"equivalent diameter", "m", "deGiven", &DesignState::deGiven, "deOpt", &DesignState::deOpt},
    {"pumping power", "W", "powerGiven", &DesignState::powerGiven, "powerOpt", &DesignState::powerOpt},
    {"pumping power, tubes", "W", "power1Given", &DesignState::power1Given, "power1Opt",
     &DesignState::power1Opt},
    {"pumping power, shell", "W", "power2Given", &DesignState::power2Given, "power2Opt",
     &DesignState::power2Opt},
    {"heat transfer coefficient", "W/(m²·K)", "kGiven", &DesignState::kGiven, "kOpt", &DesignState::kOpt},
    {"mean temperature difference", "°C", "DtcpGiven", &DesignState::DtcpGiven, "DtcpOpt",
     &DesignState::DtcpOpt},
    {"wall temperature, tubes", "°C", "tw1Given", &DesignState::tw1Given, "tw1Opt", &DesignState::tw1Opt},
    {"wall temperature, shell", "°C", "tw2Given", &DesignState::tw2Given, "tw2Opt", &DesignState::tw2Opt},
    {"velocity, tubes", "m/s", "w1Given", &DesignState::w1Given, "w1Opt", &DesignState::w1Opt},
    {"velocity, shell", "m/s", "w2Given", &DesignState::w2Given, "w2Opt", &DesignState::w2Opt},
    {"Reynolds number, tubes", "", "re1Given", &DesignState::re1Given, "re1Opt", &DesignState::re1Opt},
    {"Reynolds number, shell", "", "re2Given", &DesignState::re2Given, "re2Opt", &DesignState::re2Opt},
    {"alpha, tubes", "W/(m²·K)", "alpha1Given", &DesignState::alpha1Given, "alpha1Opt",
     &DesignState::alpha1Opt},
    {"alpha, shell", "W/(m²·K)", "alpha2Given", &DesignState::alpha2Given, "alpha2Opt",
     &DesignState::alpha2Opt},
    {"friction coefficient, tubes", "", "xi1Given", &DesignState::xi1Given, "xi1Opt", &DesignState::xi1Opt},
    {"friction coefficient, shell", "", "xi2Given", &DesignState::xi2Given, "xi2Opt", &DesignState::xi2Opt},
    {"wall Prandtl number, tubes", "", "prWall1Given", &DesignState::prWall1Given, "prWall1Opt",
     &DesignState::prWall1Opt},
    {"wall Prandtl number, shell", "", "prWall2Given", &DesignState::prWall2Given, "prWall2Opt",
     &DesignState::prWall2Opt},
    {"relative area saving", "", nullptr, nullptr, "DF", &DesignState::DF},
};

using Range = AcceptedRange;

}  // namespace

// Finds the outermost 32-bit values that still pass, by running the test itself on neighbouring
// floats instead of relying on the rounded bounds. For reference 100 and tolerance 0.1 the guesses
// 90 and 110 both pass and their outer neighbours fail, so the range is 90 to 110.
Range acceptedEntries(float reference, double tolerance) {
    const double ref = reference;
    // The entry is widened to double before the subtraction, so the comparison adds no 32-bit
    // rounding of its own. Any change to this expression moves the reported limits.
    auto passes = [&](float e) { return std::fabs((double(e) - ref) / ref) <= tolerance; };
    Range r;
    // Must come before the loops: with a zero, infinite or NaN reference the test is never true
    // and nextafter makes no progress, so the first loop would not end. The result is then the
    // default range of 0 to 0.
    if (reference == 0 || !std::isfinite(reference)) return r;
    // The magnitude of the reference keeps lo below hi for negative values too: -20 with tolerance
    // 0.1 gives -22 and -18. The cast can round a guess to either side of the limit, so each bound
    // is first stepped towards the reference until it passes, then outwards while the next float
    // passes as well. The inward steps end at the latest at the reference, whose deviation is 0.
    float lo = static_cast<float>(ref - std::fabs(ref) * tolerance);
    float hi = static_cast<float>(ref + std::fabs(ref) * tolerance);
    while (!passes(lo)) lo = std::nextafter(lo, reference);
    while (passes(std::nextafter(lo, -INFINITY))) lo = std::nextafter(lo, -INFINITY);
    while (!passes(hi)) hi = std::nextafter(hi, reference);
    while (passes(std::nextafter(hi, INFINITY))) hi = std::nextafter(hi, INFINITY);
    r.min = lo;
    r.max = hi;
    return r;
}

// Works like acceptedEntries, but the limit is fixed at 20 percent and is itself excluded. For an
// area of 100 the guesses 80 and 120 deviate by exactly 0.2 and fail, so the range runs from the
// float just above 80 to the float just below 120.
Range acceptedAreas(float fzad) {
    const double f = fzad;
    auto passes = [&](float a) { return std::fabs((f - a) / f) < 0.2; };
    Range r;
    // Written as a negated comparison so that NaN is caught along with zero and negative areas.
    // These give 0 to 0 and never reach the loops.
    if (!(fzad > 0) || !std::isfinite(fzad)) return r;
    // Here the inward steps matter even when the guesses are exact, because a value on the limit
    // does not pass.
    float lo = static_cast<float>(f * 0.8), hi = static_cast<float>(f * 1.2);
    while (!passes(lo)) lo = std::nextafter(lo, fzad);
    while (passes(std::nextafter(lo, -INFINITY))) lo = std::nextafter(lo, -INFINITY);
    while (!passes(hi)) hi = std::nextafter(hi, fzad);
    while (passes(std::nextafter(hi, INFINITY))) hi = std::nextafter(hi, INFINITY);
    r.min = lo;
    r.max = hi;
    return r;
}

// Expects the state saved during the verification, such as SolvedVariant::task, because the
// calculation goes on changing its own state afterwards. The names point to string literals and
// stay valid after the state is gone.
std::vector<ReferenceRange> referenceRanges(const DesignState& references) {
    std::vector<ReferenceRange> out;
    for (const ReferenceEntry& e : kReferences) {
        const float ref = references.*e.reference;
        out.push_back({e.name, ref, acceptedEntries(ref, e.tolerance)});
    }
    return out;
}

namespace {

// Gives only the words; solveVariant prints the code number beside them, so a code without its own
// text can still be told apart.
const char* faultText(int code) {
    switch (code) {
        case kInvalidOperation:
            return "invalid operation";
        case kOverflow:
            return "overflow";
        case kDivisionByZero:
            return "division by zero";
    }
    return "fault";
}

// As printf's %.<digits>g: nine digits give back every 32-bit value exactly.
std::string general(double v, int digits) {
    // At nine digits the longest result, such as -1.23456789e-308, takes 16 characters, so the
    // buffer has ample room. to_chars writes no final NUL, which is why the string is built from
    // the end pointer. Unlike printf it ignores the locale, so the decimal sign stays a point.
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, digits);
    return std::string(buf, r.ptr);
}
// For values that must be read back unchanged, such as the limits of a range: the float nearest
// 0.1 prints as 0.100000001.
std::string number(double v) {
    return general(v, 9);
}
// For values that are only read by people: the same float prints as 0.1, and the printed digits
// may not give back the exact value.
std::string shortNumber(double v) {
    return general(v, 6);
}

// One variant's JSON object, filled into `j` (a line of the report before, whose structure stays).
void variantJson(const SolvedVariant& r, Json& j) {
    // Two snapshots of one run: `t` holds the inputs and references from just after the decoding,
    // `s` the values when the run ended. Inputs and references are taken from `t`, since the run
    // may have changed them in `s`.
    const DesignState& t = r.task;
    const DesignState& s = r.result;
    JsonFields f(j);
    f["variant"] = r.variant;
    f["status"] = r.status;
    JsonFields task(f["task"]);
    task["letter"] = t.variantLetter;
    task["hotFluidName"] = utf8FromCp866(t.hotFluidName);
    task["schemeName"] = utf8FromCp866(t.schemeName);
    task["coCurrent"] = t.coCurrent;
    const std::pair<const char*, Field> taskFields[] = {
        {"g1", &DesignState::g1},
        {"shellDiam", &DesignState::shellDiam},
        {"tubeCount", &DesignState::tubeCount},
        {"t1In", &DesignState::t1In},
        {"t1Out", &DesignState::t1Out},
        {"t2In", &DesignState::t2In},
        {"t2Out", &DesignState::t2Out},
        {"fluidBase", &DesignState::fluidBase},
    };
    for (const auto& [name, field] : taskFields) task[name] = t.*field;
    // All given values come first and all best values after them. The best values are written even
    // when no search ran, so a reader of the JSON has to look at "status" before using them.
    for (const DesignRow& row : kDesignRows)
        if (row.given) f[row.givenName] = s.*row.given;
    for (const DesignRow& row : kDesignRows) f[row.bestName] = s.*row.best;
    const Range area = acceptedAreas(s.Fzad);
    f["areaMin"] = area.min;
    f["areaMax"] = area.max;
    f["calcNo"] = s.calcNo;
    f["evaluations"] = r.run.search.evaluations;
    f["gridRestarts"] = r.run.search.gridRestarts;
    f["fullRestarts"] = r.run.search.fullRestarts;
    f["gridSize"] = s.gridSize;
    // On the first line the value is not yet an array and is made one; later lines find the array
    // of the previous variant and overwrite its items in place.
    Json& references = f["references"];
    if (!references.is_array()) references = Json::array();
    auto& items = references.get_ref<Json::array_t&>();
    items.resize(std::size(kReferences));
    for (std::size_t i = 0; i < std::size(kReferences); ++i) {
        const ReferenceEntry& e = kReferences[i];
        const float ref = t.*e.reference;
        const Range range = acceptedEntries(ref, e.tolerance);
        JsonFields item(items[i]);
        item["name"] = e.name;
        item["reference"] = ref;
        item["min"] = range.min;
        item["max"] = range.max;
    }
}

// Appends exactly one line. `line` is scratch space that carries its structure from one call to
// the next, so it must not be shared with other content.
void printJson(const SolvedVariant& r, std::string& out, Json& line) {
    variantJson(r, line);
    appendJson(out, line);
    out += '\n';
}

// Text that already fills the column still gets one space, so neighbouring columns never run
// together, though the rest of that row moves right.
std::string pad(const std::string& text, size_t width) {
    // Widths count characters, not UTF-8 bytes.
    size_t chars = 0;
    // UTF-8 continuation bytes have the top bits 10 and are skipped: "m²" has three bytes but
    // counts as two characters, so a width of 10 adds eight spaces.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++chars;
    return chars >= width ? text + " " : text + std::string(width - chars, ' ');
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    // Empty or all-blank text has to leave here, because substr throws when its start lies past
    // the end of the string.
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

void printTable(const SolvedVariant& r, std::string& out) {
    const DesignState& t = r.task;
    const DesignState& s = r.result;
    out += "Variant " + number(r.variant) + ": letter " + t.variantLetter + ", " +
           trimmed(utf8FromCp866(t.hotFluidName)) + ", " + utf8FromCp866(t.schemeName) +
           " — status: " + r.status + "\n\n";
    out += "Task: g1 " + shortNumber(t.g1) + " kg/s, shellDiam " + shortNumber(t.shellDiam) +
           " m, tubeCount " + shortNumber(t.tubeCount) + ", t1In " + shortNumber(t.t1In) + " °C, t1Out " +
           shortNumber(t.t1Out) + " °C, t2In " + shortNumber(t.t2In) + " °C, t2Out " + shortNumber(t.t2Out) +
           " °C\n\n";

    out += r.variant == 849 ? "Demonstration data (the demonstration is not verified)\n"
                            : "Reference values (an entry passes from min to max)\n";
    // The five characters before "name" match the five that "%4d " produces in each row; the
    // widths 18, 16, 16 and 16 are repeated below and have to change together.
    out += "   # " + pad("name", 18) + pad("reference", 16) + pad("min", 16) + pad("max", 16) + "unit\n";
    int n = 0;
    for (const ReferenceEntry& e : kReferences) {
        const float ref = t.*e.reference;
        const Range range = acceptedEntries(ref, e.tolerance);
        char idx[8];
        std::snprintf(idx, sizeof idx, "%4d ", ++n);
        out += idx + pad(e.name, 18) + pad(number(ref), 16) + pad(number(range.min), 16) +
               pad(number(range.max), 16) + e.unit + "\n";
    }
    out += "\n";
    // A run that failed before the given design was stored ends its table here, with the task and
    // the reference values still shown.
    if (!r.computed) return;

    // The demonstration asks for no area.
    if (r.variant != 849) {
        const Range area = acceptedAreas(s.Fzad);
        out += "Student's area: accepted from " + number(area.min) + " to " + number(area.max) +
               " m² (every other nonzero entry is refused; 0 asks for new data)\n\n";
    }
    out += "  " + pad("quantity", 30) + pad("unit", 10) + pad("given", 32) + "best\n";
    for (const DesignRow& row : kDesignRows) {
        // A row without a given value leaves this text empty, and the padding to 32 below still
        // keeps the best column in line.
        std::string given = row.given ? pad(row.givenName, 16) + shortNumber(s.*row.given) : std::string();
        // `searched` is also true when the search stopped at its bound, so the values reached by
        // then are shown; a dash means that the search never started.
        std::string best =
            pad(row.bestName, 15) + (r.run.searched ? shortNumber(s.*row.best) : std::string("-"));
        out += "  " + pad(row.what, 30) + pad(row.unit, 10) + pad(given, 32) + best + "\n";
    }
    out += "\nSearch: calcNo " + shortNumber(s.calcNo) + ", evaluations " +
           std::to_string(r.run.search.evaluations) + ", sweeps " + std::to_string(r.run.search.sweeps) +
           ", grid restarts " + std::to_string(r.run.search.gridRestarts) + ", full restarts " +
           std::to_string(r.run.search.fullRestarts) + ", final gridSize " + shortNumber(s.gridSize) + "\n";
}

void printSummaryHeader(std::string& out) {
    out += pad("variant", 9) + pad("Fzad m²", 12) + pad("Fopt m²", 12) + pad("DF %", 8) + pad("calcNo", 8) +
           pad("evals", 7) + pad("grid+", 6) + pad("full+", 6) + pad("gridSize", 9) + "status\n";
}

void printSummaryLine(const SolvedVariant& r, std::string& out) {
    const DesignState& s = r.result;
    out += pad(number(r.variant), 9) + pad(shortNumber(s.Fzad), 12) + pad(shortNumber(s.Fopt), 12) +
           pad(shortNumber(100.0 * s.DF), 8) + pad(shortNumber(s.calcNo), 8) +
           pad(std::to_string(r.run.search.evaluations), 7) +
           pad(std::to_string(r.run.search.gridRestarts), 6) +
           pad(std::to_string(r.run.search.fullRestarts), 6) + pad(shortNumber(s.gridSize), 9) + r.status +
           "\n";
}

}  // namespace

// Only NumericFault becomes a status; any other exception leaves the function and ends the whole
// report.
SolvedVariant solveVariant(float variant) {
    SolvedVariant rep;
    rep.variant = variant;
    SilentReport report;
    try {
        // The task snapshot is written through the pointer during the run, so it survives a fault
        // that is thrown later. `rep.run` is assigned only when the call returns, and after a
        // fault it keeps its initial value.
        rep.run = variant == 849 ? runDemonstration(rep.result, report, &rep.task)
                                  : runStudentTask(rep.result, report, variant, &rep.task);
        rep.status = runStatusText(rep.run.status);
    } catch (const NumericFault& f) {
        rep.status = std::string("numeric fault ") + std::to_string(f.code()) + " (" + faultText(f.code()) +
                     ") at line " + std::to_string(f.place());
    }
    // Judged by the stored design and not by the status, so a run that fails later, for example in
    // the search, still reports its given design.
    rep.computed = rep.result.tubesGiven != 0;
    return rep;
}

// Builds 8 times 48 numbers plus the demonstration, 385 in all; letter 3 with task 7 gives 307.
// The values are small whole numbers and therefore exact as floats, which the comparisons with 849
// depend on.
std::vector<float> allVariants() {
    std::vector<float> v;
    for (int letter = 1; letter <= 8; ++letter)
        for (int n = 1; n <= 48; ++n) v.push_back(static_cast<float>(100 * letter + n));
    v.push_back(849);
    return v;
}

// The variants are solved and written one after another, so only one solved state is held at a
// time. An empty list gives an empty string in either form.
std::string answerKey(const std::vector<float>& variants, bool json) {
    std::string out;
    if (json) out.reserve(variants.size() * 3200);  // a variant's line is about 3100 bytes
    if (!json && variants.size() > 1) printSummaryHeader(out);
    // Reuse leaves no stale values behind, because variantJson writes the same keys for every
    // variant, failed ones included. A key written only under some condition would break this.
    Json line;  // one document for every line of the JSON report
    for (float v : variants) {
        const SolvedVariant r = solveVariant(v);
        if (json) {
            printJson(r, out, line);
        } else if (variants.size() > 1) {
            printSummaryLine(r, out);
        } else {
            printTable(r, out);
        }
    }
    return out;
}

}  // namespace kelm
