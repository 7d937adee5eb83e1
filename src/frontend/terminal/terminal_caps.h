// What the terminal can show, apart from showing it: the colour pairs that the text palette takes on
// a terminal of 16, 8 or no colours and the look of each cell in them, the picture protocol that the
// device attributes answer or the environment mean, and the locale that the program's UTF-8 needs.
// Nothing here talks to a terminal (nor brings curses' macros to those who include it).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/terminal/graphics_view.h"

namespace kelm {

// The 16 colours of the text palette as curses colour numbers (curses counts red as 1 and blue as 4).
int cursesColour(int colour);

// The colour pairs for the text palette's 16 foregrounds on its backgrounds.
class ColourPairs {
  public:
    // For a terminal of `colours` colours and `pairs` colour pairs (curses' COLORS and COLOR_PAIRS);
    // `hasColour` false for a terminal without colours.
    ColourPairs(bool hasColour, int colours, int pairs);

    // 16 (every colour, with pairs for the 16 backgrounds or only the 8 dark ones), 8 (the bright
    // foregrounds in bold), or 0 (no colour: the backgrounds but black in reverse).
    int colours() const { return colours_; }
    bool brightBackgrounds() const { return brightBackgrounds_; }

    struct Pair {
        short number, fg, bg;  // fg and bg as curses colours
    };
    // The pairs to set up (init_pair), none without colour.
    std::vector<Pair> pairs() const;

    // The pair and the attributes of a cell of foreground `fg` on background `bg`.
    struct Look {
        short pair = 0;
        bool bold = false;       // a bright foreground where the pairs have only the dark ones
        bool invisible = false;  // black on black, which no pair of 8 colours shows
        bool reverse = false;    // a background other than black on a terminal without colour
        bool blink = false;
        bool operator==(const Look&) const = default;
    };
    Look look(int fg, int bg, bool blink) const;
    short pairOf(int fg, int bg) const;

  private:
    int colours_ = 0;
    bool brightBackgrounds_ = false;
};

// Whether the terminal is to be asked for its device attributes: the protocol is for the program to
// find out, both ends are terminals, and the environment does not tell a picture protocol already.
bool askDeviceAttributes(GraphicsProtocol asked, bool terminals, GraphicsProtocol fromEnvironment);

// The program's texts are UTF-8 for the terminal whatever the locale variables say: the user's
// locale, and where its character set is not UTF-8, C.UTF-8 (or the first of its other names that the
// system has) for the character type. `setLocale` is std::setlocale; `codeset` what nl_langinfo(CODESET)
// says once the user's locale is set. Returns the character type's locale set in place of the user's,
// or an empty text.
using SetLocale = std::function<const char*(int category, const char* name)>;
std::string chooseUtf8Locale(const SetLocale& setLocale, const std::function<const char*()>& codeset);

}  // namespace kelm
