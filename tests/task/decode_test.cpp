/*
 * Checks how decodeVariant turns a variant number into a complete heat exchanger task. The
 * hundreds digit picks the letter, which gives shell, tubes and flow; the last two digits, 1 to
 * 48, pick one of six liquids and one of eight rows, which gives temperatures and flow scheme.
 * Accepted numbers also reset the search settings to the task constants, while a refused number
 * must leave the checked fields as they were. The demonstration is the exception: it passes with a
 * number refused elsewhere and keeps its own data.
 */
#include <gtest/gtest.h>

#include <array>

#include "base/cp866.h"
#include "state/design_state.h"
#include "task/task_settings.h"

namespace kelm {
namespace {

// Works in double and rounds to float once, as the expected shell diameters are compared bit for
// bit; a subtraction done wholly in float could round differently.
float minus(float a, double b) {
    return static_cast<float>(double(a) - b);
}
float third(float a) {
    return static_cast<float>(double(a) / 3);
}

struct DecodeCase {
    // Thousands are dropped for decoding and for variantShown, but this field keeps them: 1213
    // gives the same task as 213 and stays 1213.
    float variantNo;
    const char* letter;
    // The last two digits less 8 for each preceding liquid: 437 gives 37 - 4 * 8 = 5, with
    // fluidBase 4 * 5 = 20. A fraction survives here although the table row is rounded, so 1.5 and
    // 2.5 both read row 2.
    float row;  // variantRow after the reduction
    float fluidBase;
    std::array<float, 4> temps;  // t1In, t1Out, t2In, t2Out
    const char* scheme;
    // The two oils, bases 20 and 25, take a third of the letter's flow. They also narrow the shell
    // by 0.01 for A and B and by 0.02 for C and D. For 437 that is 0.12 - 0.02 and 6 / 3 = 2.
    float shell, tubes, g1;
    const char* name;
    float shown;
};

const DecodeCase kAccepted[] = {
    {213, "B", 5, 5, {150, 90, 20, 100}, "n", 0.08f, 7, 2.1f, " БЕНЗОЛ ", 213},
    {1213, "B", 5, 5, {150, 90, 20, 100}, "n", 0.08f, 7, 2.1f, " БЕНЗОЛ ", 213},
    {437, "D", 5, 20, {150, 80, 75, 85}, "n", minus(0.12f, 0.02), 19, 2, " МС-20  ", 437},
    {645, "F", 5, 25, {110, 70, 60, 70}, "n", 0.2f, 64, 7, "ТР.МАСЛО", 645},
    {101, "A", 1, 0, {160, 100, 20, 80}, "y", 0.06f, 4, 1.5f, " ЭТАНОЛ ", 101},
    {148, "A", 8, 25, {120, 80, 70, 80}, "n", minus(0.06f, 0.01), 4, 0.5f, "ТР.МАСЛО", 148},
    {133, "A", 1, 20, {160, 100, 80, 90}, "y", minus(0.06f, 0.01), 4, 0.5f, " МС-20  ", 133},
    {132, "A", 8, 15, {150, 100, 20, 90}, "n", 0.06f, 4, 1.5f, " МЕТАНОЛ", 132},
    {233, "B", 1, 20, {160, 100, 80, 90}, "y", minus(0.08f, 0.01), 7, 0.7f, " МС-20  ", 233},
    {333, "C", 1, 20, {160, 100, 80, 90}, "y", minus(0.1f, 0.02), 12, third(4.2f), " МС-20  ", 333},
    {109, "A", 1, 5, {160, 100, 20, 80}, "y", 0.06f, 4, 1.5f, " БЕНЗОЛ ", 109},
    {117, "A", 1, 10, {160, 100, 20, 80}, "y", 0.06f, 4, 1.5f, " АЦЕТОН ", 117},
    {125, "A", 1, 15, {160, 100, 20, 80}, "y", 0.06f, 4, 1.5f, " МЕТАНОЛ", 125},
    {141, "A", 1, 25, {120, 90, 60, 80}, "y", minus(0.06f, 0.01), 4, 0.5f, "ТР.МАСЛО", 141},
    {845, "H", 5, 25, {110, 70, 60, 70}, "n", 0.3f, 151, 17, "ТР.МАСЛО", 845},
    {108, "A", 8, 0, {150, 100, 20, 90}, "n", 0.06f, 4, 1.5f, " ЭТАНОЛ ", 108},
    // A fraction: row 1.5 reads table row 2 (halves to even) and is shown with its fraction.
    {101.5f, "A", 1.5f, 0, {160, 100, 40, 80}, "y", 0.06f, 4, 1.5f, " ЭТАНОЛ ", 101.5f},
    {102.5f, "A", 2.5f, 0, {160, 100, 40, 80}, "y", 0.06f, 4, 1.5f, " ЭТАНОЛ ", 102.5f},
};

TEST(DecodeVariant, AssemblesTheTaskFromLetterAndRow) {
    for (const auto& c : kAccepted) {
        DesignState s;
        s.variantNo = c.variantNo;
        s.gridSize = 9;  // left by a search
        s.DVN = 0.02f;
        s.DST = 0;
        // No liquid has base 3, so even the expected base 0 proves that the field was written.
        s.fluidBase = 3;
        ASSERT_TRUE(decodeVariant(s)) << c.variantNo;
        EXPECT_EQ(s.variantNo, c.variantNo);
        EXPECT_EQ(s.variantLetter, c.letter) << c.variantNo;
        EXPECT_EQ(s.variantRow, c.row) << c.variantNo;
        EXPECT_EQ(s.fluidBase, c.fluidBase) << c.variantNo;
        // The outer parentheses keep the commas in the braces from splitting the macro's
        // arguments.
        EXPECT_EQ((std::array<float, 4>{s.t1In, s.t1Out, s.t2In, s.t2Out}), c.temps) << c.variantNo;
        EXPECT_EQ(s.coCurrent, c.scheme) << c.variantNo;
        EXPECT_EQ(s.schemeOfTask, c.scheme) << c.variantNo;
        // Wrapping "y" in std::string compares text; two char pointers would compare addresses.
        // The name is held in code page 866, so the expected literal is converted too.
        EXPECT_EQ(s.schemeName, cp866(c.scheme == std::string("y") ? "ПРЯМОТОК" : "ПРОТИВОТОК"))
            << c.variantNo;
        EXPECT_EQ(s.shellDiam, c.shell) << c.variantNo;
        EXPECT_EQ(s.shellDiamShown, c.shell) << c.variantNo;
        EXPECT_EQ(s.tubeCount, c.tubes) << c.variantNo;
        EXPECT_EQ(s.g1, c.g1) << c.variantNo;
        EXPECT_EQ(s.hotFluidName, cp866(c.name)) << c.variantNo;
        EXPECT_EQ(s.variantShown, c.shown) << c.variantNo;
        EXPECT_EQ(s.dvnShown, 0.014f);
        EXPECT_EQ(s.wallConductivity, 18);
        // The task constants, whatever an earlier search left.
        EXPECT_EQ(s.gridSize, 3);
        EXPECT_EQ(s.DVN, 0.014f);
        EXPECT_EQ(s.DST, 0.001f);
        EXPECT_EQ(s.relStep, 0.001f);
        EXPECT_EQ(s.wallTolerance, 0.01f);
        EXPECT_EQ(s.givenPass, "y");
        EXPECT_EQ(s.optimizeAnswer, "n");
        EXPECT_EQ(s.calcCount, 0);
    }
}

TEST(DecodeVariant, OilsChangeTheShellOnlyForLettersAToD) {
    // All 48 tasks of letter E: the shell stays 0.15 throughout, while the flow drops from 12 to 4
    // once the oils begin at 33.
    for (int n = 1; n <= 48; ++n) {
        DesignState s;
        s.variantNo = float(500 + n);
        ASSERT_TRUE(decodeVariant(s)) << n;
        EXPECT_EQ(s.shellDiam, 0.15f) << n;
        EXPECT_EQ(s.g1, n > 32 ? 4.0f : 12.0f) << n;
    }
}

TEST(DecodeVariant, RejectsNumbersOfNoTaskAndWritesNothingOfTheTask) {
    // Each hundred has tasks 1 to 48 only, and letters end at 8. So 1100 fails because it reduces
    // to 100, and 108.5 because its row would be 8.5, past the eighth.
    std::vector<float> rejected = {100, 200, 900, 950, 999, 1000, 149, 849, 108.5f, 0, -213, 50, 1100};
    for (int n = 150; n <= 199; ++n) rejected.push_back(float(n));
    for (float v : rejected) {
        DesignState s;
        s.variantNo = v;
        // Marker values that no task contains, so a single early write before the refusal would
        // show up below.
        s.t1In = s.t2Out = s.shellDiam = s.g1 = s.tubeCount = -7;
        s.gridSize = 9;
        s.coCurrent = s.schemeName = s.hotFluidName = "x";
        EXPECT_FALSE(decodeVariant(s)) << v;
        EXPECT_EQ(s.t1In, -7) << v;
        EXPECT_EQ(s.t2Out, -7) << v;
        EXPECT_EQ(s.shellDiam, -7) << v;
        EXPECT_EQ(s.g1, -7) << v;
        EXPECT_EQ(s.tubeCount, -7) << v;
        EXPECT_EQ(s.gridSize, 9) << v;
        EXPECT_EQ(s.coCurrent, "x") << v;
        EXPECT_EQ(s.schemeName, "x") << v;
        EXPECT_EQ(s.hotFluidName, "x") << v;
    }
}

TEST(DecodeVariant, DemonstrationKeepsItsDataAfterTheConstants) {
    DesignState s;
    loadDemonstrationData(s);
    // With this answer 849 is accepted, though the same number is refused for a student. Its row
    // is 49 - 40 = 9, beyond the eight rows of ordinary tasks.
    s.demoAnswer = "y";
    s.gridSize = 9;
    ASSERT_TRUE(decodeVariant(s));
    EXPECT_EQ(s.variantLetter, "H");
    EXPECT_EQ(s.variantShown, 849);
    EXPECT_EQ(s.variantRow, 9);
    EXPECT_EQ(s.fluidBase, 25);
    EXPECT_EQ(s.gridSize, 3);
    EXPECT_EQ(s.givenPass, "y");
    EXPECT_EQ(s.optimizeAnswer, "n");
    EXPECT_EQ(s.t1In, 130);
    EXPECT_EQ(s.t2Out, 65);
    EXPECT_EQ(s.g1, 17);
    EXPECT_EQ(s.shellDiam, 0.3f);
    EXPECT_EQ(s.tubeCount, 151);
    EXPECT_EQ(s.coCurrent, "n");
    // The leading space is missing from the name decoded for ordinary transformer oil tasks, so
    // this match shows the demonstration's own text was kept.
    EXPECT_EQ(s.hotFluidName, cp866(" ТР.МАСЛО"));
}

}  // namespace
}  // namespace kelm
