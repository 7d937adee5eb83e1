// The calculation runs of the demonstration and of a verified student task.
#include "commands/calc_runs.h"

#include "base/fault.h"
#include "state/interpolation.h"
#include "task/task_settings.h"

namespace kelm {

// The texts go unchanged into the reports as the status, so scripts that read the JSON may depend
// on them, "ok" above all.
const char* runStatusText(RunStatus status) {
    switch (status) {
        case RunStatus::Ok:
            return "ok";
        case RunStatus::VariantRejected:
            return "no variant with this number";
        case RunStatus::WallCheckFailed:
            return "first wall temperature equals a mean temperature";
        case RunStatus::TubeSizesWrong:
            return "impossible tube sizes";
        case RunStatus::ZeroValues:
            return "zero values among the quantities of the search";
        case RunStatus::GivenLimitReached:
            return "wall temperatures of the given design did not settle";
        case RunStatus::SearchLimitReached:
            return "search bound reached";
    }
    return "unknown";
}

namespace {

// The shared second half of both given-design runs; the heat balance must be done before it. Wrong
// tube sizes can be found by the first check or during the capture, and both give the same status.
RunStatus givenDesign(DesignState& s, CalcReport& report) {
    if (!checkTubeSizes(s, report)) return RunStatus::TubeSizesWrong;
    switch (captureGivenDesign(s, report)) {
        case GivenOutcome::Done:
            return RunStatus::Ok;
        case GivenOutcome::TubeSizesWrong:
            return RunStatus::TubeSizesWrong;
        case GivenOutcome::LimitReached:
            return RunStatus::GivenLimitReached;
    }
    return RunStatus::Ok;
}

RunResult searchPass(DesignState& s, CalcReport& report) {
    RunResult r;
    r.status = prepareSearch(s, report);
    if (r.status != RunStatus::Ok) return r;
    // Set only once the preparation has succeeded, and kept when the search reaches its bound.
    // Reports use it to tell an unfinished search from one that never began.
    r.searched = true;
    if (optimizeDesign(s, report, r.search) == CalcOutcome::LimitReached)
        r.status = RunStatus::SearchLimitReached;
    return r;
}

}  // namespace

RunStatus demonstrationGivenDesign(DesignState& s, CalcReport& report, DesignState* decoded) {
    s = DesignState{};
    loadDemonstrationData(s);
    // Also steers the later steps: prepareSearch reads this answer to choose which heat balance to
    // compute.
    s.demoAnswer = "y";
    if (!decodeVariant(s)) return RunStatus::VariantRejected;
    // Copied before the temperature difference and the heat balance are computed, so the caller
    // gets the task as decoded.
    if (decoded) *decoded = s;
    s.Dtcp = store(double(s.t1Mean) - s.t2Mean);
    computeHeatBalanceFromMeans(s);
    return givenDesign(s, report);
}

// Decodes the variant twice: first under its plain number to obtain the references, then under the
// number plus 1000 for the calculation itself.
RunStatus studentGivenDesign(DesignState& s, CalcReport& report, float variant, DesignState* references) {
    s = DesignState{};
    loadDemonstrationData(s);
    resetDesignState(s);
    s.demoAnswer.clear();
    s.variantNo = variant;
    // Numbers above 1000 are refused before any decoding, while 999 and 1000 are refused after it,
    // whatever decodeVariant answers. This keeps the raised numbers used below from being accepted
    // as input.
    if (s.variantNo > 1000 || !decodeVariant(s) || s.variantNo >= 999) return RunStatus::VariantRejected;
    // The verification's references, computed as the entry form does before its tolerance tests.
    s.stageMark = s.variantNo;
    computeMeanTemperatureDifference(s);
    interpolateProperties(s);
    // Has to stay after the two computations that fill the references and before the second
    // decoding, which works on the same state.
    if (references) *references = s;
    // Variant 205 becomes 1205 here, so later code should not take `s.variantNo` for the number
    // that the caller asked for.
    s.variantNo = store(double(s.variantNo) + 1000);
    if (!decodeVariant(s)) return RunStatus::VariantRejected;
    if (computeHeatBalance(s, report) == CalcOutcome::WallCheckFailed) return RunStatus::WallCheckFailed;
    return givenDesign(s, report);
}

// Expects a state whose given design is complete, since it continues from that state without
// resetting it. The heat balance is computed again for the search, by the same method as in the
// given-design run: from the means for the demonstration, otherwise with the wall check that can
// fail.
RunStatus prepareSearch(DesignState& s, CalcReport& report) {
    s.givenPass = "n";
    s.optimizeAnswer = "y";
    if (prepareOptimization(s) == OptimizationReadiness::ZeroValues) return RunStatus::ZeroValues;
    if (s.demoAnswer == "y") {
        computeHeatBalanceFromMeans(s);
    } else if (computeHeatBalance(s, report) == CalcOutcome::WallCheckFailed) {
        return RunStatus::WallCheckFailed;
    }
    return RunStatus::Ok;
}

RunResult runDemonstration(DesignState& s, CalcReport& report, DesignState* decoded) {
    RunResult r;
    r.status = demonstrationGivenDesign(s, report, decoded);
    // A failure in the first half returns with `searched` unset. After success searchPass builds a
    // new result, which loses nothing, as the status so far was Ok.
    if (r.status != RunStatus::Ok) return r;
    return searchPass(s, report);
}

// Differs from the demonstration only in its first half; the search then tells the two apart by
// `s.demoAnswer`, which is empty here.
RunResult runStudentTask(DesignState& s, CalcReport& report, float variant, DesignState* references) {
    RunResult r;
    r.status = studentGivenDesign(s, report, variant, references);
    if (r.status != RunStatus::Ok) return r;
    return searchPass(s, report);
}

}  // namespace kelm
