// The calculation roads of the demonstration and of a verified student task.
#include "solve/roads.h"

#include "base/fault.h"
#include "state/interpolation.h"
#include "task/task_settings.h"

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
    return "unknown";
}

namespace {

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

RoadResult searchPass(DesignState& s, Console& con) {
    RoadResult r;
    r.status = prepareSearch(s, con);
    if (r.status != RoadStatus::Ok) return r;
    r.searched = true;
    if (optimizeDesign(s, con, r.search) == CalcOutcome::LimitReached)
        r.status = RoadStatus::SearchLimitReached;
    return r;
}

}  // namespace

RoadStatus demonstrationGivenDesign(DesignState& s, Console& con, DesignState* decoded) {
    s = DesignState{};
    loadDemonstrationData(s);
    s.demoAnswer = "y";
    if (!decodeVariant(s)) return RoadStatus::VariantRejected;
    if (decoded) *decoded = s;
    s.Dtcp = store(double(s.t1Mean) - s.t2Mean);
    computeHeatBalanceFromMeans(s);
    return givenDesign(s, con);
}

RoadStatus studentGivenDesign(DesignState& s, Console& con, float variant, DesignState* references) {
    s = DesignState{};
    loadDemonstrationData(s);
    resetDesignState(s);
    s.demoAnswer.clear();
    s.variantNo = variant;
    if (s.variantNo > 1000 || !decodeVariant(s) || s.variantNo >= 999) return RoadStatus::VariantRejected;
    // The verification's references, computed as the entry form does before its tolerance tests.
    s.stageMark = s.variantNo;
    computeMeanTemperatureDifference(s);
    interpolateProperties(s);
    if (references) *references = s;
    s.variantNo = store(double(s.variantNo) + 1000);
    if (!decodeVariant(s)) return RoadStatus::VariantRejected;
    if (computeHeatBalance(s, con) == CalcOutcome::WallCheckFailed) return RoadStatus::WallCheckFailed;
    return givenDesign(s, con);
}

RoadStatus prepareSearch(DesignState& s, Console& con) {
    s.givenPass = "n";
    s.optimizeAnswer = "y";
    if (prepareOptimization(s) == OptimizationReadiness::ZeroValues) return RoadStatus::ZeroValues;
    if (s.demoAnswer == "y") {
        computeHeatBalanceFromMeans(s);
    } else if (computeHeatBalance(s, con) == CalcOutcome::WallCheckFailed) {
        return RoadStatus::WallCheckFailed;
    }
    return RoadStatus::Ok;
}

RoadResult runDemonstrationRoad(DesignState& s, Console& con, DesignState* decoded) {
    RoadResult r;
    r.status = demonstrationGivenDesign(s, con, decoded);
    if (r.status != RoadStatus::Ok) return r;
    return searchPass(s, con);
}

RoadResult runStudentRoad(DesignState& s, Console& con, float variant, DesignState* references) {
    RoadResult r;
    r.status = studentGivenDesign(s, con, variant, references);
    if (r.status != RoadStatus::Ok) return r;
    return searchPass(s, con);
}

}  // namespace kelm
