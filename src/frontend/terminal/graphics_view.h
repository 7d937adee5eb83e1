// Shows the 320×200 graphics screen (with its 40×25 text grid) in a terminal: as Unicode symbols
// (braille or blocks) in terminal cells, or at full resolution through the sixel or kitty graphics
// protocol where the terminal has one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "console/graphics_image.h"

namespace kelm {

enum class GraphicsProtocol { Auto, Symbols, Blocks, Sixel, Kitty };

// "auto", "symbols", "blocks", "sixel" or "kitty" (the command-line spelling); nothing for another word.
std::optional<GraphicsProtocol> parseGraphicsProtocol(std::string_view name);

// The automatic choice: kitty when TERM is xterm-kitty, or KITTY_WINDOW_ID is set outside a terminal
// multiplexer; sixel when the terminal's primary device attributes include 4; blocks on the Linux
// console (TERM=linux, no braille); Unicode symbols otherwise.
GraphicsProtocol chooseGraphicsProtocol(std::string_view term, bool kittyWindow, bool multiplexer,
                                        bool sixelAttribute);
// The same from the environment (TERM, KITTY_WINDOW_ID, TMUX, STY) and a device attributes reply.
GraphicsProtocol detectGraphicsProtocol(std::string_view deviceAttributes);

// Whether a reply to the primary device attributes query (ESC [ c), such as "\x1b[?62;4;22c", lists
// attribute 4 (sixel graphics).
bool deviceAttributesHaveSixel(std::string_view reply);
// Sends the primary device attributes query to a terminal and returns its reply (empty when none
// comes within the timeout). For the terminal backend, before it takes over the terminal.
std::string queryDeviceAttributes(int inFd, int outFd, int timeoutMs = 300);

// One terminal cell of the symbol rendering: a Unicode character and colour indices of the 16-colour
// text palette (the order of Attr: 0 black, 1 blue, 2 green, 3 cyan, 4 red, …, 15 white).
struct TermCell {
    char32_t ch = U' ';
    int fg = 7;
    int bg = 0;
};

// The size of a sixel picture of the 320×200 screen in an area of the given pixels: the largest
// that keeps the screen's proportions, its height whole bands of 6 rows.
struct SixelSize {
    int width = 0;
    int height = 0;
    bool operator==(const SixelSize&) const = default;
};
SixelSize sixelPictureSize(int widthPx, int heightPx);

// A picture of palette indices (0–3, row-major) as sixel data (DCS … ST) with raster attributes
// and the four colour registers set to the palette's colours, so that the terminal shows them as
// they are.
std::string encodeSixel(const std::vector<std::uint8_t>& pixels, int width, int height,
                        const std::array<Rgb, 4>& palette);

class GraphicsView {
  public:
    explicit GraphicsView(GraphicsProtocol protocol) : protocol_(protocol) {}
    GraphicsProtocol protocol() const { return protocol_; }
    bool usesPixels() const {
        return protocol_ == GraphicsProtocol::Sixel || protocol_ == GraphicsProtocol::Kitty;
    }
    // The size of one terminal cell in pixels, when the terminal tells it (default 8 × 16).
    void setCellPixels(int width, int height) {
        if (width > 0 && height > 0) cellWidth_ = width, cellHeight_ = height, cellSizeKnown_ = true;
    }
    // How hard libchafa looks for the best symbol of a cell, 0–1 (faster below the default 0.5).
    void setWorkFactor(float factor) { workFactor_ = factor; }
    // The picture and its text as cols × rows terminal cells (row-major), for Symbols and Blocks; the
    // text of the 40×25 grid stands where it stands on the graphics screen relative to the frame.
    std::vector<TermCell> renderCells(const Console& console, int cols, int rows) const;
    // For Sixel and Kitty: the bytes that draw the whole picture, text included, at the cursor. Kitty
    // gets it at the largest size that keeps its proportions in cols × rows cells when their pixel
    // size is known, otherwise fitted by the terminal to those cells (image 1, replaced by each new
    // frame, the cursor stays); a sixel
    // picture is the 320×200 screen at the largest size (sixelPictureSize) of the cells that stays
    // half a cell above their last row, so that the terminal does not scroll.
    std::string renderPixels(const Console& console, int cols, int rows) const;
    // The cells that the picture of renderPixels(…, cols, rows) covers whole, from the top left
    // corner: the rest of the cols × rows cells shows what lies under the picture.
    struct CellArea {
        int cols = 0;
        int rows = 0;
        bool operator==(const CellArea&) const = default;
    };
    CellArea coveredCells(int cols, int rows) const;

  private:
    GraphicsProtocol protocol_;
    int cellWidth_ = 8;
    int cellHeight_ = 16;
    bool cellSizeKnown_ = false;
    float workFactor_ = 0.5f;
};

}  // namespace kelm
