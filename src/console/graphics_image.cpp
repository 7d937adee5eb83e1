// Rendering of the graphics screen and its text grid to RGB.
#include "console/graphics_image.h"

#include <algorithm>

namespace kelm {

// Turns screen models into colours and pictures, and can split a composed chart back into pixels
// and characters. renderGraphicsImage goes through composeGraphics, which stamps glyphs over the
// pixels as colour numbers 0–3, and then maps those numbers through graphicsColourIndex and
// textPaletteRgb. renderTextImage goes straight from character cells to RGB. decomposeGraphics
// undoes composeGraphics by looking up 8×8 cells in a glyph table built once from the same font,
// so both directions must agree on cell positions, bit order and the use of colours 3 and 0.
Rgb textPaletteRgb(int colour) {
    static constexpr std::array<Rgb, 16> kColours = {{
        {0x00, 0x00, 0x00},
        {0x00, 0x00, 0xAA},
        {0x00, 0xAA, 0x00},
        {0x00, 0xAA, 0xAA},
        {0xAA, 0x00, 0x00},
        {0xAA, 0x00, 0xAA},
        {0xAA, 0x55, 0x00},
        {0xAA, 0xAA, 0xAA},
        {0x55, 0x55, 0x55},
        {0x55, 0x55, 0xFF},
        {0x55, 0xFF, 0x55},
        {0x55, 0xFF, 0xFF},
        {0xFF, 0x55, 0x55},
        {0xFF, 0x55, 0xFF},
        {0xFF, 0xFF, 0x55},
        {0xFF, 0xFF, 0xFF},
    }};
    // The mask keeps any int inside the table: 17 gives entry 1, and −1 gives entry 15.
    return kColours[static_cast<size_t>(colour & 15)];
}

int graphicsColourIndex(int colour, int background, int palette) {
    static constexpr int kPalettes[2][3] = {{2, 4, 6}, {3, 5, 7}};
    // Colours at or below 0 count as background and those above 3 as 3, so the last subscript
    // stays within 0–2. For example, colour 5 with palette 1 reads kPalettes[1][2], which is 7.
    if (colour <= 0) return background & 15;
    return kPalettes[palette & 1][std::min(colour, 3) - 1];
}

std::vector<std::uint8_t> composeGraphics(const GraphicsScreen& screen, const TextGrid& text) {
    constexpr int W = GraphicsScreen::kWidth, H = GraphicsScreen::kHeight;
    std::vector<std::uint8_t> out(static_cast<size_t>(W * H));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) out[static_cast<size_t>(y * W + x)] = screen.pixel(x, y) & 3;
    // A grid wider than 40 columns is cut at the right edge; otherwise column 41 would land at x =
    // 320, which is the start of the next pixel row.
    const int cols = std::min(text.cols(), W / 8);
    for (int row = 1; row <= TextGrid::kRows; ++row) {
        for (int col = 1; col <= cols; ++col) {
            const unsigned char ch = text.at(row, col).ch;
            if (ch == ' ' || ch == 0) continue;
            for (int gy = 0; gy < 8; ++gy) {
                const std::uint8_t bits = kFont8x8[ch][gy];
                for (int gx = 0; gx < 8; ++gx) {
                    const int x = 8 * (col - 1) + gx, y = 8 * (row - 1) + gy;
                    // All 64 pixels of the cell are written, zeros included, so a character hides
                    // what was drawn beneath it. The top bit is the leftmost pixel: a row of 0x18
                    // sets gx 3 and 4.
                    out[static_cast<size_t>(y * W + x)] = (bits & (0x80 >> gx)) ? 3 : 0;
                }
            }
        }
    }
    return out;
}

