// What the terminal can show.
#include "frontend/terminal/terminal_caps.h"

#include <clocale>
#include <cstring>

// curses last: its macros would clash with names above.
#include <curses.h>

namespace kelm {

int cursesColour(int colour) {
    // Text palette order: black, blue, green, cyan, red, magenta, brown, light grey; curses (ANSI)
    // order: black, red, green, yellow, blue, magenta, cyan, white. Bright colours add 8 in both.
    static constexpr int kBase[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                     COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};
    return kBase[colour & 7] + (colour & 8);
}

ColourPairs::ColourPairs(bool hasColour, int colours, int pairs) {
    if (!hasColour) return;
    if (colours >= 16 && pairs >= 129) {
        colours_ = 16;
        brightBackgrounds_ = pairs >= 257;
    } else if (colours >= 8 && pairs >= 64) {
        colours_ = 8;
    }
}

std::vector<ColourPairs::Pair> ColourPairs::pairs() const {
    std::vector<Pair> out;
    const auto add = [&](int number, int fg, int bg) {
        out.push_back({static_cast<short>(number), static_cast<short>(cursesColour(fg)),
                       static_cast<short>(cursesColour(bg))});
    };
    if (colours_ == 16) {
        for (int fg = 0; fg < 16; ++fg)
            for (int bg = 0; bg < (brightBackgrounds_ ? 16 : 8); ++bg) add(pairOf(fg, bg), fg, bg);
    } else if (colours_ == 8) {
        // Pair 0 stays the terminal's default colours (the chart's frame).
        for (int fg = 0; fg < 8; ++fg)
            for (int bg = 0; bg < 8; ++bg)
                if (fg * 8 + bg != 0) add(fg * 8 + bg, fg, bg);
    }
    return out;
}

short ColourPairs::pairOf(int fg, int bg) const {
    if (colours_ == 16)
        return static_cast<short>(brightBackgrounds_ ? 1 + fg * 16 + bg : 1 + fg * 8 + (bg & 7));
    if (colours_ == 8) {
        const int idx = (fg & 7) * 8 + (bg & 7);
        return static_cast<short>(idx == 0 ? 7 * 8 : idx);  // black on black: invisible, see look
    }
    return 0;
}

ColourPairs::Look ColourPairs::look(int fg, int bg, bool blink) const {
    Look look;
    look.pair = pairOf(fg, bg);
    look.blink = blink;
    if (colours_ == 8) {
        look.bold = fg >= 8;
        look.invisible = (fg & 7) == 0 && (bg & 7) == 0;
    } else if (colours_ == 0) {
        look.reverse = (bg & 7) != 0;
        look.bold = fg >= 8;
    }
    return look;
}

bool askDeviceAttributes(GraphicsProtocol asked, bool terminals, GraphicsProtocol fromEnvironment) {
    return asked == GraphicsProtocol::Auto && terminals && fromEnvironment != GraphicsProtocol::Sixel &&
           fromEnvironment != GraphicsProtocol::Kitty;
}

std::string chooseUtf8Locale(const SetLocale& setLocale, const std::function<const char*()>& codeset) {
    setLocale(LC_ALL, "");
    const char* set = codeset();
    if (set && std::strcmp(set, "UTF-8") == 0) return {};
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
        if (setLocale(LC_CTYPE, name)) return name;
    return {};
}

}  // namespace kelm
