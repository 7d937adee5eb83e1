// Heat transfer and friction correlations of one side of the exchanger.
#include <bit>
#include <cmath>
#include <cstdint>

#include "base/fault.h"
#include "calc/evaluation.h"

namespace kelm {

namespace {

// The powers that depend on Pr alone and those that depend on Re alone, computed when their argument
// changes (Pr first, as without the cache).
void fillSideCache(SideCache& c, float rePlain, float prPlain) {
    const std::uint32_t prBits = std::bit_cast<std::uint32_t>(prPlain);
    const std::uint32_t reBits = std::bit_cast<std::uint32_t>(rePlain);
    if (!c.prValid || c.prBits != prBits) {
        c.prValid = false;
        c.pr043 = checked::pow(prPlain, 0.43);
        c.prBits = prBits;
        c.prValid = true;
    }
    if (!c.reValid || c.reBits != reBits) {
        c.reValid = false;
        const double re = rePlain;
        if (re > 2300) {
            c.re08 = checked::pow(re, 0.8);
            c.lnRe = checked::log(re);
        }
        if (re <= 10000) c.re033 = checked::pow(re, 0.33);
        if (re > 2300 && re <= 10000) c.blend = checked::exp(1 - re / 2300);
        c.reBits = reBits;
        c.reValid = true;
    }
}

}  // namespace

CorrelationResult sideCorrelations(DesignState& s, const CorrelationInput& in) {
    SideCache cache;
    return sideCorrelations(s, in, cache);
}

CorrelationResult sideCorrelations(DesignState& s, const CorrelationInput& in, SideCache& cache) {
    s.corrCount = store(double(s.corrCount) + 1);
    s.calcNo = store(double(s.corrCount) / 2);

    const double re = in.re;
    const double pr = in.pr;
    fillSideCache(cache, in.re, in.pr);
    CorrelationResult r;
    r.tWall = in.tWall;

    // Wall Prandtl number, linear in temperature through the mean and the first-approximation wall.
    r.prWall = store(pr - checked::div((double(in.tMean) - in.tWall) * (pr - in.prWallStart),
                                       double(in.tMean) - in.tWallStart));
    const double prWall = r.prWall;
    const double prRatio025 = checked::pow(checked::div(pr, prWall), 0.25);    // (Pr / Prw)^0.25
    const double wallRatio033 = checked::pow(checked::div(prWall, pr), 0.33);  // (Prw / Pr)^0.33

    float nuTurb = 0, xiTurb = 0;
    if (re > 2300) {
        nuTurb = store(0.021 * cache.re08 * cache.pr043 * prRatio025);
        const double lg = 1.82 * cache.lnRe / 2.3 - 1.64;  // ln/2.3 as the decimal logarithm
        xiTurb = store(checked::div(1.0, lg * lg) * wallRatio033);
        if (re > 10000) {
            r.nusselt = nuTurb;
            r.xi = xiTurb;
            r.alpha = store(checked::div(double(in.lambda) * r.nusselt, in.diameter));
            return r;
        }
    }

    // Laminar (viscous-gravitational) formulas, for the laminar and the transition regime.
    const double d = in.diameter;
    const double nu = in.kinVisc;
    r.grashof =
        store(checked::div(9.81 * in.beta * std::fabs(double(in.tWall) - in.tMean) * (d * d * d), nu * nu));
    const double gr = r.grashof;
    const float xiLam = store(checked::div(64.0 * in.laminarFactor, re) *
                              (1 + 0.22 * checked::pow(checked::div(pr * gr, re), 0.15)) * wallRatio033);
    const float nuLam = store(0.15 * cache.re033 * cache.pr043 * checked::pow(gr, 0.1) * prRatio025);

    if (re <= 2300) {
        r.nusselt = nuLam;
        r.xi = xiLam;
    } else {
        const float blendWeight = store(1 - cache.blend);
        const double w = blendWeight;
        r.nusselt = store(w * nuTurb + (1 - w) * nuLam);
        r.xi = store(w * xiTurb + (1 - w) * xiLam);
    }
    r.alpha = store(checked::div(double(in.lambda) * r.nusselt, in.diameter));
    return r;
}

CorrelationInput tubeSideInput(const DesignState& s) {
    CorrelationInput in;
    in.re = s.re1;
    in.pr = s.pr1;
    in.laminarFactor = 1;
    in.lambda = s.lambda1;
    in.diameter = s.DVN;
    in.beta = s.beta1;
    in.tWall = s.tw1;
    in.prWallStart = s.pr1w;
    in.kinVisc = s.kinVisc1;
    in.tMean = s.t1Mean;
    in.tWallStart = s.tw1Start;
    return in;
}

CorrelationInput shellSideInput(const DesignState& s) {
    CorrelationInput in;
    in.re = s.re2;
    in.pr = s.pr2;
    in.laminarFactor = 1.5f;
    in.lambda = s.lambda2;
    in.diameter = s.DE;
    in.beta = s.beta2;
    in.tWall = s.tw2;
    in.prWallStart = s.pr2w;
    in.kinVisc = s.kinVisc2;
    in.tMean = s.t2Mean;
    in.tWallStart = s.tw2Start;
    return in;
}

}  // namespace kelm
