#include "frontend/terminal/graphics_view.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>

#include "../chart/chart_states.h"
#include "base/cp866.h"

namespace kelm {
namespace {

// Runs the chart and calls `look` with the console as it stands at the final prompt.
void atChartPrompt(const DesignState& s, const std::function<void(const Console&)>& look) {
    struct LookingKeyboard : Keyboard {
        const Console* con = nullptr;
        const std::function<void(const Console&)>* look = nullptr;
        bool done = false;
        Key readKey() override {
            if (!done) (*look)(*con), done = true;
            return Key{Key::Enter, 0};
        }
    } keys;
    NullDisplay display;
    Console con(display, keys, std::chrono::microseconds(0));
    keys.con = &con;
    keys.look = &look;
    showTemperatureChart(s, con);
    ASSERT_TRUE(keys.done);
}

const TermCell& cellAt(const std::vector<TermCell>& cells, int row, int col) {
    return cells[static_cast<size_t>((row - 1) * 80 + (col - 1))];
}

bool isBraille(char32_t ch) {
    return ch >= 0x2800 && ch <= 0x28FF;
}
bool isConsoleBlock(char32_t ch) {
    return ch == U' ' || ch == U'\u2588' || ch == U'\u2580' || ch == U'\u2584' || ch == U'\u258C' ||
           ch == U'\u2590';
}

TEST(GraphicsView, TextStandsOnTwoTerminalColumnsPerChartColumn) {
    for (GraphicsProtocol mode : {GraphicsProtocol::Symbols, GraphicsProtocol::Blocks}) {
        atChartPrompt(chart_test::demoChartState(), [&](const Console& con) {
            const std::vector<TermCell> cells = GraphicsView(mode).renderCells(con, 80, 25);
            ASSERT_EQ(cells.size(), 80u * 25u);
            // Row 20: "0" in chart column 7, "Fopt" in 27–30, "F" in 33: terminal columns 2k − 1.
            const std::pair<int, char32_t> labels[] = {{13, U'0'}, {53, U'F'}, {55, U'o'},
                                                       {57, U'p'}, {59, U't'}, {65, U'F'}};
            for (const auto& [col, ch] : labels) {
                EXPECT_EQ(cellAt(cells, 20, col).ch, ch) << col;
                EXPECT_EQ(cellAt(cells, 20, col).fg, 7) << col;  // colour 3 of palette 1
                EXPECT_EQ(cellAt(cells, 20, col).bg, 1) << col;  // the blue background
                EXPECT_EQ(cellAt(cells, 20, col + 1).ch, U' ') << col;
            }
            EXPECT_EQ(cellAt(cells, 7, 7).ch, U't');    // "t1'" level with the frame's top
            EXPECT_EQ(cellAt(cells, 19, 7).ch, U't');   // "t2'" level with its bottom
            EXPECT_EQ(cellAt(cells, 25, 23).ch, U'Н');  // the prompt, Cyrillic
            // The frame: x = 50 lies in terminal column 13, x = 250 in 63, y = 50 in row 7.
            for (int row = 8; row <= 18; ++row) {
                EXPECT_NE(cellAt(cells, row, 13).ch, U' ') << row;
                EXPECT_NE(cellAt(cells, row, 63).ch, U' ') << row;
                EXPECT_EQ(cellAt(cells, row, 64).ch, U' ') << row;
            }
            for (int col = 14; col <= 52; ++col) {
                const TermCell& top = cellAt(cells, 7, col);
                EXPECT_NE(top.ch, U' ') << col;
                EXPECT_EQ(top.fg, 7) << col;
                EXPECT_EQ(top.bg, 1) << col;
            }
            EXPECT_EQ(cellAt(cells, 7, 12).ch, U' ');
            // Every cell of the picture (4 × 8 pixels) shows its colours: a cell of one colour besides
            // the background has a symbol in that colour (palette 1: cyan 3, magenta 5, white 7) on
            // blue; a cell of background only is blank.
            const GraphicsScreen& g = con.graphics();
            const int shown[4] = {1, 3, 5, 7};
            int single = 0;
            for (int row = 6; row <= 19; ++row)
                for (int col = 1; col <= 80; ++col) {
                    bool seen[4] = {false, false, false, false};
                    for (int y = 8 * (row - 1); y < 8 * row; ++y)
                        for (int x = 4 * (col - 1); x < 4 * col; ++x) seen[g.pixel(x, y)] = true;
                    const int kinds = seen[1] + seen[2] + seen[3];
                    const TermCell& cell = cellAt(cells, row, col);
                    if (con.chartText().at(row, (col + 1) / 2).ch != ' ') continue;
                    if (kinds == 0) {
                        EXPECT_EQ(cell.ch, U' ') << row << "," << col;
                    }
                    if (kinds != 1) continue;
                    ++single;
                    const int colour = seen[1] ? 1 : seen[2] ? 2 : 3;
                    EXPECT_NE(cell.ch, U' ') << row << "," << col;
                    EXPECT_EQ(cell.fg, shown[colour]) << row << "," << col;
                    EXPECT_EQ(cell.bg, 1) << row << "," << col;
                }
            EXPECT_GT(single, 150);
            for (const TermCell& c : cells) {
                if (mode == GraphicsProtocol::Blocks)
                    ASSERT_TRUE(isConsoleBlock(c.ch) || c.ch < 0x2500) << unsigned(c.ch);
                else
                    ASSERT_TRUE(isBraille(c.ch) || isConsoleBlock(c.ch) ||
                                (c.ch >= 0x2596 && c.ch <= 0x259F) || c.ch < 0x2500)
                        << unsigned(c.ch);
            }
        });
    }
}

TEST(GraphicsView, PaletteZeroColoursWhileTheCurvesAreDrawn) {
    NullDisplay display;
    ScriptKeyboard keys("\n");
    Console con(display, keys, std::chrono::microseconds(0));
    con.enterGraphics();
    con.graphicsColors(1, 0);
    con.line(0, 4, 319, 4, 1);    // row 1 of the terminal, green
    con.line(0, 12, 319, 12, 2);  // row 2, red
    con.line(0, 20, 319, 20, 3);  // row 3, brown
    const std::vector<TermCell> cells = GraphicsView(GraphicsProtocol::Symbols).renderCells(con, 80, 25);
    EXPECT_EQ(cellAt(cells, 1, 40).fg, 2);
    EXPECT_EQ(cellAt(cells, 2, 40).fg, 4);
    EXPECT_EQ(cellAt(cells, 3, 40).fg, 6);
    EXPECT_EQ(cellAt(cells, 1, 40).bg, 1);
    EXPECT_EQ(cellAt(cells, 1, 40).ch, U'\u2824');  // dots 3 and 6: pixel row 4 of 8, both halves
    EXPECT_EQ(cellAt(cells, 4, 40).ch, U' ');
    EXPECT_EQ(cellAt(cells, 4, 40).bg, 1);
}

TEST(GraphicsView, KittyDrawsTheWholePicture) {
    atChartPrompt(chart_test::demoChartState(), [&](const Console& con) {
        GraphicsView kitty(GraphicsProtocol::Kitty);
        const std::string k = kitty.renderPixels(con, 80, 25);
        ASSERT_EQ(k.rfind("\x1b_Ga=T,f=100,", 0), 0u);
        EXPECT_NE(k.find(",c=80,r=25,"), std::string::npos);
        EXPECT_EQ(k.substr(k.size() - 2), "\x1b\\");
        EXPECT_NE(k.find("m=0;"), std::string::npos);
        // The base64 PNG of the first chunk starts with the PNG signature.
        EXPECT_NE(k.find(";iVBORw0KGgo"), std::string::npos);

        // Cells whose size the terminal told: the picture pixel for pixel, as large as the cells
        // allow in its proportions, with no placement for the terminal to fit it to.
        GraphicsView sized(GraphicsProtocol::Kitty);
        sized.setCellPixels(10, 20);
        const std::string ks = sized.renderPixels(con, 80, 25);
        EXPECT_EQ(ks.find(",c="), std::string::npos);
        std::string b64;
        for (size_t pos = ks.find("\x1b_G"); pos != std::string::npos; pos = ks.find("\x1b_G", pos + 1)) {
            const size_t start = ks.find(';', pos) + 1;
            b64 += ks.substr(start, ks.find("\x1b\\", start) - start);
        }
        std::string png;
        const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        unsigned acc = 0;
        int bits = 0;
        for (const char c : b64) {
            if (c == '=') break;
            acc = acc << 6 | static_cast<unsigned>(alphabet.find(c));
            if ((bits += 6) >= 8) png += static_cast<char>(acc >> (bits -= 8) & 0xFF);
        }
        png_image img{};
        img.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_memory(&img, png.data(), png.size()));
        EXPECT_EQ(img.width, 800u);
        EXPECT_EQ(img.height, 500u);
        png_image_free(&img);
    });
}

// A sixel image read back: its raster size, colour registers (RGB from the percentages) and pixels
// (register numbers, −1 where nothing was drawn).
struct SixelImage {
    int width = 0, height = 0;
    std::map<int, Rgb> registers;
    std::vector<int> pixels;
    int at(int x, int y) const { return pixels[static_cast<size_t>(y * width + x)]; }
};

SixelImage decodeSixel(const std::string& data) {
    SixelImage img;
    size_t i = data.find('q');
    EXPECT_EQ(data.rfind("\x1bP", 0), 0u);
    EXPECT_EQ(data.substr(data.size() - 2), "\x1b\\");
    const auto number = [&](size_t& pos) {
        int n = 0;
        while (pos < data.size() && std::isdigit(static_cast<unsigned char>(data[pos])))
            n = n * 10 + (data[pos++] - '0');
        return n;
    };
    int x = 0, band = 0, colour = 0;
    for (++i; i < data.size() - 2;) {
        const char c = data[i];
        if (c == '"') {
            ++i;
            number(i), ++i, number(i), ++i;
            img.width = number(i), ++i;
            img.height = number(i);
            img.pixels.assign(static_cast<size_t>(img.width * img.height), -1);
        } else if (c == '#') {
            ++i;
            colour = number(i);
            if (data[i] == ';') {
                ++i;
                EXPECT_EQ(number(i), 2) << "RGB registers";
                int v[3];
                for (int& component : v) ++i, component = number(i);
                img.registers[colour] = Rgb{static_cast<std::uint8_t>((v[0] * 255 + 50) / 100),
                                            static_cast<std::uint8_t>((v[1] * 255 + 50) / 100),
                                            static_cast<std::uint8_t>((v[2] * 255 + 50) / 100)};
            }
        } else if (c == '$') {
            x = 0, ++i;
        } else if (c == '-') {
            x = 0, band += 6, ++i;
        } else {
            int count = 1;
            if (c == '!') ++i, count = number(i);
            const int bits = data[i++] - 63;
            EXPECT_GE(bits, 0);
            for (int n = 0; n < count; ++n, ++x)
                for (int k = 0; k < 6; ++k)
                    if ((bits >> k & 1) && x < img.width && band + k < img.height)
                        img.pixels[static_cast<size_t>((band + k) * img.width + x)] = colour;
        }
    }
    return img;
}

TEST(SixelPicture, SizeKeepsTheProportionsInWholeBands) {
    struct Case {
        int width, height;
        SixelSize size;
    };
    const Case cases[] = {
        {640, 392, {624, 390}},                            // 80 × 25 cells of 8 × 16, half a cell kept free
        {800, 490, {777, 486}},                            // cells of 10 × 20
        {320, 200, {316, 198}},                            // the height in whole bands of 6
        {2000, 200, {316, 198}}, {330, 1000, {329, 206}},  // narrow: the width decides
        {1, 1, {1, 6}},
    };
    for (const auto& c : cases) {
        const SixelSize got = sixelPictureSize(c.width, c.height);
        EXPECT_EQ(got, c.size) << c.width << "x" << c.height << ": " << got.width << "x" << got.height;
    }
}

// The cells a picture in 80 × 24 cells covers whole: the rest is painted in the chart's background.
TEST(GraphicsView, CellsThePictureCoversWhole) {
    struct Case {
        GraphicsProtocol protocol;
        int cellWidth, cellHeight;  // 0: not told
        GraphicsView::CellArea covered;
    };
    const Case cases[] = {
        {GraphicsProtocol::Sixel, 0, 0, {74, 23}},    // 595 × 372 pixels in cells of 8 × 16
        {GraphicsProtocol::Sixel, 10, 20, {74, 23}},  // 748 × 468
        {GraphicsProtocol::Kitty, 0, 0, {80, 24}},    // the terminal fits the picture to the cells
        {GraphicsProtocol::Kitty, 10, 20, {76, 24}},  // 768 × 480
        {GraphicsProtocol::Kitty, 8, 16, {76, 24}},   // 614 × 384
        {GraphicsProtocol::Symbols, 8, 16, {0, 0}},
    };
    for (const auto& c : cases) {
        GraphicsView view(c.protocol);
        view.setCellPixels(c.cellWidth, c.cellHeight);
        const GraphicsView::CellArea got = view.coveredCells(80, 24);
        EXPECT_EQ(got, c.covered) << c.cellWidth << "x" << c.cellHeight << ": " << got.cols << "x"
                                  << got.rows;
    }
}

// The chart's sixel picture holds exactly the screen's pixels, scaled by nearest neighbour, in the
// four colours of the palette set in its own registers.
TEST(SixelPicture, TheScreenInItsOwnColours) {
    atChartPrompt(chart_test::demoChartState(), [&](const Console& con) {
        GraphicsView view(GraphicsProtocol::Sixel);
        view.setCellPixels(10, 20);
        const SixelImage img = decodeSixel(view.renderPixels(con, 80, 24));
        ASSERT_EQ(img.width, 748);  // 80 × 24 cells of 10 × 20, less half a cell: 800 × 470
        ASSERT_EQ(img.height, 468);
        const std::vector<std::uint8_t> screen = composeGraphics(con.graphics(), con.chartText());
        const Rgb expected[4] = {{0, 0, 170}, {0, 170, 170}, {170, 0, 170}, {170, 170, 170}};
        int mismatches = 0;
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x) {
                const int want =
                    screen[static_cast<size_t>(y * 200 / img.height * 320 + x * 320 / img.width)];
                mismatches += img.at(x, y) != want;
            }
        EXPECT_EQ(mismatches, 0);
        ASSERT_EQ(img.registers.size(), 4u);
        for (int c = 0; c < 4; ++c) {
            const Rgb got = img.registers.at(c);
            // A sixel colour is a percentage: 170 of 255 is 67 %, read back as 171.
            EXPECT_LE(std::abs(got.r - expected[c].r) + std::abs(got.g - expected[c].g) +
                          std::abs(got.b - expected[c].b),
                      3)
                << c;
        }
    });
}

