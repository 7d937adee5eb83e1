#include <gtest/gtest.h>

#include "base/cp866.h"
#include "console/graphics_image.h"

namespace kelm {
namespace {

// Counts the pixels of one 8×16 cell (scaled) that have the given colour.
int countInCell(const RgbImage& img, int row, int col, int scale, Rgb colour) {
    int n = 0;
    for (int y = (row - 1) * 16 * scale; y < row * 16 * scale; ++y)
        for (int x = (col - 1) * 8 * scale; x < col * 8 * scale; ++x) n += img.at(x, y) == colour;
    return n;
}

TEST(TextImage, CellsInTheirColoursWithBlinkAsShown) {
    TextGrid grid(80);
    grid.fill(Cell{' ', Attr::make(1, 3)});
    grid.at(1, 1) = Cell{static_cast<unsigned char>(cp866("Ж")[0]), Attr::make(15, 4)};
    grid.at(25, 80) = Cell{'A', Attr::make(14, 4, true)};
    for (int scale : {1, 2}) {
        const RgbImage shown = renderTextImage(grid, true, scale);
        ASSERT_EQ(shown.width, 640 * scale);
        ASSERT_EQ(shown.height, 400 * scale);
        // A blank cell is all background; a letter has both colours, the glyph's pixels as in the font.
        EXPECT_EQ(countInCell(shown, 2, 2, scale, textPaletteRgb(3)), 128 * scale * scale);
        int glyphBits = 0;
        for (int gy = 0; gy < 16; ++gy) glyphBits += __builtin_popcount(kFont8x16[0x86][gy]);
        EXPECT_GT(glyphBits, 10);
        EXPECT_EQ(countInCell(shown, 1, 1, scale, textPaletteRgb(15)), glyphBits * scale * scale);
        EXPECT_EQ(countInCell(shown, 1, 1, scale, textPaletteRgb(4)), (128 - glyphBits) * scale * scale);
        EXPECT_GT(countInCell(shown, 25, 80, scale, textPaletteRgb(14)), 0);
    }
    const RgbImage hidden = renderTextImage(grid, false, 1);
    EXPECT_EQ(countInCell(hidden, 25, 80, 1, textPaletteRgb(4)), 128);
}

}  // namespace
}  // namespace kelm