namespace {

// The characters that the chart's text can hold and a glyph of their own can tell: letters, digits and
// signs, without the box-drawing range, whose strokes the chart's lines could form.
bool textCharacter(int ch) {
    return (ch > 0x20 && ch < 0x7F) || (ch >= 0x80 && ch <= 0xAF) || (ch >= 0xE0 && ch <= 0xF1) || ch == 0xFC;
}
// In code page 866 the Cyrillic letters lie in two stretches, parted by the box-drawing
// characters.
bool cyrillic(int ch) { return (ch >= 0x80 && ch <= 0xAF) || (ch >= 0xE0 && ch <= 0xF1); }
bool latinLetter(int ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }

// Packs a glyph into one key with the top row in the highest byte, so the top left pixel is bit
// 63. decomposeGraphics gathers the pixels of a cell in the same order; the two must change
// together or the lookup fails.
std::uint64_t glyphBits(const std::uint8_t (&glyph)[8]) {
    std::uint64_t bits = 0;
    for (int y = 0; y < 8; ++y) bits = bits << 8 | glyph[y];
    return bits;
}

// The characters of each glyph, lowest code first.
const std::vector<std::pair<std::uint64_t, std::vector<unsigned char>>>& glyphTable() {
    // Built at the first call and not changed afterwards, so the pointers to its character lists
    // that decomposeGraphics holds stay valid.
    static const auto table = [] {
        std::vector<std::pair<std::uint64_t, std::vector<unsigned char>>> t;
        for (int ch = 0; ch < 256; ++ch) {
            if (!textCharacter(ch)) continue;
            const std::uint64_t bits = glyphBits(kFont8x8[ch]);
            // An empty glyph would match bare background, so it gets no entry.
            if (bits == 0) continue;
            auto it = std::find_if(t.begin(), t.end(), [&](const auto& e) { return e.first == bits; });
            // push_back may move the elements, so the iterator is taken anew. The lists fill in
            // ascending code order, which puts a Latin letter before a Cyrillic one of the same
            // shape.
            if (it == t.end()) t.push_back({bits, {}}), it = t.end() - 1;
            it->second.push_back(static_cast<unsigned char>(ch));
        }
        // The binary search in decomposeGraphics needs this order; while the table is being built
        // it is unsorted, hence the linear search above.
        std::sort(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return t;
    }();
    return table;
}

}  // namespace

// Copies the pixels first, then handles each text row in two passes: match the cells to glyphs,
// then settle the ambiguous letters word by word.
SplitGraphics decomposeGraphics(const std::vector<std::uint8_t>& colours, int background, int palette) {
    constexpr int W = GraphicsScreen::kWidth, H = GraphicsScreen::kHeight;
    SplitGraphics out;
    out.screen.background = background;
    out.screen.palette = palette;
    // Input of the wrong size returns before any pixel is read, with just the background and
    // palette set.
    if (colours.size() != static_cast<size_t>(W * H)) return out;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) out.screen.setPixel(x, y, colours[static_cast<size_t>(y * W + x)] & 3);

    const auto& table = glyphTable();
    // The candidates of each cell: the characters whose glyph the cell is.
    std::array<const std::vector<unsigned char>*, 40> candidates{};
    for (int row = 1; row <= TextGrid::kRows; ++row) {
        for (int col = 1; col <= 40; ++col) {
            // The array serves all rows in turn, so a match from the row above must be wiped.
            candidates[static_cast<size_t>(col - 1)] = nullptr;
            std::uint64_t bits = 0;
            bool glyphLike = true;
            for (int gy = 0; gy < 8 && glyphLike; ++gy) {
                for (int gx = 0; gx < 8; ++gx) {
                    const std::uint8_t c = out.screen.pixel(8 * (col - 1) + gx, 8 * (row - 1) + gy);
                    // Glyphs are drawn in colours 3 and 0 alone, so a single pixel of colour 1 or
                    // 2 rules the cell out.
                    if (c != 0 && c != 3) {
                        glyphLike = false;
                        break;
                    }
                    bits = bits << 1 | (c == 3);
                }
            }
            if (!glyphLike || bits == 0) continue;
            const auto it = std::lower_bound(table.begin(), table.end(), bits,
                                             [](const auto& e, std::uint64_t b) { return e.first < b; });
            // The search may stop at the next larger key, so equality is checked too.
            if (it != table.end() && it->first == bits) candidates[static_cast<size_t>(col - 1)] = &it->second;
        }
        // Words: runs of recognized cells. A letter that only Cyrillic has makes its word Cyrillic,
        // unless a letter that only Latin has stands in it too.
        for (int start = 0; start < 40;) {
            if (!candidates[static_cast<size_t>(start)]) {
                ++start;
                continue;
            }
            int end = start;
            bool onlyCyrillic = false, onlyLatin = false;
            for (; end < 40 && candidates[static_cast<size_t>(end)]; ++end) {
                const auto& c = *candidates[static_cast<size_t>(end)];
                // A shape counts for one alphabet when all its characters belong to it. An A
                // shared by both sets neither flag, so its neighbours decide.
                onlyCyrillic |= std::all_of(c.begin(), c.end(), [](unsigned char ch) { return cyrillic(ch); });
                onlyLatin |= std::all_of(c.begin(), c.end(), [](unsigned char ch) { return latinLetter(ch); });
            }
            const bool preferCyrillic = onlyCyrillic && !onlyLatin;
            for (int k = start; k < end; ++k) {
                const auto& c = *candidates[static_cast<size_t>(k)];
                // The lowest code is the default, which is Latin for a shared letter. In a
                // Cyrillic word a shape with the candidates 0x41 and 0x80 becomes 0x80, while a
                // sign without a Cyrillic candidate keeps its default.
                unsigned char ch = c.front();
                if (preferCyrillic)
                    if (const auto it = std::find_if(c.begin(), c.end(), [](unsigned char x) { return cyrillic(x); });
                        it != c.end())
                        ch = *it;
                out.text.at(row, k + 1).ch = ch;
                for (int gy = 0; gy < 8; ++gy)
                    for (int gx = 0; gx < 8; ++gx) out.screen.setPixel(8 * k + gx, 8 * (row - 1) + gy, 0);
            }
            start = end;
        }
    }
    return out;
}