TEST(GraphicsProtocolChoice, FromTerminalAndDeviceAttributes) {
    struct Case {
        const char* term;
        bool kittyWindow, multiplexer, sixel;
        GraphicsProtocol want;
    };
    const Case cases[] = {
        {"xterm-kitty", false, false, false, GraphicsProtocol::Kitty},
        {"xterm-256color", true, false, false, GraphicsProtocol::Kitty},
        {"tmux-256color", true, true, false, GraphicsProtocol::Symbols},
        {"xterm-256color", false, false, true, GraphicsProtocol::Sixel},
        {"linux", false, false, false, GraphicsProtocol::Blocks},
        {"xterm-256color", false, false, false, GraphicsProtocol::Symbols},
        {"", false, false, false, GraphicsProtocol::Symbols},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chooseGraphicsProtocol(c.term, c.kittyWindow, c.multiplexer, c.sixel), c.want) << c.term;

    const std::pair<const char*, bool> replies[] = {
        {"\x1b[?62;4;6;22c", true}, {"\x1b[?4c", true},          {"\x1b[?64;1;2;6;9;15;22c", false},
        {"\x1b[?62;14c", false},    {"\x1b[?1;2c", false},       {"", false},
        {"\x1b[?62;4", false},      {"junk\x1b[?63;1;4c", true},
    };
    for (const auto& [reply, sixel] : replies)
        EXPECT_EQ(deviceAttributesHaveSixel(reply), sixel) << reply + 1;

    // The query itself, on a pipe in place of a terminal: the reply that is there, or nothing when
    // none comes within the time.
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    const std::string reply = "\x1b[?62;4;22c";
    ASSERT_EQ(write(in[1], reply.data(), reply.size()), ssize_t(reply.size()));
    EXPECT_EQ(queryDeviceAttributes(in[0], out[1], 1000), reply);
    char sent[8] = {};
    EXPECT_EQ(read(out[0], sent, sizeof sent), 3);
    EXPECT_STREQ(sent, "\x1b[c");
    EXPECT_EQ(queryDeviceAttributes(in[0], out[1], 30), "");
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);

    EXPECT_EQ(parseGraphicsProtocol("blocks"), GraphicsProtocol::Blocks);
    EXPECT_EQ(parseGraphicsProtocol("kitty"), GraphicsProtocol::Kitty);
    EXPECT_EQ(parseGraphicsProtocol("auto"), GraphicsProtocol::Auto);
    EXPECT_FALSE(parseGraphicsProtocol("braille"));
}

}  // namespace
}  // namespace kelm
