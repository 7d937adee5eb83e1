// The screen model: the truth of what the program shows. A text grid of code page 866 cells with
// attributes, and the 320×200 four-colour graphics screen of the chart. Displays present the model;
// tests assert on it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kelm {

// Attribute byte as on the text screen: bits 0–3 foreground (0–15), bits 4–6 background (0–7),
// bit 7 blink.
struct Attr {
    static constexpr std::uint8_t make(int fg, int bg, bool blink = false) {
        return static_cast<std::uint8_t>((fg & 15) | ((bg & 7) << 4) | (blink ? 0x80 : 0));
    }
    static constexpr int fg(std::uint8_t a) { return a & 15; }
    static constexpr int bg(std::uint8_t a) { return (a >> 4) & 7; }
    static constexpr bool blink(std::uint8_t a) { return (a & 0x80) != 0; }
};

struct Cell {
    unsigned char ch = ' ';
    std::uint8_t attr = Attr::make(7, 0);
    bool operator==(const Cell&) const = default;
};

// 25 rows of `cols` cells (80 on the text screen, 40 on the chart screen). Rows and columns 1-based.
class TextGrid {
  public:
    static constexpr int kRows = 25;
    explicit TextGrid(int cols = 80) : cols_(cols), cells_(static_cast<size_t>(kRows * cols)) {}
    int cols() const { return cols_; }
    Cell& at(int row, int col) { return cells_[static_cast<size_t>((row - 1) * cols_ + (col - 1))]; }
    const Cell& at(int row, int col) const {
        return cells_[static_cast<size_t>((row - 1) * cols_ + (col - 1))];
    }
    // The characters of one row (code page 866 bytes), for tests.
    std::string rowText(int row) const {
        std::string s;
        for (int c = 1; c <= cols_; ++c) s += static_cast<char>(at(row, c).ch);
        return s;
    }
    void fill(Cell c) { cells_.assign(cells_.size(), c); }
    bool operator==(const TextGrid&) const = default;

  private:
    int cols_;
    std::vector<Cell> cells_;
};

// The 320×200 graphics screen: pixel colours 0–3; colour 0 is the background colour, colours 1–3
// come from the selected palette (0: green, red, brown; 1: cyan, magenta, white). Background and
// palette apply at once to everything drawn.
class GraphicsScreen {
  public:
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 200;
    GraphicsScreen() : pixels_(static_cast<size_t>(kWidth * kHeight), 0) {}
    std::uint8_t pixel(int x, int y) const { return pixels_[static_cast<size_t>(y * kWidth + x)]; }
    void setPixel(int x, int y, std::uint8_t colour) {
        pixels_[static_cast<size_t>(y * kWidth + x)] = colour;
    }
    void clear() { pixels_.assign(pixels_.size(), 0); }
    // The scroll of text rows 1–24 on the graphics screen: pixel rows 8–191 move up by one 8-pixel
    // text row and the band of row 24 becomes background; the band of row 25 stays.
    void scrollTextRows() {
        const auto row = [this](int y) { return pixels_.begin() + y * kWidth; };
        std::copy(row(8), row(192), row(0));
        std::fill(row(184), row(192), std::uint8_t{0});
    }
    int background = 0;  // 0–15, a colour of the 16-colour text palette
    int palette = 0;     // 0 or 1
    bool operator==(const GraphicsScreen&) const = default;

  private:
    std::vector<std::uint8_t> pixels_;
};

enum class ScreenMode { Text, Graphics };

}  // namespace kelm
