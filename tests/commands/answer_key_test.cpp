// The answer key: accepted ranges of the tolerance tests and the shape of its reports.
#include "commands/answer_key.h"

#include <gtest/gtest.h>

#include <cmath>

#include "commands/calc_runs.h"
#include "verify/verify.h"

namespace kelm {
namespace {

// Pins the accepted ranges to the exact 32-bit step at which a tolerance test flips, then checks
// the text built around them. The first tests give plain references to acceptedEntries and
// acceptedAreas; the next read the JSON line or table from answerKey and the order of allVariants.
// The last solves three variants with studentGivenDesign, takes their ranges from referenceRanges
// and runs entriesWithinTolerance on each bound and its outer neighbour.
TEST(AcceptedEntries, BoundsOfTheToleranceTests) {
    struct Case {
        float reference;
        double tolerance;
        float min, max;
    } cases[] = {
        {20, 0.1, 18, 22},  // 22 passes exactly at 10 %
        {150, 0.1, 135, 165},
        {7, 0.1, 6.30000019f, 7.69999981f},
        {18, 0.2, 14.4000006f, 21.5999985f},
        {2.0999999f, 0.1, 1.88999999f, 2.3099997f},
    };
    for (const auto& c : cases) {
        const AcceptedRange r = acceptedEntries(c.reference, c.tolerance);
        EXPECT_EQ(r.min, c.min) << c.reference;
        EXPECT_EQ(r.max, c.max) << c.reference;
        // The bounds pass, their neighbours outside do not.
        const auto passes = [&](float e) {
            // The division runs in double. For 20 and 22 it gives 2 / 20, the same double as 0.1,
            // so <= lets the bound pass; for 7, the float below 6.30000019 is about 6.2999997 and
            // gives just over 0.1.
            return std::fabs((double(e) - c.reference) / c.reference) <= c.tolerance;
        };
        EXPECT_TRUE(passes(r.min) && passes(r.max)) << c.reference;
        EXPECT_FALSE(passes(std::nextafter(r.min, -1e30f))) << c.reference;
        EXPECT_FALSE(passes(std::nextafter(r.max, 1e30f))) << c.reference;
    }
}

TEST(AcceptedAreas, StrictTwentyPerCent) {
    // With Fzad 2 the 32-bit 1.6 lies just above 1.6 and passes; the 32-bit 2.4 lies just above 2.4
    // and fails.
    const AcceptedRange r = acceptedAreas(2);
    EXPECT_EQ(r.min, 1.6f);
    EXPECT_LT(r.max, 2.4f);
    // 2.4f is about 2.4000001, and 0.4000001 / 2 exceeds 0.2; one step down, about 2.3999999, is
    // the largest float that passes.
    EXPECT_EQ(r.max, std::nextafter(2.4f, 2.0f));
}

TEST(AnswerKey, JsonLineOfTheDemonstration) {
    const std::string out = answerKey({849}, true);
    // Must come first: with an empty string both find and size() - 1 give npos, and the newline
    // check below would pass.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.find('\n'), out.size() - 1);
    EXPECT_EQ(out.rfind("{\"variant\":849,\"status\":\"ok\",", 0), 0u);
    for (const char* part :
         {"\"hotFluidName\":\" ТР.МАСЛО\"", "\"Fzad\":424.45206", "\"Fopt\":339.67813", "\"calcNo\":175",
          "\"evaluations\":86", "\"gridRestarts\":0", "\"fullRestarts\":0", "\"gridSize\":3",
          "\"references\":[{\"name\":\"g1\",\"reference\":17,",
          "{\"name\":\"t1Mean\",\"reference\":78.4,", "\"name\":\"beta2\""})
        EXPECT_NE(out.find(part), std::string::npos) << part;
    size_t names = 0;
    for (size_t p = out.find("{\"name\":"); p != std::string::npos; p = out.find("{\"name\":", p + 1))
        ++names;
    EXPECT_EQ(names, 22u);
}

TEST(AnswerKey, AllVariants) {
    const std::vector<float> v = allVariants();
    // Fatal, because the fixed indices below would read past the end of a shorter list. The
    // checked values fit eight blocks of 48, from 101 to 148 up to 801 to 848, then 849: 8 * 48 +
    // 1 = 385.
    ASSERT_EQ(v.size(), 385u);
    EXPECT_EQ(v.front(), 101.0f);
    EXPECT_EQ(v[47], 148.0f);
    EXPECT_EQ(v[48], 201.0f);
    EXPECT_EQ(v[383], 848.0f);
    EXPECT_EQ(v.back(), 849.0f);
}

TEST(AnswerKey, TableOfOneVariant) {
    const std::string out = answerKey({213}, false);
    for (const char* part : {"Variant 213", "status: ok", "БЕНЗОЛ", "t1Mean", "121.679192", "Fzad", "Fopt",
                             "kg/s", "m²", "grid restarts 0"})
        EXPECT_NE(out.find(part), std::string::npos) << part;
    // The area line says what the dialog does with every entry.
    const size_t area = out.find("Student's area: accepted from ");
    ASSERT_NE(area, std::string::npos) << out;
    const std::string rule = " m² (every other nonzero entry is refused; 0 asks for new data)\n";
    // The rule must close this very line: it ends with the newline, so its start is the first
    // newline after area, plus one, minus its length in bytes.
    EXPECT_EQ(out.find(rule, area), out.find('\n', area) + 1 - rule.size()) << out.substr(area, 120);
    EXPECT_EQ(out.find("0.0011"), std::string::npos);
    // The demonstration asks for no area: its table has no area line.
    const std::string demo = answerKey({849}, false);
    EXPECT_NE(demo.find("Fzad"), std::string::npos);
    EXPECT_EQ(demo.find("Student's area"), std::string::npos) << demo;
}

}  // namespace
}  // namespace kelm

