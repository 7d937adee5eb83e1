/*
 * Renders finished charts to RGB images and probes single pixels by colour, once after a round
 * trip through a PNG file and once straight from memory. Scaling by n turns screen pixel (x, y)
 * into an n×n block that starts at (n·x, n·y).
 */
#include "chart/chart_picture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "../png_file.h"
#include "chart_states.h"
#include "console/png.h"

namespace kelm {
namespace {

using testing_png::readPngFile;

// What pixel values 0 to 3 become with background 1 and palette 1; white is the 0xAA level, not
// 0xFF.
constexpr Rgb kBlue{0x00, 0x00, 0xAA}, kCyan{0x00, 0xAA, 0xAA}, kMagenta{0xAA, 0x00, 0xAA},
    kWhite{0xAA, 0xAA, 0xAA};

TEST(ChartPng, FinishedDemonstrationChartInPaletteOne) {
    // The file is removed before the first ASSERT, so a failed check leaves none behind.
    const std::string path = testing::TempDir() + "kelm_chart_test.png";
    writePngFile(finishedChartImage(chart_test::demoChartState(), 2), path);
    const RgbImage png = readPngFile(path);
    std::remove(path.c_str());
    ASSERT_EQ(png.width, 640);
    ASSERT_EQ(png.height, 400);
    struct Probe {
        int x, y;  // on the 320×200 screen
        Rgb colour;
        const char* what;
    };
    // Fopt / Fzad = 339.68 / 424.45 puts the line at 50 + 200 · 0.8003 = 210, and half the best
    // area at 130.
    const Probe probes[] = {
        {150, 50, kWhite, "frame, top"},
        {50, 100, kWhite, "frame, left"},
        {250, 100, kWhite, "frame, right"},
        {210, 100, kWhite, "line at Fopt"},
        {250, 144, kCyan, "given hot curve, right end"},
        {150, 128, kCyan, "given hot curve, half the area"},
        {50, 126, kMagenta, "best water curve, left end"},
        {130, 128, kMagenta, "best hot curve, half its area"},
        {300, 100, kBlue, "background"},
        {256, 152, kWhite, "label F, top bar"},
        {263, 152, kBlue, "label F, right of its bar"},
    };
    // Screen pixel (210, 100) must fill image columns 420–421 and rows 200–201.
    for (const auto& p : probes)
        for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx) EXPECT_EQ(png.at(2 * p.x + dx, 2 * p.y + dy), p.colour) << p.what;
}

TEST(ChartPng, CoCurrentChartScaledByThree) {
    const DesignState s = chart_test::coCurrentChartState();
    const RgbImage image = finishedChartImage(s, 3);
    EXPECT_EQ(image.width, 960);
    EXPECT_EQ(image.height, 600);
    // Half way along the area both given curves are cyan: hot at (150, 91), water at (150, 130).
    const TemperatureChart t = computeTemperatureChart(s);
    for (const PlotPoint& p : {t.givenCurves.hot[100], t.givenCurves.water[100]}) {
        const int x = static_cast<int>(std::nearbyint(p.x)), y = static_cast<int>(std::nearbyint(p.y));
        // Adding 1 reads the block's centre: (150, 91) becomes (451, 274).
        EXPECT_EQ(image.at(3 * x + 1, 3 * y + 1), kCyan) << x << "," << y;
    }
    // A PNG signature opens with a non-ASCII byte, so the letters start at index 1.
    const std::string png = encodePng(image);
    EXPECT_EQ(png.substr(1, 3), "PNG");
}

TEST(ChartPng, UnwritablePathIsAnError) {
    EXPECT_THROW(
        writePngFile(finishedChartImage(chart_test::demoChartState(), 1), "/nonexistent-dir/chart.png"),
        std::runtime_error);
}

}  // namespace
}  // namespace kelm
