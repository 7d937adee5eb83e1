// Rendering of the graphics screen and its text grid to RGB.
#include "console/graphics_image.h"

#include <algorithm>

namespace kelm {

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
    return kColours[static_cast<size_t>(colour & 15)];
}

int graphicsColourIndex(int colour, int background, int palette) {
    static constexpr int kPalettes[2][3] = {{2, 4, 6}, {3, 5, 7}};
    if (colour <= 0) return background & 15;
    return kPalettes[palette & 1][std::min(colour, 3) - 1];
}

std::vector<std::uint8_t> composeGraphics(const GraphicsScreen& screen, const TextGrid& text) {
    constexpr int W = GraphicsScreen::kWidth, H = GraphicsScreen::kHeight;
    std::vector<std::uint8_t> out(static_cast<size_t>(W * H));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) out[static_cast<size_t>(y * W + x)] = screen.pixel(x, y) & 3;
    const int cols = std::min(text.cols(), W / 8);
    for (int row = 1; row <= TextGrid::kRows; ++row) {
        for (int col = 1; col <= cols; ++col) {
            const unsigned char ch = text.at(row, col).ch;
            if (ch == ' ' || ch == 0) continue;
            for (int gy = 0; gy < 8; ++gy) {
                const std::uint8_t bits = kFont8x8[ch][gy];
                for (int gx = 0; gx < 8; ++gx) {
                    const int x = 8 * (col - 1) + gx, y = 8 * (row - 1) + gy;
                    out[static_cast<size_t>(y * W + x)] = (bits & (0x80 >> gx)) ? 3 : 0;
                }
            }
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
    img.rgb.resize(static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 3);
    size_t i = 0;
    for (int y = 0; y < img.height; ++y) {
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
                const std::uint8_t bits = showGlyph ? kFont8x16[cell.ch][gy] : 0;
                for (int sy = 0; sy < scale; ++sy) {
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
