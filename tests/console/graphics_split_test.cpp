// The chart's text taken back out of its composed picture, as a thin client does: for every variant's
// chart, at every moment the chart is shown, the characters come back as the program wrote them and
// the picture stays the same pixel for pixel.
#include <gtest/gtest.h>

#include "base/cp866.h"
#include "base/fault.h"
#include "chart/chart.h"
#include "console/console.h"
#include "console/graphics_image.h"
#include "commands/answer_key.h"

namespace kelm {
namespace {

// Checks the presented charts (every one, or the last one of a road); counts the frames and the
// characters checked.
class SplitChecker : public Display {
  public:
    void present(const Console& con) override {
        if (con.mode() != ScreenMode::Graphics) return;
        if (everyFrame) {
            check(con.graphics(), con.chartText());
        } else {
            last = con.graphics();
            lastText = con.chartText();
        }
    }
    void check(const GraphicsScreen& g, const TextGrid& text) {
        const std::vector<std::uint8_t> composed = composeGraphics(g, text);
        const SplitGraphics split = decomposeGraphics(composed, g.background, g.palette);
        ++frames;
        ASSERT_EQ(composeGraphics(split.screen, split.text), composed) << where;
        ASSERT_EQ(split.screen.background, g.background);
        ASSERT_EQ(split.screen.palette, g.palette);
        for (int row = 1; row <= TextGrid::kRows; ++row)
            for (int col = 1; col <= 40; ++col) {
                const unsigned char ch = text.at(row, col).ch;
                const bool blank = ch == ' ' || ch == 0;
                ASSERT_EQ(split.text.at(row, col).ch, blank ? ' ' : ch)
                    << where << " row " << row << " col " << col << ": " << text.rowText(row);
                characters += !blank;
            }
    }
    void sleepFor(std::chrono::microseconds) override {}
    bool everyFrame = false;
    GraphicsScreen last;
    TextGrid lastText{40};
    std::string where;
    long frames = 0, characters = 0;
};

class Typist : public Keyboard {
  public:
    explicit Typist(std::string text) : text_(std::move(text)) {}
    Key readKey() override {
        if (pos_ < text_.size()) return Key{Key::Char, text_[pos_++]};
        return Key{Key::Enter, 0};
    }

  private:
    std::string text_;
    std::size_t pos_ = 0;
};

// Every variant's finished chart, and every frame of the drawing of the first task and of the demonstration.
TEST(GraphicsSplit, EveryVariantsChartGivesItsTextBack) {
    SplitChecker display;
    int charts = 0;
    for (const float v : allVariants()) {
        const SolvedVariant solved = solveVariant(v);
        if (solved.status != "ok" || solved.result.Fopt <= 0) continue;
        display.where = "variant " + std::to_string(v);
        display.everyFrame = v == 101.0f || v == 849.0f;
        // Letters typed at the chart's prompt stand in its text too.
        Typist keys(cp866("Ёж Ok"));
        Console con(display, keys, std::chrono::microseconds(0));
        try {
            showTemperatureChart(solved.result, con);
        } catch (const NumericFault&) {
            continue;
        }
        if (!display.everyFrame) display.check(display.last, display.lastText);
        ++charts;
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(charts, 300);
    EXPECT_GT(display.frames, 2 * charts);
    EXPECT_GT(display.characters, 100L * charts);
}

TEST(GraphicsSplit, CellsThatAreNoGlyphStayPixels) {
    std::vector<std::uint8_t> colours(320 * 200, 0);
    // A cell with a colour other than 3, a cell of one stray pixel, and the glyph of "Ж" in colour 3.
    colours[0] = 1;
    colours[8 * 320 + 9] = 3;
    const unsigned char zhe = static_cast<unsigned char>(cp866("Ж")[0]);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            if (kFont8x8[zhe][y] & (0x80 >> x)) colours[static_cast<size_t>((16 + y) * 320 + 16 + x)] = 3;
    const SplitGraphics split = decomposeGraphics(colours, 1, 0);
    EXPECT_EQ(split.text.at(1, 1).ch, ' ');
    EXPECT_EQ(split.text.at(2, 2).ch, ' ');
    EXPECT_EQ(split.text.at(3, 3).ch, zhe);
    EXPECT_EQ(split.screen.pixel(0, 0), 1);
    EXPECT_EQ(split.screen.pixel(9, 8), 3);
    EXPECT_EQ(composeGraphics(split.screen, split.text), colours);
}

}  // namespace
}  // namespace kelm
