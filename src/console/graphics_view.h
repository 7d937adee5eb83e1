// Shows the 320×200 graphics screen (with its 40×25 text grid) in a terminal: as Unicode symbols
// (braille or blocks) in terminal cells, or at full resolution through the sixel or kitty graphics
// protocol where the terminal has one.
#pragma once

#include <string>
#include <vector>

#include "console/console.h"

namespace kelm {

enum class GraphicsProtocol { Auto, Symbols, Blocks, Sixel, Kitty };

// One terminal cell of the symbol rendering: a Unicode character and 16-colour indices.
struct TermCell {
    char32_t ch = U' ';
    int fg = 7;
    int bg = 0;
};

class GraphicsView {
public:
    explicit GraphicsView(GraphicsProtocol protocol) : protocol_(protocol) {}
    GraphicsProtocol protocol() const { return protocol_; }
    // The picture and its text as cols × rows terminal cells (row-major), for Symbols and Blocks; the
    // text of the 40×25 grid stands where it stands on the graphics screen relative to the frame.
    std::vector<TermCell> renderCells(const Console& console, int cols, int rows) const;
    // For Sixel and Kitty: the bytes that draw the whole picture, text included, at the cursor, sized
    // to cols × rows cells.
    std::string renderPixels(const Console& console, int cols, int rows) const;

private:
    GraphicsProtocol protocol_;
};

}  // namespace kelm
