// The calculation roads of the demonstration and of a verified student task.
#include "solve/roads.h"

#include "base/fault.h"
#include "state/interpolation.h"
#include "task/task_settings.h"

namespace kelm {

// Runs a design calculation from a fresh DesignState through decoding, heat balance and given
// design to the optimization search, and puts the outcome into words. The DesignState is the
// shared store: each step reads what earlier ones left in it, so their order is fixed. A step that
// fails ends the road with its status, and the state stays as far as it got. The demonstration and
// student roads differ in their given design and then share searchPass, where demoAnswer still
// tells them apart.
const char* roadStatusText(RoadStatus status) {
    switch (status) {
        case RoadStatus::Ok:
            return "ok";
        case RoadStatus::VariantRejected:
            return "no variant with this number";
        case RoadStatus::WallCheckFailed:
            return "first wall temperature equals a mean temperature";
        case RoadStatus::TubeSizesWrong:
            return "impossible tube sizes";
        case RoadStatus::ZeroValues:
            return "zero values among the quantities of the search";
        case RoadStatus::GivenLimitReached:
            return "wall temperatures of the given design did not settle";
        case RoadStatus::SearchLimitReached:
            return "search bound reached";
    }
    return "unknown";
}

namespace {

// The tube sizes are checked before the calculation uses them; captureGivenDesign can still refuse
// them, which gives the same status.
RoadStatus givenDesign(DesignState& s, CalcReport& report) {
    if (!checkTubeSizes(s, report)) return RoadStatus::TubeSizesWrong;
    switch (captureGivenDesign(s, report)) {
        case GivenOutcome::Done:
            return RoadStatus::Ok;
        case GivenOutcome::TubeSizesWrong:
            return RoadStatus::TubeSizesWrong;
        case GivenOutcome::LimitReached:
            return RoadStatus::GivenLimitReached;
    }
    return RoadStatus::Ok;
}

RoadResult searchPass(DesignState& s, CalcReport& report) {
    RoadResult r;
    r.status = prepareSearch(s, report);
    if (r.status != RoadStatus::Ok) return r;
    // Set before the search runs, so a search that stops at its bound also counts as searched; a
    // refusal in prepareSearch leaves it false.
    r.searched = true;
    if (optimizeDesign(s, report, r.search) == CalcOutcome::LimitReached)
        r.status = RoadStatus::SearchLimitReached;
    return r;
}

}  // namespace

RoadStatus demonstrationGivenDesign(DesignState& s, CalcReport& report, DesignState* decoded) {
    s = DesignState{};
    loadDemonstrationData(s);
    s.demoAnswer = "y";
    if (!decodeVariant(s)) return RoadStatus::VariantRejected;
    // Copied here because the steps below go on changing `s`.
    if (decoded) *decoded = s;
    s.Dtcp = store(double(s.t1Mean) - s.t2Mean);
    computeHeatBalanceFromMeans(s);
    return givenDesign(s, report);
}

RoadStatus studentGivenDesign(DesignState& s, CalcReport& report, float variant, DesignState* references) {
    s = DesignState{};
    loadDemonstrationData(s);
    resetDesignState(s);
    s.demoAnswer.clear();
    // Set only after the reset, which works on the whole state.
    s.variantNo = variant;
    // Only the plain number is accepted, because 1000 is added further down: for task 213 the
    // caller passes 213, and 1213 is refused.
    if (s.variantNo > 1000 || !decodeVariant(s) || s.variantNo >= 999) return RoadStatus::VariantRejected;
    // The verification's references, computed as the entry form does before its tolerance tests.
    s.stageMark = s.variantNo;
    computeMeanTemperatureDifference(s);
    interpolateProperties(s);
    if (references) *references = s;
    // The second decoding takes the verified form, 213 becoming 1213. The references are copied
    // before it, so they show the state of the first decoding.
    s.variantNo = store(double(s.variantNo) + 1000);
    if (!decodeVariant(s)) return RoadStatus::VariantRejected;
    if (computeHeatBalance(s, report) == CalcOutcome::WallCheckFailed) return RoadStatus::WallCheckFailed;
    return givenDesign(s, report);
}

RoadStatus prepareSearch(DesignState& s, CalcReport& report) {
    s.givenPass = "n";
    s.optimizeAnswer = "y";
    if (prepareOptimization(s) == OptimizationReadiness::ZeroValues) return RoadStatus::ZeroValues;
    // The answer set by the given design stage picks the heat balance: from the stored means for
    // the demonstration, otherwise the full one, which can fail at the wall check.
    if (s.demoAnswer == "y") {
        computeHeatBalanceFromMeans(s);
    } else if (computeHeatBalance(s, report) == CalcOutcome::WallCheckFailed) {
        return RoadStatus::WallCheckFailed;
    }
    return RoadStatus::Ok;
}

RoadResult runDemonstrationRoad(DesignState& s, CalcReport& report, DesignState* decoded) {
    RoadResult r;
    r.status = demonstrationGivenDesign(s, report, decoded);
    if (r.status != RoadStatus::Ok) return r;
    return searchPass(s, report);
}

RoadResult runStudentRoad(DesignState& s, CalcReport& report, float variant, DesignState* references) {
    RoadResult r;
    r.status = studentGivenDesign(s, report, variant, references);
    if (r.status != RoadStatus::Ok) return r;
    return searchPass(s, report);
}

}  // namespace kelm
