#include <gtest/gtest.h>

#include "base/cp866.h"
#include "console/console.h"

namespace kelm {
namespace {

struct FreeCase {
    double value;
    const char* shown;
};

TEST(FreeForm, SignDigitsPointExponentAndTrailingBlank) {
    const FreeCase cases[] = {
        {849, " 849 "},
        {-5, "-5 "},
        {0.5, " .5 "},
        {0, " 0 "},
        {-0.0, " 0 "},
        {0.25, " .25 "},
        {-2.5, "-2.5 "},
        {double(130.0f), " 130 "},
        {1.0 / 16, " 6.25E-002 "},
        {0.1, " .1 "},
        {0.1 + 0.2, " .3 "},                    // 16 digits hide the binary error
        {2.0 / 3, " .6666666666666666 "},       // rounded to nearest at 16 digits
        {double(0.1f), " .1000000014901161 "},  // a stored field shows its 32-bit value
        {double(0.05f), " 5.000000074505806E-002 "},
        {double(0.07f), " 7.000000029802322E-002 "},
        {123456789.125, " 123456789.125 "},
        {1234567890123456.0, " 1234567890123456 "},  // whole numbers below 10^16: every digit
        {1e16, " 1E+016 "},
        {12345678901234567.0, " 1.234567890123457E+016 "},
        {-1e20, "-1E+020 "},
        {1.5e-5, " 1.5E-005 "},
        {1e-300, " 1E-300 "},
        {1e300, " 1E+300 "},
        {0.099999999999999992, " 9.999999999999999E-002 "},
    };
    for (const auto& c : cases) EXPECT_EQ(freeForm(c.value), c.shown) << c.value;
}

struct PictureCase {
    const char* picture;
    double value;
    const char* shown;
};

TEST(PictureFormat, RoundsPadsAndOverflows) {
    const PictureCase cases[] = {
        {"###", 0.5, "  1"},
        {"###", -0.5, " -1"},
        {"###", 0.4, "  0"},
        {"###", 0, "  0"},
        {"#.##", 0, "0.00"},
        {"##.####", -0.0, " 0.0000"},
        {"#.##", 0.3, "0.30"},
        {"###.#", 0.3, "  0.3"},
        {"##.####", 0.5, " 0.5000"},
        {"#####.#", -0.04, "   -0.0"},  // a negative value rounding to zero keeps its sign
        {"#.#", double(0.45f), "0.4"},  // the stored value lies below 0.45
        {"##.#", 9.96, "10.0"},         // the carry runs leftwards
        {"##.#", -5.25, "-5.3"},        // halves away from zero
        {"###.##", 2.675, "  2.68"},    // rounding on the 16-digit text, not on the binary value
        {"Fzad=###.##", 12.345, "Fzad= 12.35"},
        {"####.##", 999.995, "1000.00"},
        {"#.######", 5e-7, "0.000001"},
        {"#######", 1234567.4, "1234567"},
        {"###", -99.4, "-99"},
        {".##", 0.25, ".25"},
        {"A=##.#B", 1.25, "A= 1.3B"},
        {"               dF=##.#", 100 * double(0.123f), "               dF=12.3"},
        // Overflow: "%" and the free form without its leading blank, then the literal text.
        {"Fzad=###.##", 1000, "Fzad=%1000 "},
        {"#", 9.5, "%9.5 "},  // the overflow test comes after the rounding
        {"#.##", -0.25, "%-.25 "},
        {"#", -0.4, "%-.4 "},
        {"###", -99.5, "%-99.5 "},  // rounds to 100: no room left for the "-"
        {"#######", 12345678, "%12345678 "},
        {"A=##.#B", 123.0, "A=%123 B"},
        {"#.#", 1e20, "%1E+020 "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pictureFormat(c.picture, c.value), c.shown) << c.picture << " " << c.value;
}

TEST(PictureFormat, KeepsCyrillicLiteralText) {
    const std::string picture = cp866(" КОЭФФИЦИЕНТ ЭФФЕКТИВНОСТИ ЗАДАННОГО ВАРИАНТА ####      ");
    EXPECT_EQ(pictureFormat(picture, 37.5),
              cp866(" КОЭФФИЦИЕНТ ЭФФЕКТИВНОСТИ ЗАДАННОГО ВАРИАНТА   38      "));
    EXPECT_EQ(pictureFormat(cp866("     Dtcp=###.#"), 23.04), cp866("     Dtcp= 23.0"));
}

TEST(PictureFormat, LongPictureIsNotCut) {
    const std::string picture = std::string(300, 'x') + "###.#";
    EXPECT_EQ(pictureFormat(picture, 1.25), std::string(300, 'x') + "  1.3");
}

TEST(FaultMessage, NumbersInFreeForm) {
    EXPECT_EQ(faultMessage(5, 120), "Error 5  at pgm-ctr: 120 ");
    EXPECT_EQ(faultMessage(11, 7), "Error 11  at pgm-ctr: 7 ");
}

}  // namespace
}  // namespace kelm

namespace kelm {
namespace {

// The console remembers recent picture forms; what it writes must always be the form of the value
// and picture at hand, however they alternate.
TEST(PictureFormat, ConsoleWritesTheFormOfEachValueAsItComes) {
    NullDisplay display;
    ScriptKeyboard keys;
    Console con(display, keys, std::chrono::microseconds(0));
    const char* pictures[] = {"Fzad=###.##", "Fopt=###.##", "  DF= ##.#", "Fzad=###.#"};
    const double values[] = {424.452057, 339.678131, 19.97, 424.452057, -0.0, 0.0, 1000, 424.45};
    int row = 1;
    for (int round = 0; round < 3; ++round) {
        for (const char* p : pictures) {
            for (double v : values) {
                con.locate(row, 1);
                con.printUsing(p, v);
                const std::string expected = pictureFormat(p, v);
                EXPECT_EQ(con.textScreen().rowText(row).substr(0, expected.size()), expected)
                    << p << " " << v;
                row = row % 24 + 1;
            }
        }
    }
}

}  // namespace
}  // namespace kelm
