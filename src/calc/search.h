// The decisions of the optimization search, each on the stored values as they stand.
#pragma once

#include "state/design_state.h"

namespace kelm {

// Coarse decade search: the decade value is taken when it fits and keeps the power ratio (equality
// taken).
inline bool coarseAccepts(const DesignState& s) {
    return s.feasible == "y" && s.powerRatio <= s.maxPowerRatio;
}

// A grid candidate becomes the best design when it fits, is no larger than the best so far and keeps
// the power limit (equalities taken: an equal area replaces the best).
inline bool candidateAccepted(const DesignState& s) {
    return s.feasible == "y" && s.area <= s.Fopt && s.powerTotal <= s.powerLimit;
}

// After a sweep, with DVN and DE of its last grid point: refine again while the DVN step is above
// relStep (strictly) or the DE step is not below it.
inline bool refinementNeeded(float stepDVN, float dvn, float stepDE, float de, float relStep) {
    return double(stepDVN) / dvn > double(relStep) || double(stepDE) / de >= double(relStep);
}

// A refined window may start at 0 but not below; a negative origin makes the grid finer and the
// search start over.
inline bool windowOriginsAllowed(float dvnOrigin, float deOrigin) {
    return !(deOrigin < 0 || dvnOrigin < 0);
}

// Final test: the best design is no larger than the given one and keeps the power limit.
inline bool searchFinished(const DesignState& s) {
    return !(s.Fopt > s.Fzad || s.powerLimit < s.powerOpt);
}

}  // namespace kelm
