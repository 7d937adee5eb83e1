// Numeric faults and checked arithmetic.
//
// Every arithmetic result of the calculation is tested: an invalid operation (fault 5), an overflow
// (fault 6) or a division by zero (fault 11) stops the program with a one-line message. The checks
// live where values are computed and stored; the exception carries the fault number and the source
// line of the failing operation, which the message shows as the program counter.
#pragma once

#include <cmath>
#include <exception>
#include <limits>
#include <source_location>

namespace kelm {

#if defined(__clang__) && __clang_major__ < 15
// clang 14 (the fuzz build's compiler) cannot build libstdc++'s std::source_location; a fault needs
// only the line, which __builtin_LINE gives there.
struct SourceLine {
    static constexpr SourceLine current(unsigned line = __builtin_LINE()) noexcept {
        return SourceLine{line};
    }
    constexpr unsigned line() const noexcept { return line_; }
    unsigned line_;
};
#else
using SourceLine = std::source_location;
#endif

enum FaultCode : int { kInvalidOperation = 5, kOverflow = 6, kDivisionByZero = 11 };

class NumericFault : public std::exception {
  public:
    NumericFault(int code, long place) : code_(code), place_(place) {}
    int code() const noexcept { return code_; }
    // Locates the failing operation: the source line where it was detected.
    long place() const noexcept { return place_; }
    const char* what() const noexcept override { return "numeric fault"; }

  private:
    int code_;
    long place_;
};

[[noreturn]] inline void raiseFault(int code, SourceLine where = SourceLine::current()) {
    throw NumericFault(code, static_cast<long>(where.line()));
}

// The checks below test a finite result first, which is all the common case needs: a division by zero,
// a NaN operand or an overflow never gives one. Only a result that is not finite goes through the full
// tests, in their order, so that the fault and its place are the same as with the full tests alone.
namespace detail {

[[gnu::noinline, gnu::cold]] inline float storeSlow(double v, SourceLine where) {
    if (std::isnan(v)) raiseFault(kInvalidOperation, where);
    if (std::isinf(v)) raiseFault(kOverflow, where);
    const float f = static_cast<float>(v);
    if (std::isinf(f)) raiseFault(kOverflow, where);
    return f;
}

[[gnu::noinline, gnu::cold]] inline double divSlow(double a, double b, double r, SourceLine where) {
    if (b == 0.0) raiseFault(kDivisionByZero, where);
    if (std::isnan(a) || std::isnan(b)) raiseFault(kInvalidOperation, where);
    if (std::isinf(r)) raiseFault(kOverflow, where);
    return r;
}

[[gnu::noinline, gnu::cold]] inline double powSlow(double a, double b, SourceLine where) {
    if (std::isnan(a) || std::isnan(b) || a < 0.0) raiseFault(kInvalidOperation, where);
    if (a == 0.0 && b < 0.0) raiseFault(kDivisionByZero, where);
    const double r = std::pow(a, b);
    if (std::isinf(r)) raiseFault(kOverflow, where);
    return r;
}

[[gnu::noinline, gnu::cold]] inline double expSlow(double a, double r, SourceLine where) {
    if (std::isnan(a)) raiseFault(kInvalidOperation, where);
    if (std::isinf(r)) raiseFault(kOverflow, where);
    return r;
}

inline bool finite(double v) {
    return std::fabs(v) <= std::numeric_limits<double>::max();
}

}  // namespace detail

// Rounds a wider result to a 32-bit field value: NaN is an invalid operation, a value beyond the
// 32-bit range (or an infinity) is an overflow. Underflow to 0 or a denormal is silent.
inline float store(double v, SourceLine where = SourceLine::current()) {
    const float f = static_cast<float>(v);
    if (std::fabs(f) <= std::numeric_limits<float>::max()) [[likely]]
        return f;
    return detail::storeSlow(v, where);
}

// Checked operations of the working precision (double).
namespace checked {

inline double div(double a, double b, SourceLine where = SourceLine::current()) {
    const double r = a / b;
    if (detail::finite(r)) [[likely]]
        return r;
    return detail::divSlow(a, b, r, where);
}

inline double log(double a, SourceLine where = SourceLine::current()) {
    if (!(a > 0.0)) raiseFault(kInvalidOperation, where);
    return std::log(a);
}

inline double sqrt(double a, SourceLine where = SourceLine::current()) {
    if (!(a >= 0.0)) raiseFault(kInvalidOperation, where);
    return std::sqrt(a);
}

inline double exp(double a, SourceLine where = SourceLine::current()) {
    const double r = std::exp(a);
    if (detail::finite(r)) [[likely]]
        return r;
    return detail::expSlow(a, r, where);
}

// a^b for the real powers of the correlations: a negative base, or 0 to a negative power, has no
// real value.
inline double pow(double a, double b, SourceLine where = SourceLine::current()) {
    if (a >= 0.0 && !std::isnan(b)) [[likely]] {
        const double r = std::pow(a, b);
        if (detail::finite(r)) [[likely]]
            return r;
    }
    return detail::powSlow(a, b, where);
}

// Any other result of the working precision: infinity is an overflow, NaN an invalid operation.
inline double value(double r, SourceLine where = SourceLine::current()) {
    if (detail::finite(r)) [[likely]]
        return r;
    if (std::isnan(r)) raiseFault(kInvalidOperation, where);
    raiseFault(kOverflow, where);
}

}  // namespace checked
}  // namespace kelm
