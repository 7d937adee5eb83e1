// The summary's bar chart, drawn pixel by pixel with the program's 8×8 font (code page 866), twice
// its size.
#include "commands/journal_chart.h"

#include <algorithm>
#include <string>

#include "base/cp866.h"

namespace kelm::journal {
namespace {

// Turns the per-group counts into an RGB image in memory. Every size is computed first, from the
// longest texts and the largest count; then one white canvas of that size is allocated, and the
// legend, the axis and the bars with their counts and names are painted onto it. Text is drawn
// through the same rectangle fill as the bars, so clipping at the image's edges happens in one
// place. Nothing is kept between calls.
constexpr int kScale = 2;             // font pixels
constexpr int kGlyph = 8 * kScale;    // one character cell
constexpr int kBar = 28;              // one bar's width
constexpr int kGroupGap = 36;         // between the groups
constexpr int kPlotHeight = 320;      // the tallest bar
constexpr int kMargin = 24;

constexpr Rgb kInk{32, 32, 32};
constexpr Rgb kAxis{160, 160, 160};
constexpr Rgb kColours[3] = {{70, 110, 180}, {60, 160, 80}, {210, 120, 40}};  // roads, first try, overrides
// summaryChart uses one index for the name, the colour and the count, so the order here must match
// kColours and its values array.
const char* const kNames[3] = {"roads", "first try", "overrides"};

struct Canvas {
    RgbImage img;
    Canvas(int w, int h) {
        img.width = w;
        img.height = h;
        // Three bytes per pixel, all 255 for a white ground; the sizes are widened before the
        // product so that it is not computed in int.
        img.rgb.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3, 255);
    }
    // The right and bottom edges are exclusive. Parts outside the image are cut off, so a negative
    // coordinate never becomes an index.
    void fill(int x0, int y0, int x1, int y1, Rgb c) {
        for (int y = std::max(0, y0); y < std::min(img.height, y1); ++y)
            for (int x = std::max(0, x0); x < std::min(img.width, x1); ++x) {
                const std::size_t i = 3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(img.width) +
                                           static_cast<std::size_t>(x));
                img.rgb[i] = c.r, img.rgb[i + 1] = c.g, img.rgb[i + 2] = c.b;
            }
    }
    // UTF-8 text through code page 866, from (x, y) its top left corner.
    void text(int x, int y, const std::string& utf8, Rgb c) {
        // The conversion leaves one byte per character, which indexes the font directly; bit 0x80
        // of a font row is its leftmost pixel.
        for (unsigned char ch : cp866(utf8)) {
            for (int row = 0; row < 8; ++row)
                for (int col = 0; col < 8; ++col)
                    if (kFont8x8[ch][row] & (0x80 >> col))
                        fill(x + col * kScale, y + row * kScale, x + (col + 1) * kScale, y + (row + 1) * kScale, c);
            x += kGlyph;
        }
    }
};

int textPixels(const std::string& utf8) {
    return static_cast<int>(cp866(utf8).size()) * kGlyph;
}

}  // namespace

RgbImage summaryChart(const std::vector<GroupSummary>& groups) {
    // Starts at 1, so that groups with all counts zero (or no groups) do not lead to a division by
    // zero in the bar height.
    std::size_t top = 1;
    int labelWidth = 0;
    for (const auto& g : groups) {
        top = std::max({top, g.roads, g.firstTry, g.overrides});
        labelWidth = std::max(labelWidth, textPixels(g.group));
    }
    // A bar is as wide as the largest count written above it.
    const int bar = std::max(kBar, textPixels(std::to_string(top)) + 4);
    // A top count of 100 takes 48 pixels, so bar is 52 and three bars take 156; a group name of 12
    // characters takes 192 and then sets the width.
    const int groupWidth = std::max(3 * bar, labelWidth);
    const int n = static_cast<int>(groups.size());
    int legendWidth = 0;
    for (const char* name : kNames) legendWidth += kGlyph * 2 + textPixels(name) + kGlyph;
    // The legend may be wider than a few groups; max(0, n - 1) keeps an empty list from
    // subtracting a gap.
    const int width = std::max(2 * kMargin + n * groupWidth + std::max(0, n - 1) * kGroupGap, 2 * kMargin + legendWidth);
    // 24 + 32 + 16 + 320 = 392: the tallest bar's count then starts at 392 - 320 - 16 - 2 = 54,
    // below the legend, which ends at 40.
    const int baseY = kMargin + 2 * kGlyph + kGlyph + kPlotHeight;
    const int height = baseY + kGlyph / 2 + kGlyph + kMargin;
    Canvas c(width, height);
    // The legend along the top.
    int lx = kMargin;
    for (int k = 0; k < 3; ++k) {
        c.fill(lx, kMargin, lx + kGlyph, kMargin + kGlyph, kColours[k]);
        c.text(lx + kGlyph + kGlyph / 2, kMargin, kNames[k], kInk);
        lx += kGlyph * 2 + textPixels(kNames[k]) + kGlyph;
    }
    c.fill(kMargin / 2, baseY, width - kMargin / 2, baseY + 2, kAxis);
    for (int i = 0; i < n; ++i) {
        const GroupSummary& g = groups[static_cast<std::size_t>(i)];
        const int gx = kMargin + i * (groupWidth + kGroupGap);
        const int bx = gx + (groupWidth - 3 * bar) / 2;
        const std::size_t values[3] = {g.roads, g.firstTry, g.overrides};
        for (int k = 0; k < 3; ++k) {
            // Scaled to the largest count and rounded to the nearest pixel: 5 of 7 gives 228.57 +
            // 0.5, cut to 229.
            const int h = static_cast<int>(static_cast<double>(values[k]) * kPlotHeight / static_cast<double>(top) + 0.5);
            const int x = bx + k * bar;
            c.fill(x + 2, baseY - h, x + bar - 2, baseY, kColours[k]);
            const std::string number = std::to_string(values[k]);
            // The count above its bar.
            c.text(x + (bar - textPixels(number)) / 2, baseY - h - kGlyph - 2, number, kInk);
        }
        c.text(gx + (groupWidth - textPixels(g.group)) / 2, baseY + kGlyph / 2, g.group, kInk);
    }
    return c.img;
}

}  // namespace kelm::journal
