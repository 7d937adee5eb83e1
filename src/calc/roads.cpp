// The calculation roads of the demonstration and of a verified student task.
#include "calc/roads.h"

#include "base/fault.h"
#include "dialog/task_settings.h"
#include "state/interpolation.h"

namespace kelm {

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
    // Reached only by a value outside the cases above.
    return "unknown";
}

namespace {

// The optimization pass after "y" at the optimization question.
RoadResult optimizationPass(DesignState& s, Console& con, bool demonstration) {
    RoadResult r;
    // Marks the search pass, during which evaluateConfiguration reports its counter.
    s.givenPass = "n";
    s.optimizeAnswer = "y";
    if (prepareOptimization(s) == OptimizationReadiness::ZeroValues) {
        r.status = RoadStatus::ZeroValues;
        return r;
    }
    // The demonstration keeps its given means and properties; a student task derives them again,
    // which brings the wall check with it.
    if (demonstration) {
        computeHeatBalanceFromMeans(s);
    } else if (computeHeatBalance(s, con) == CalcOutcome::WallCheckFailed) {
        r.status = RoadStatus::WallCheckFailed;
        return r;
    }
    // Set before the search runs, so a search ended by a bound still counts as made and its
    // statistics in r.search can be read.
    r.searched = true;
    // This status covers both bounds, the search's own and that of the wall iteration within it;
    // only the report tells them apart.
    if (optimizeDesign(s, con, r.search) == CalcOutcome::LimitReached)
        r.status = RoadStatus::SearchLimitReached;
    return r;
}

RoadStatus givenDesign(DesignState& s, Console& con) {
    if (!checkTubeSizes(s, con)) return RoadStatus::TubeSizesWrong;
    switch (captureGivenDesign(s, con)) {
        case GivenOutcome::Done:
            return RoadStatus::Ok;
        case GivenOutcome::TubeSizesWrong:
            return RoadStatus::TubeSizesWrong;
        case GivenOutcome::LimitReached:
            return RoadStatus::GivenLimitReached;
    }
    return RoadStatus::Ok;
}

}  // namespace

RoadResult runDemonstrationRoad(DesignState& s, Console& con, DesignState* decoded) {
    s = DesignState{};
    loadDemonstrationData(s);
    s.demoAnswer = "y";
    RoadResult r;
    if (!decodeVariant(s)) {
        r.status = RoadStatus::VariantRejected;
        return r;
    }
    // Copied before the balance changes the state; a null pointer skips the copy.
    if (decoded) *decoded = s;
    // computeHeatBalanceFromMeans does not set Dtcp, so it is taken here from the decoded means.
    s.Dtcp = store(double(s.t1Mean) - s.t2Mean);
    computeHeatBalanceFromMeans(s);
    r.status = givenDesign(s, con);
    if (r.status != RoadStatus::Ok) return r;
    return optimizationPass(s, con, true);
}

// Decodes twice: the plain number supplies the data for the references, the number plus 1000 the
// data that is then calculated.
RoadResult runStudentRoad(DesignState& s, Console& con, float variant, DesignState* references) {
    s = DesignState{};
    loadDemonstrationData(s);
    resetDesignState(s);
    s.demoAnswer.clear();
    s.variantNo = variant;
    RoadResult r;
    // The order matters: numbers above 1000 are refused without decoding, while 999 and 1000 are
    // decoded first and refused afterwards. So 1001 leaves the state as it was reset, and 998 is
    // the highest whole number that can pass.
    if (s.variantNo > 1000 || !decodeVariant(s) || s.variantNo >= 999) {
        r.status = RoadStatus::VariantRejected;
        return r;
    }
    // The verification's references, computed as the entry form does before its tolerance tests.
    s.stageMark = s.variantNo;
    computeMeanTemperatureDifference(s);
    interpolateProperties(s);
    // Taken before the second decoding and the heat balance, which work on the same state.
    if (references) *references = s;
    // Variant 12 becomes 1012 here; the upper limit above applies only to the number as entered.
    s.variantNo = store(double(s.variantNo) + 1000);
    if (!decodeVariant(s)) {
        r.status = RoadStatus::VariantRejected;
        return r;
    }
    if (computeHeatBalance(s, con) == CalcOutcome::WallCheckFailed) {
        r.status = RoadStatus::WallCheckFailed;
        return r;
    }
    r.status = givenDesign(s, con);
    if (r.status != RoadStatus::Ok) return r;
    return optimizationPass(s, con, false);
}

}  // namespace kelm