RgbImage renderGraphicsImage(const GraphicsScreen& screen, const TextGrid& text, int scale) {
    scale = std::max(scale, 1);
    constexpr int W = GraphicsScreen::kWidth, H = GraphicsScreen::kHeight;
    const std::vector<std::uint8_t> colours = composeGraphics(screen, text);
    std::array<Rgb, 4> rgb;
    for (int c = 0; c < 4; ++c)
        rgb[static_cast<size_t>(c)] =
            textPaletteRgb(graphicsColourIndex(c, screen.background, screen.palette));
    RgbImage img;
    img.width = W * scale;
    img.height = H * scale;
    // Widened before multiplying, since the product could pass the range of int.
    img.rgb.resize(static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 3);
    size_t i = 0;
    for (int y = 0; y < img.height; ++y) {
        // Integer division repeats source pixels: at scale 2, output rows 6 and 7 both read row 3.
        const std::uint8_t* src = &colours[static_cast<size_t>((y / scale) * W)];
        for (int x = 0; x < img.width; ++x) {
            const Rgb p = rgb[src[x / scale]];
            img.rgb[i++] = p.r;
            img.rgb[i++] = p.g;
            img.rgb[i++] = p.b;
        }
    }
    return img;
}

RgbImage renderTextImage(const TextGrid& text, bool blinkVisible, int scale) {
    scale = std::max(scale, 1);
    constexpr int kCellW = 8, kCellH = 16;
    RgbImage img;
    img.width = text.cols() * kCellW * scale;
    img.height = TextGrid::kRows * kCellH * scale;
    img.rgb.resize(static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 3);
    for (int row = 1; row <= TextGrid::kRows; ++row) {
        for (int col = 1; col <= text.cols(); ++col) {
            const Cell& cell = text.at(row, col);
            const Rgb fg = textPaletteRgb(Attr::fg(cell.attr));
            const Rgb bg = textPaletteRgb(Attr::bg(cell.attr));
            const bool showGlyph = blinkVisible || !Attr::blink(cell.attr);
            for (int gy = 0; gy < kCellH; ++gy) {
                // With no bits set, the loop below paints background alone.
                const std::uint8_t bits = showGlyph ? kFont8x16[cell.ch][gy] : 0;
                for (int sy = 0; sy < scale; ++sy) {
                    // At scale 2, gy 3 of text row 2 fills picture rows 38 and 39: (16 + 3) · 2 +
                    // sy.
                    const int y = ((row - 1) * kCellH + gy) * scale + sy;
                    std::uint8_t* out =
                        &img.rgb[3 * (static_cast<size_t>(y) * static_cast<size_t>(img.width) +
                                      static_cast<size_t>((col - 1) * kCellW * scale))];
                    for (int gx = 0; gx < kCellW; ++gx) {
                        const Rgb p = (bits & (0x80 >> gx)) ? fg : bg;
                        for (int sx = 0; sx < scale; ++sx) {
                            *out++ = p.r;
                            *out++ = p.g;
                            *out++ = p.b;
                        }
                    }
                }
            }
        }
    }
    return img;
}

}  // namespace kelm
