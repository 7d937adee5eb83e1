// The checked operations: which fault each invalid case raises (the first test that applies, in the
// order division by zero, invalid operand, overflow), the source line it names, and the results that
// pass unchanged, non-finite ones included where no test applies.
#include "base/fault.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace kelm {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Code and place keep their zeros when nothing is thrown; value keeps its zero when something is,
// since the throw skips the assignment.
struct Outcome {
    int code = 0;  // 0: no fault
    long place = 0;
    double value = 0;
};

// Runs one operation and turns a NumericFault into plain numbers. The operation writes its own
// source line through the reference before it computes, so the handler can compare that line with
// the place the fault carries. An exception of another type passes through and fails the test.
Outcome run(const std::function<double(long&)>& op) {
    Outcome o;
    // Declared outside the try block, because the handler reads it after the throw.
    long line = 0;
    try {
        o.value = op(line);
    } catch (const NumericFault& f) {
        o.code = f.code();
        o.place = f.place();
        EXPECT_EQ(f.place(), line);
    }
    return o;
}

TEST(CheckedOperations, FaultsAndTheirPlaces) {
    // Each case notes the line of its operation, for the place the fault must name.
#define AT(expr)               \
    [](long& line) -> double { \
        line = __LINE__;       \
        return (expr);         \
    }
    // Keep each AT(...) on one source line: __LINE__ and the line the fault names could differ in
    // a call spread over several. The range rows turn on the target type: 1e300 / 1e-300 would be
    // 1e600, past the double limit of about 1.8e308, while 1e39 fits a double but not a float,
    // which ends near 3.4e38.
    const struct {
        const char* what;
        std::function<double(long&)> op;
        int code;
    } cases[] = {
        {"division of a number by 0", AT(checked::div(1, 0)), kDivisionByZero},
        {"division of 0 by -0", AT(checked::div(0, -0.0)), kDivisionByZero},
        {"division of NaN by 0: the zero comes first", AT(checked::div(kNaN, 0)), kDivisionByZero},
        {"division of NaN", AT(checked::div(kNaN, 2)), kInvalidOperation},
        {"division by NaN", AT(checked::div(2, kNaN)), kInvalidOperation},
        {"quotient beyond the range", AT(checked::div(1e300, 1e-300)), kOverflow},
        {"infinity divided", AT(checked::div(kInf, 2)), kOverflow},
        {"infinity by infinity gives NaN without a fault", AT(checked::div(kInf, kInf)), 0},
        {"ordinary quotient", AT(checked::div(1, 3)), 0},
        {"store of NaN", AT(store(kNaN)), kInvalidOperation},
        {"store of an infinity", AT(store(-kInf)), kOverflow},
        {"store beyond the 32-bit range", AT(store(1e39)), kOverflow},
        {"store of the largest 32-bit value", AT(store(std::numeric_limits<float>::max())), 0},
        {"store of an underflow", AT(store(1e-50)), 0},
        {"power of a negative base", AT(checked::pow(-2, 0.5)), kInvalidOperation},
        {"integer power of a negative base", AT(checked::pow(-2, 2)), kInvalidOperation},
        {"power of NaN", AT(checked::pow(kNaN, 0.5)), kInvalidOperation},
        {"power NaN of 1", AT(checked::pow(1, kNaN)), kInvalidOperation},
        {"negative power of 0", AT(checked::pow(0, -0.5)), kDivisionByZero},
        {"power beyond the range", AT(checked::pow(1e300, 2)), kOverflow},
        {"power of -0", AT(checked::pow(-0.0, 0.25)), 0},
        {"ordinary power", AT(checked::pow(2, 0.5)), 0},
        {"exp of NaN", AT(checked::exp(kNaN)), kInvalidOperation},
        {"exp beyond the range", AT(checked::exp(1000)), kOverflow},
        {"exp towards 0", AT(checked::exp(-1000)), 0},
        {"log of 0", AT(checked::log(0)), kInvalidOperation},
        {"log of NaN", AT(checked::log(kNaN)), kInvalidOperation},
        {"sqrt of a negative", AT(checked::sqrt(-1)), kInvalidOperation},
        {"sqrt of -0", AT(checked::sqrt(-0.0)), 0},
        {"value NaN", AT(checked::value(kNaN)), kInvalidOperation},
        {"value infinite", AT(checked::value(kInf)), kOverflow},
        {"value finite", AT(checked::value(-1e308)), 0},
    };
#undef AT
    for (const auto& c : cases) {
        const Outcome o = run(c.op);
        EXPECT_EQ(o.code, c.code) << c.what;
        // A row that expects a fault but raises none leaves place at 0 and fails here as well as
        // on its code.
        if (c.code != 0) {
            EXPECT_GT(o.place, 0) << c.what;
        }
    }
    // The table compares codes only, so the results of three operations that pass are checked
    // here. NaN equals nothing, itself included, hence isnan.
    EXPECT_TRUE(std::isnan(run([](long&) { return checked::div(kInf, kInf); }).value));
    // 0.25 is exact in binary, so plain equality is enough.
    EXPECT_EQ(run([](long&) { return checked::div(1, 4); }).value, 0.25);
    // 1e-50 lies far below the smallest float above zero, about 1.4e-45, and so becomes 0.
    EXPECT_EQ(run([](long&) { return double(store(1e-50)); }).value, 0.0);
}

}  // namespace
}  // namespace kelm