namespace kelm {
namespace {

// The answer key's ranges agree with the verification itself: every bound passes the tolerance
// tests, and the next 32-bit value beyond it is rejected.
TEST(AnswerKey, RangesAgreeWithTheVerification) {
    using Entry = float StudentEntries::*;
    // Same order as the items of referenceRanges, since one index i serves both; a swapped pair
    // would put a reference into the wrong field.
    const Entry entries[] = {
        &StudentEntries::g1,        &StudentEntries::shellDiam, &StudentEntries::DVN,
        &StudentEntries::tubeCount, &StudentEntries::DST,       &StudentEntries::wallConductivity,
        &StudentEntries::t1In,      &StudentEntries::t1Out,     &StudentEntries::t1Mean,
        &StudentEntries::cp1,       &StudentEntries::lambda1,   &StudentEntries::mu1,
        &StudentEntries::rho1,      &StudentEntries::beta1,     &StudentEntries::t2In,
        &StudentEntries::t2Out,     &StudentEntries::t2Mean,    &StudentEntries::cp2,
        &StudentEntries::lambda2,   &StudentEntries::mu2,       &StudentEntries::rho2,
        &StudentEntries::beta2,
    };
    for (float variant : {213.0f, 437.0f, 101.0f}) {
        SilentReport report;
        DesignState s, refs;
        ASSERT_EQ(studentGivenDesign(s, report, variant, &refs), RunStatus::Ok);
        const std::vector<ReferenceRange> ranges = referenceRanges(refs);
        ASSERT_EQ(ranges.size(), 22u);
        StudentEntries e;
        for (size_t i = 0; i < 22; ++i) e.*entries[i] = ranges[i].reference;
        // The unchanged references must pass as a set, or a rejection below could come from a
        // field other than the altered one.
        ASSERT_TRUE(entriesWithinTolerance(e, refs)) << variant;
        for (size_t i = 0; i < 22; ++i) {
            const AcceptedRange a = ranges[i].accepted;
            for (const auto& [value, passes] : {std::pair{a.min, true}, std::pair{a.max, true},
                                                std::pair{std::nextafter(a.min, -1e30f), false},
                                                std::pair{std::nextafter(a.max, 1e30f), false}}) {
                // A fresh copy each time, so just one field leaves its reference and the verdict
                // belongs to it.
                StudentEntries one = e;
                one.*entries[i] = value;
                EXPECT_EQ(entriesWithinTolerance(one, refs), passes)
                    << variant << " " << ranges[i].name << " " << value;
            }
        }
    }
}

}  // namespace
}  // namespace kelm
