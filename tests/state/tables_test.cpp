/*
 * Pins the reference tables that interpolation and task decoding read: the float conversion of
 * temperatures, their rising order within a block, and sample values. Everything is compared for
 * exact equality except the order and the bounds on row 1.
 */
#include "state/tables.h"

#include <gtest/gtest.h>

namespace kelm {
namespace {

TEST(ReferenceTables, TemperaturesAreConvertedFromKelvinIn32Bits) {
    const ReferenceTables& t = referenceTables();
    // The float nearest 293.2 is about 293.2000122, so subtracting 273.2 in double leaves about
    // 20.0000122, not 20.
    const float row1 = t.property(1).propT;
    EXPECT_GT(row1, 20.0f);
    EXPECT_LT(row1, 20.0001f);
    EXPECT_EQ(row1, static_cast<float>(double(293.2f) - 273.2));
    EXPECT_EQ(t.property(6).propT, static_cast<float>(double(351.45f) - 273.2));
    EXPECT_EQ(t.property(34).propT, static_cast<float>(double(383.2f) - 273.2));
    // Every block rises strictly.
    for (int block = 0; block < 7; ++block) {
        for (int r = 1; r < 5; ++r) {
            EXPECT_LT(t.property(5 * block + r).propT, t.property(5 * block + r + 1).propT)
                << block << " " << r;
        }
    }
}

TEST(ReferenceTables, HoldTheTabulatedValues) {
    const ReferenceTables& t = referenceTables();
    EXPECT_EQ(t.property(1).propRho, 998.2f);
    EXPECT_EQ(t.property(2).propMu, 0.0006533f);
    EXPECT_EQ(t.property(10).propCp, 4650.0f);
    EXPECT_EQ(t.property(26).propMu, 0.07985f);
    EXPECT_EQ(t.property(35).propLambda, 0.1022f);
    EXPECT_EQ(t.property(35).propBeta, 0.00074f);
    for (int r = 1; r <= 5; ++r) EXPECT_EQ(t.property(20 + r).propBeta, t.property(r).propBeta) << r;

    struct LetterCase {
        int k;
        float shell, tubes, flow;
    };
    const LetterCase letters[] = {{1, 0.06f, 4, 1.5f}, {4, 0.12f, 19, 6}, {8, 0.3f, 151, 51}};
    // One index k serves two unrelated sets of columns, those of letter k and those of row k.
    for (const auto& c : letters) {
        EXPECT_EQ(t.task(c.k).letterShellDiam, c.shell) << c.k;
        EXPECT_EQ(t.task(c.k).letterTubeCount, c.tubes) << c.k;
        EXPECT_EQ(t.task(c.k).letterFlowRate, c.flow) << c.k;
    }
    EXPECT_STREQ(t.task(3).rowCoCurrent, "y");
    EXPECT_STREQ(t.task(4).rowCoCurrent, "n");
    const std::array<float, 12> row7 = {120, 80, 30, 90, 140, 90, 85, 95, 100, 70, 60, 70};
    EXPECT_EQ(t.task(7).rowTemps, row7);
}

}  // namespace
}  // namespace kelm
