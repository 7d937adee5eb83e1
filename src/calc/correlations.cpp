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

// The friction's factors, in the order of the correlations: (Prw / Pr)^0.33, the turbulent and the
// laminar friction coefficients and their blend in the transition regime.
double frictionWallRatio(double pr, double prWall) {
    return checked::pow(checked::div(prWall, pr), 0.33);
}

float turbulentFriction(const SideCache& cache, double wallRatio033) {
    const double lg = 1.82 * cache.lnRe / 2.3 - 1.64;  // ln/2.3 as the decimal logarithm
    return store(checked::div(1.0, lg * lg) * wallRatio033);
}

float laminarFriction(const CorrelationInput& in, double gr, double wallRatio033) {
    const double re = in.re;
    const double pr = in.pr;
    return store(checked::div(64.0 * in.laminarFactor, re) *
                 (1 + 0.22 * checked::pow(checked::div(pr * gr, re), 0.15)) * wallRatio033);
}

float blendedFriction(double w, float xiTurb, float xiLam) {
    return store(w * xiTurb + (1 - w) * xiLam);
}

// Whether none of the friction's operations can fault on this side once the wall Prandtl number is
// known, whatever the heat transfer's operations give, so that the friction may be computed later. With
// Pr in [10^-3, 10^30] and Prw in (0, 10^30] the ratios are positive and finite; above Re 2300 lg is at
// least 4.48, so the turbulent friction stays below 10^10. For the laminar one Re from 10^-3,
// |laminarFactor| up to 10^3, beta not negative and a positive diameter keep Gr (a 32-bit value, or a
// fault of the heat transfer itself) and Pr·Gr/Re not negative and the coefficient below 10^29.
bool frictionCannotFault(const CorrelationInput& in, double prWall) {
    const double pr = in.pr;
    const double re = in.re;
    if (!(pr >= 1e-3 && pr <= 1e30 && prWall > 0 && prWall <= 1e30)) return false;
    if (re > 10000) return true;
    return re >= 1e-3 && std::fabs(double(in.laminarFactor)) <= 1e3 && in.beta >= 0 && in.diameter > 0;
}

// The correlations of one side in their order. With `frictionLater` given, the friction's operations
// are left out (xi stays 0, *frictionLater is set) when none of them can fault.
CorrelationResult correlations(DesignState& s, const CorrelationInput& in, SideCache& cache,
                               bool* frictionLater) {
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
    const double prRatio025 = checked::pow(checked::div(pr, prWall), 0.25);  // (Pr / Prw)^0.25
    const bool friction = !(frictionLater && frictionCannotFault(in, prWall));
    if (frictionLater) *frictionLater = !friction;
    double wallRatio033 = 0;  // (Prw / Pr)^0.33
    if (friction) wallRatio033 = frictionWallRatio(pr, prWall);

    float nuTurb = 0, xiTurb = 0;
    if (re > 2300) {
        nuTurb = store(0.021 * cache.re08 * cache.pr043 * prRatio025);
        if (friction) xiTurb = turbulentFriction(cache, wallRatio033);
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
    float xiLam = 0;
    if (friction) xiLam = laminarFriction(in, gr, wallRatio033);
    const float nuLam = store(0.15 * cache.re033 * cache.pr043 * checked::pow(gr, 0.1) * prRatio025);

    if (re <= 2300) {
        r.nusselt = nuLam;
        r.xi = xiLam;
    } else {
        const float blendWeight = store(1 - cache.blend);
        const double w = blendWeight;
        r.nusselt = store(w * nuTurb + (1 - w) * nuLam);
        if (friction) r.xi = blendedFriction(w, xiTurb, xiLam);
    }
    r.alpha = store(checked::div(double(in.lambda) * r.nusselt, in.diameter));
    return r;
}

}  // namespace

CorrelationResult sideCorrelations(DesignState& s, const CorrelationInput& in) {
    SideCache cache;
    return sideCorrelations(s, in, cache);
}

CorrelationResult sideCorrelations(DesignState& s, const CorrelationInput& in, SideCache& cache) {
    return correlations(s, in, cache, nullptr);
}

CorrelationResult sideHeatTransfer(DesignState& s, const CorrelationInput& in, SideCache& cache,
                                   bool& frictionLater) {
    return correlations(s, in, cache, &frictionLater);
}

float sideFriction(const CorrelationInput& in, float prWall, float grashof, const SideCache& cache) {
    const double re = in.re;
    const double wallRatio033 = frictionWallRatio(in.pr, prWall);
    float xiTurb = 0;
    if (re > 2300) {
        xiTurb = turbulentFriction(cache, wallRatio033);
        if (re > 10000) return xiTurb;
    }
    const float xiLam = laminarFriction(in, grashof, wallRatio033);
    if (re <= 2300) return xiLam;
    const float blendWeight = store(1 - cache.blend);
    return blendedFriction(blendWeight, xiTurb, xiLam);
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
