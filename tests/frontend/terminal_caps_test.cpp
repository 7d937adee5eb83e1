// What the terminal can show, without a terminal: the colour pairs and each cell's look on terminals
// of 16, 8 and no colours, whether to ask for the device attributes, and the locale for UTF-8.
#include "frontend/terminal/terminal_caps.h"

#include <gtest/gtest.h>

#include <clocale>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kelm {
namespace {

// Each row is checked twice: the table of pairs to set up first, then the look of all 256
// foreground and background combinations against that table.
TEST(TerminalCaps, ColourPairsForWhatTheTerminalHas) {
    const struct {
        bool hasColour;
        int colours, pairs;
        // The palette size settled on: 16, 8, or 0 when attributes alone must carry the look.
        int want;
        bool bright;
        // Pair 0 is not counted, so a full table needs one number more than it has pairs: 16 × 16
        // = 256 fits in 257 but not in 256, where 16 × 8 = 128 remains. With 8 colours there are
        // 63, one short of 8 × 8, so 64 numbers suffice and 63 do not.
        std::size_t pairCount;
    } cases[] = {
        {true, 256, 65536, 16, true, 256},  // xterm-256color
        {true, 16, 257, 16, true, 256},
        {true, 16, 256, 16, false, 128},  // the dark backgrounds only
        {true, 16, 128, 8, false, 63},    // too few pairs for 16: as 8 colours
        {true, 8, 64, 8, false, 63},      // xterm, linux: pair 0 is the terminal's own
        {true, 8, 63, 0, false, 0},
        {false, 256, 65536, 0, false, 0},  // no colour at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.colours) + " colours, " + std::to_string(c.pairs) + " pairs");
        const ColourPairs p(c.hasColour, c.colours, c.pairs);
        EXPECT_EQ(p.colours(), c.want);
        EXPECT_EQ(p.brightBackgrounds(), c.bright);
        const std::vector<ColourPairs::Pair> pairs = p.pairs();
        EXPECT_EQ(pairs.size(), c.pairCount);
        std::map<short, ColourPairs::Pair> byNumber;
        for (const auto& pair : pairs) {
            EXPECT_GT(pair.number, 0);
            // curses numbers its pairs from 0 to the total less one, so the total itself is
            // already out of range.
            EXPECT_LT(pair.number, c.pairs);
            // The map also serves the look-ups below, where a number used twice would hide one of
            // its pairs.
            EXPECT_TRUE(byNumber.emplace(pair.number, pair).second) << "pair " << pair.number << " twice";
        }
        // Every cell's pair is one set up, in the cell's colours as far as the terminal has them; what
        // the colours cannot tell, the attributes do.
        for (int fg = 0; fg < 16; ++fg)
            for (int bg = 0; bg < 16; ++bg) {
                const ColourPairs::Look look = p.look(fg, bg, false);
                // Blinking may change the blink flag and nothing else, so the checks below need
                // only the steady look.
                ColourPairs::Look blinking = look;
                blinking.blink = true;
                EXPECT_FALSE(look.blink);
                EXPECT_EQ(p.look(fg, bg, true), blinking);
                if (c.want == 0) {
                    EXPECT_EQ(look.pair, 0);
                    // Only the low three bits count: background 8 folds to black and stays
                    // unreversed, while 12 folds to 4 and is reversed.
                    EXPECT_EQ(look.reverse, (bg & 7) != 0) << fg << " on " << bg;
                    EXPECT_EQ(look.bold, fg >= 8) << fg << " on " << bg;
                    EXPECT_FALSE(look.invisible);
                    // No pairs exist here, so the look-up below would fail.
                    continue;
                }
                EXPECT_FALSE(look.reverse);
                const auto it = byNumber.find(look.pair);
                // The iterator is dereferenced next, so a missing pair has to end the test here.
                ASSERT_NE(it, byNumber.end()) << fg << " on " << bg;
                // Without bright backgrounds 12 is shown as 4.
                const int shownBg = c.bright ? bg : bg & 7;
                EXPECT_EQ(it->second.bg, cursesColour(shownBg)) << fg << " on " << bg;
                if (c.want == 16) {
                    EXPECT_EQ(it->second.fg, cursesColour(fg)) << fg << " on " << bg;
                    EXPECT_FALSE(look.bold || look.invisible);
                } else if ((fg & 7) == 0 && (bg & 7) == 0) {
                    // Colour 8 folds to 0 too, so 8 on 0 also lands here. This is the combination
                    // without a pair of its own: the cell borrows one with a black background, and
                    // its foreground is not checked.
                    EXPECT_TRUE(look.invisible) << "black on black";
                } else {
                    EXPECT_EQ(it->second.fg, cursesColour(fg & 7)) << fg << " on " << bg;
                    EXPECT_EQ(look.bold, fg >= 8) << fg << " on " << bg;
                    EXPECT_FALSE(look.invisible);
                }
            }
    }
}

TEST(TerminalCaps, TheDeviceAttributesAreAskedOnlyWhenTheyCanTell) {
    using G = GraphicsProtocol;
    // One condition changes at a time: the question is asked only for Auto, with terminals
    // present, and when the environment suggests no more than Symbols or Blocks.
    const struct {
        G asked;
        bool terminals;
        G environment;
        bool ask;
    } cases[] = {
        {G::Auto, true, G::Symbols, true},  {G::Auto, true, G::Blocks, true},
        {G::Auto, true, G::Kitty, false},   {G::Auto, true, G::Sixel, false},
        {G::Auto, false, G::Symbols, false}, {G::Sixel, true, G::Symbols, false},
        {G::Symbols, true, G::Symbols, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(askDeviceAttributes(c.asked, c.terminals, c.environment), c.ask)
            << static_cast<int>(c.asked) << " " << c.terminals << " " << static_cast<int>(c.environment);
}

TEST(TerminalCaps, Utf8LocaleWhateverTheUsersLocaleIs) {
    const struct {
        const char* codeset;
        std::set<std::string> available;
        // Empty means that no replacement was chosen, either because none was needed or because
        // none was available.
        std::string want;
    } cases[] = {
        {"UTF-8", {"C.UTF-8"}, ""},  // the user's own serves
        {"ANSI_X3.4-1968", {"C.UTF-8", "en_US.UTF-8"}, "C.UTF-8"},
        {"KOI8-R", {"C.utf8"}, "C.utf8"},
        {"ISO-8859-5", {"en_US.UTF-8"}, "en_US.UTF-8"},
        {"ANSI_X3.4-1968", {}, ""},  // none there: the user's stays
        {nullptr, {"C.UTF-8"}, "C.UTF-8"},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<int, std::string>> calls;
        const std::string got = chooseUtf8Locale(
            [&](int category, const char* name) -> const char* {
                // The name is stored as a string, so the function under test must pass a real one,
                // not the null that setlocale takes as a query.
                calls.emplace_back(category, name);
                if (category == LC_ALL) return "C";
                // Null is how setlocale reports a locale it cannot set.
                return c.available.count(name) ? name : nullptr;
            },
            [&] { return c.codeset; });
        EXPECT_EQ(got, c.want) << (c.codeset ? c.codeset : "no codeset");
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), std::make_pair(int(LC_ALL), std::string()));  // the user's locale first
        // Later attempts touch the character type alone, so the other categories keep the user's
        // settings.
        for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].first, LC_CTYPE);
        if (!c.want.empty()) {
            // The search must stop at its first success, since a further successful call would put
            // another locale in force.
            EXPECT_EQ(calls.back().second, c.want);
        }
    }
}

}  // namespace
}  // namespace kelm
