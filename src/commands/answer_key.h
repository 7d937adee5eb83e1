// The answer key without the command line: the reports of `kelm solve` for a list of variants.
#pragma once

#include <string>
#include <vector>

#include "commands/calc_runs.h"
#include "state/design_state.h"

namespace kelm {

// Every built-in task (101–148, …, 801–848) and then the demonstration 849.
std::vector<float> allVariants();

// One variant through its whole calculation run, from a fresh state: the demonstration for 849, a verified
// student task otherwise. Numeric faults end the variant with their number in `status`.
struct SolvedVariant {
    float variant = 0;
    std::string status;     // "ok" or the failure in words
    bool computed = false;  // the given design was stored
    DesignState task;       // right after the decoding, with the references of the verification
    DesignState result;     // after the search
    RunResult run;
};
SolvedVariant solveVariant(float variant);

// The report of the given variants: one JSON object per line, or the tables (one variant) or the
// summary lines (several).
std::string answerKey(const std::vector<float>& variants, bool json);

// The 32-bit entries that pass a tolerance test |(entry - reference) / reference| <= tolerance.
struct AcceptedRange {
    float min = 0, max = 0;
};
AcceptedRange acceptedEntries(float reference, double tolerance);
// The student's areas that pass |(Fzad - area) / Fzad| < 0.2 (every nonzero entry is compared).
AcceptedRange acceptedAreas(float fzad);

// The 22 compared entries in the order of the tests, with the reference of each (taken from a state
// that holds the verification's references) and its accepted entries.
struct ReferenceRange {
    const char* name;  // the entry's field name
    float reference;
    AcceptedRange accepted;
};
std::vector<ReferenceRange> referenceRanges(const DesignState& references);

}  // namespace kelm
