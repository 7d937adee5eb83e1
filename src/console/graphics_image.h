// The graphics screen as a picture: its pixels in the colours of the background and the palette,
// with the 40×25 text grid drawn over them in colour 3 in an 8×8 bitmap font.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "console/screen.h"

namespace kelm {

// 256 glyphs of 8×8 pixels in code page 866 order (most significant bit leftmost), converted from a
// Debian console font by tools/gen-font.
extern const std::uint8_t kFont8x8[256][8];
// The same for the 8×16 cells of the 80×25 text screen (640×400 pixels).
extern const std::uint8_t kFont8x16[256][16];

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// The 16 colours of the text palette (0 black, 1 blue, …, 15 white) in their classic RGB values.
Rgb textPaletteRgb(int colour);

// The colour of the text palette (0–15) that shows graphics colour 0–3 under a background and a palette:
// colour 0 is the background; palette 0 gives green, red, brown, palette 1 cyan, magenta, white.
int graphicsColourIndex(int colour, int background, int palette);

// The 320×200 graphics colours (0–3) of the screen with the text grid drawn over the pixels: each
// written (non-blank) cell becomes its glyph in colour 3 on colour 0.
std::vector<std::uint8_t> composeGraphics(const GraphicsScreen& screen, const TextGrid& text);

// The other way, for a viewer that got only the composed colours (a thin client that shows the chart's
// text as characters): every 8×8 cell that is exactly the glyph of a letter, digit or sign in colour 3
// on colour 0 becomes that character on the 40×25 grid, with background pixels under it; every other
// cell stays pixels. Where letters share one glyph (Latin and Cyrillic A, E, H, …) the other letters
// of the word decide, Latin when none does. composeGraphics of the result gives back exactly the
// colours given, whatever was taken for text.
struct SplitGraphics {
    GraphicsScreen screen;
    TextGrid text{40};
};
SplitGraphics decomposeGraphics(const std::vector<std::uint8_t>& colours, int background, int palette);

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // row-major, 3 bytes a pixel
    Rgb at(int x, int y) const {
        const size_t i = 3 * (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x));
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

// The composed graphics screen in RGB, each pixel scaled to scale × scale pixels (scale ≥ 1).
RgbImage renderGraphicsImage(const GraphicsScreen& screen, const TextGrid& text, int scale = 1);

// The 80×25 text screen as a picture: each cell its glyph of kFont8x16 in its foreground colour on its
// background colour, each pixel scaled to scale × scale. Blinking cells show their character when
// `blinkVisible` (the visible half of the blink), their background alone otherwise.
RgbImage renderTextImage(const TextGrid& text, bool blinkVisible = true, int scale = 1);

}  // namespace kelm
