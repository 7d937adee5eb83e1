#include <gtest/gtest.h>

#include "console/console.h"

namespace kelm {
namespace {

struct NumberCase {
    const char* line;
    float value;
};

TEST(ReadNumber, ReadsTheNumberAtTheStartOfTheLine) {
    const NumberCase cases[] = {
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"1,5", 1},
        {" -.5", -0.5f},
        {"\t\n 42", 42},
        {"+7", 7},
        {"-", 0},
        {".", 0},
        {"e5", 0},
        {"1.2.3", 1.2f},
        {"12 34", 12},
        {"1.5e2", 150},
        {"1.5E+2", 150},
        {"1.5D2", 150},
        {"2d-1", 0.2f},
        {"1e", 1},
        {"3.4e38", 3.4e38f},
        {"0.1", 0.1f},
        {"123456789012345678", 123456789012345678.0f},  // 18 digits still read
        {"1234567890123456789", 0},                     // 19 digits read as 0
        {"1e324x", 0},                                  // beyond the working range
        {"1e325", 0},                                   // exponent beyond 324
        {"1e-325", 0},
        {"1e-324", 0},
        // Beyond the 32-bit range: read as 0 like any other unusable entry, so that one typo does
        // not end the session.
        {"1e39", 0},
        {"-1e39", 0},
        {"&H1F", 31},
        {"&h10", 16},
        {" &HFF", 255},
        {"&B101", 5},
        {"&O17", 15},
        {"&Q17", 15},
        {"&17", 15},
        {"&18", 1},
        {"&HZ", 0},
        {"&", 0},
        {"-&H10", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(readNumber(c.line), c.value) << '"' << c.line << '"';
}

struct TextCase {
    const char* line;
    const char* text;
};

TEST(ReadText, QuotedTextOrUpToTheFirstComma) {
    const TextCase cases[] = {
        {"y,n", "y"},     {" y", "y"},
        {"y ", "y "},  // trailing blanks stay
        {"\t\n y", "y"},  {"\"a, b \"", "a, b "},
        {"\"x\",y", "x"}, {"\"open", "open"},
        {"a\"b", "a\"b"}, {"", ""},
        {",y", ""},       {"  ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(readText(c.line), c.text) << '"' << c.line << '"';
}

}  // namespace
}  // namespace kelm
