// The graphics screen in a terminal. The pixels go through libchafa: as braille and block symbols in
// terminal cells (the text of the chart then stands over them as characters, one text cell on two
// terminal cells), or as a sixel or kitty picture at full resolution with the text drawn in its 8×8
// font.
#include "frontend/terminal/graphics_view.h"

#include <chafa.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdlib>

#include "base/cp866.h"
#include "console/graphics_image.h"
#include "console/png.h"

namespace kelm {

std::optional<GraphicsProtocol> parseGraphicsProtocol(std::string_view name) {
    static constexpr std::pair<std::string_view, GraphicsProtocol> kNames[] = {
        {"auto", GraphicsProtocol::Auto},     {"symbols", GraphicsProtocol::Symbols},
        {"blocks", GraphicsProtocol::Blocks}, {"sixel", GraphicsProtocol::Sixel},
        {"kitty", GraphicsProtocol::Kitty},
    };
    for (const auto& [n, p] : kNames)
        if (n == name) return p;
    return std::nullopt;
}

GraphicsProtocol chooseGraphicsProtocol(std::string_view term, bool kittyWindow, bool multiplexer,
                                        bool sixelAttribute) {
    // A multiplexer such as tmux passes neither the kitty protocol nor its environment variable's
    // meaning on to the terminal inside it.
    if (term == "xterm-kitty" || (kittyWindow && !multiplexer)) return GraphicsProtocol::Kitty;
    if (sixelAttribute) return GraphicsProtocol::Sixel;
    if (term == "linux") return GraphicsProtocol::Blocks;
    return GraphicsProtocol::Symbols;
}

GraphicsProtocol detectGraphicsProtocol(std::string_view deviceAttributes) {
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string_view(v ? v : "");
    };
    return chooseGraphicsProtocol(env("TERM"), !env("KITTY_WINDOW_ID").empty(),
                                  !env("TMUX").empty() || !env("STY").empty(),
                                  deviceAttributesHaveSixel(deviceAttributes));
}

bool deviceAttributesHaveSixel(std::string_view reply) {
    const size_t start = reply.find("\x1b[?");
    if (start == std::string_view::npos) return false;
    const size_t end = reply.find('c', start);
    if (end == std::string_view::npos) return false;
    std::string_view params = reply.substr(start + 3, end - start - 3);
    while (!params.empty()) {
        const size_t semi = params.find(';');
        if (params.substr(0, semi) == "4") return true;
        if (semi == std::string_view::npos) break;
        params.remove_prefix(semi + 1);
    }
    return false;
}

std::string queryDeviceAttributes(int inFd, int outFd, int timeoutMs) {
    termios saved{};
    const bool tty = tcgetattr(inFd, &saved) == 0;
    if (tty) {
        termios raw = saved;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        tcsetattr(inFd, TCSANOW, &raw);
    }
    std::string reply;
    static constexpr char kQuery[] = "\x1b[c";
    if (write(outFd, kQuery, sizeof kQuery - 1) == static_cast<ssize_t>(sizeof kQuery - 1)) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{inFd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[64];
            const ssize_t n = read(inFd, buf, sizeof buf);
            if (n <= 0) break;
            reply.append(buf, static_cast<size_t>(n));
            const size_t start = reply.find("\x1b[?");
            if (start != std::string::npos && reply.find('c', start) != std::string::npos) break;
        }
    }
    if (tty) tcsetattr(inFd, TCSANOW, &saved);
    return reply;
}

namespace {

constexpr int kWidth = GraphicsScreen::kWidth;
constexpr int kHeight = GraphicsScreen::kHeight;

// The four colours of the picture as text-palette indices.
std::array<int, 4> pictureColours(const GraphicsScreen& screen) {
    std::array<int, 4> idx;
    for (int c = 0; c < 4; ++c)
        idx[static_cast<size_t>(c)] = graphicsColourIndex(c, screen.background, screen.palette);
    return idx;
}

// RAII holders for the chafa objects.
struct ChafaConfig {
    ChafaCanvasConfig* p = chafa_canvas_config_new();
    ~ChafaConfig() { chafa_canvas_config_unref(p); }
};
struct ChafaSymbols {
    ChafaSymbolMap* p = chafa_symbol_map_new();
    ~ChafaSymbols() { chafa_symbol_map_unref(p); }
};
struct ChafaCanvasHolder {
    explicit ChafaCanvasHolder(const ChafaCanvasConfig* config) : p(chafa_canvas_new(config)) {}
    ~ChafaCanvasHolder() { chafa_canvas_unref(p); }
    ChafaCanvas* p;
};

// Symbol shapes on a grid of 2 × 4 parts of a cell, bit 2·row + column.
constexpr unsigned kUL = 0x05, kUR = 0x0A, kLL = 0x50, kLR = 0xA0;

struct BlockSymbol {
    char32_t ch;
    unsigned shape;
};
// The blocks every console font has (full, halves) and the quadrants of Unicode terminals.
constexpr BlockSymbol kHalves[] = {
    {U' ', 0},
    {U'\u2588', 0xFF},
    {U'\u2580', kUL | kUR},
    {U'\u2584', kLL | kLR},
    {U'\u258C', kUL | kLL},
    {U'\u2590', kUR | kLR},
};
constexpr BlockSymbol kQuadrants[] = {
    {U'\u2596', kLL},
    {U'\u2597', kLR},
    {U'\u2598', kUL},
    {U'\u2599', kUL | kLL | kLR},
    {U'\u259A', kUL | kLR},
    {U'\u259B', kUL | kUR | kLL},
    {U'\u259C', kUL | kUR | kLR},
    {U'\u259D', kUR},
    {U'\u259E', kUR | kLL},
    {U'\u259F', kUR | kLL | kLR},
};
// Braille dots 1–8: left column rows 0–2, right column rows 0–2, then row 3 left and right.
constexpr unsigned kDotPart[8] = {0, 2, 4, 1, 3, 5, 6, 7};

std::optional<unsigned> symbolShape(char32_t ch) {
    if (ch >= 0x2800 && ch <= 0x28FF) {
        unsigned mask = 0;
        for (unsigned d = 0; d < 8; ++d)
            if ((ch - 0x2800) & (1u << d)) mask |= 1u << kDotPart[d];
        return mask;
    }
    for (const auto& b : kHalves)
        if (b.ch == ch) return b.shape;
    for (const auto& b : kQuadrants)
        if (b.ch == ch) return b.shape;
    return std::nullopt;
}

char32_t brailleOf(unsigned shape) {
    char32_t ch = 0x2800;
    for (unsigned d = 0; d < 8; ++d)
        if (shape & (1u << kDotPart[d])) ch |= 1u << d;
    return ch;
}

// The symbol of a shape: braille dots, thin as the lines are, or on the console the nearest block.
char32_t symbolOf(unsigned shape, bool block) {
    if (shape == 0) return U' ';
    if (!block) return brailleOf(shape);
    // The half (or the full block) that covers most of the shape.
    char32_t best = U' ';
    int bestScore = 0;
    for (const auto& b : kHalves) {
        const int score = std::popcount(b.shape & shape) - std::popcount(b.shape & ~shape & 0xFF);
        if (score > bestScore) best = b.ch, bestScore = score;
    }
    return best;
}

void addSymbols(ChafaSymbolMap* map, GraphicsProtocol protocol) {
    for (const auto& b : kHalves) chafa_symbol_map_add_by_range(map, b.ch, b.ch);
    if (protocol != GraphicsProtocol::Blocks) {
        chafa_symbol_map_add_by_range(map, 0x2596, 0x259F);  // quadrants
        chafa_symbol_map_add_by_range(map, 0x2801, 0x28FF);  // braille (the empty one is a space)
    }
}

// The picture as parts of cells, 2 across and `down` (4 for braille, 2 for blocks) down a cell; a
// part takes the most frequent colour other than the background found in it, if any, so that a line
// one pixel thin stays a line of parts, whole and sharp.
struct PartGrid {
    int cols, rows;  // in parts
    std::vector<std::uint8_t> colour;
    int at(int x, int y) const { return colour[static_cast<size_t>(y * cols + x)]; }
};

PartGrid partGrid(const GraphicsScreen& screen, int cellCols, int cellRows, int down) {
    PartGrid g{cellCols * 2, cellRows * down, {}};
    g.colour.resize(static_cast<size_t>(g.cols * g.rows));
    for (int py = 0; py < g.rows; ++py) {
        const int y0 = py * kHeight / g.rows, y1 = std::max(y0 + 1, (py + 1) * kHeight / g.rows);
        for (int px = 0; px < g.cols; ++px) {
            const int x0 = px * kWidth / g.cols, x1 = std::max(x0 + 1, (px + 1) * kWidth / g.cols);
            int count[4] = {0, 0, 0, 0};
            for (int y = y0; y < y1 && y < kHeight; ++y)
                for (int x = x0; x < x1 && x < kWidth; ++x) ++count[screen.pixel(x, y) & 3];
            int colour = 0;
            for (int c = 1; c < 4; ++c)
                if (count[c] > 0 && (colour == 0 || count[c] > count[colour])) colour = c;
            g.colour[static_cast<size_t>(py * g.cols + px)] = static_cast<std::uint8_t>(colour);
        }
    }
    return g;
}

// One cell from chafa's choice of shape. A cell shows one colour over the background: the shape is
// turned the way round that puts the picture's colour on its dots (chafa may have chosen the
// inverse); where two colours meet in a cell, every coloured part becomes a dot in the colour of
// most of them, so that both curves stay visible (with braille; the console's halves keep chafa's).
TermCell cellFromShape(const PartGrid& parts, int cx, int cy, int down, unsigned shape, bool block,
                       const std::array<int, 4>& colours) {
    int part[8];
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 2; ++col)
            part[2 * row + col] = parts.at(2 * cx + col, cy * down + row * down / 4);
    unsigned coloured = 0;
    int count[4] = {0, 0, 0, 0};
    for (int b = 0; b < 8; ++b) {
        if (part[b] != 0) coloured |= 1u << b;
        ++count[part[b]];
    }
    const int kinds = (count[1] > 0) + (count[2] > 0) + (count[3] > 0);
    auto colouredIn = [&](unsigned mask) { return std::popcount(mask & coloured); };
    if (kinds > 1 && !block) {
        shape = coloured;
    } else if (colouredIn(~shape & 0xFF) > colouredIn(shape)) {
        shape = ~shape & 0xFF;
    }
    int fg = 0;
    for (int c = 1; c < 4; ++c)
        if (count[c] > 0 && (fg == 0 || count[c] > count[fg])) fg = c;
    TermCell cell;
    if (fg == 0 || colouredIn(shape) == 0) shape = 0;
    cell.ch = shape == 0 ? U' ' : symbolOf(shape, block);
    cell.fg = colours[static_cast<size_t>(shape == 0 ? 0 : fg)];
    cell.bg = colours[0];
    return cell;
}

// The terminal character of a code page 866 byte of the chart text.
char32_t textCharacter(unsigned char ch) {
    const char32_t u = unicodeOfCp866(ch);
    return u < 32 || u == 127 ? U'?' : u;
}

}  // namespace

namespace {

// The composed screen (colours 0–3) at width × height pixels, each pixel the nearest of the screen's.
std::vector<std::uint8_t> scaledColours(const Console& console, int width, int height) {
    const std::vector<std::uint8_t> colours = composeGraphics(console.graphics(), console.chartText());
    std::vector<std::uint8_t> scaled(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* src = &colours[static_cast<size_t>(y * kHeight / height * kWidth)];
        std::uint8_t* dst = &scaled[static_cast<size_t>(y) * static_cast<size_t>(width)];
        for (int x = 0; x < width; ++x) dst[x] = src[x * kWidth / width];
    }
    return scaled;
}

RgbImage scaledPicture(const Console& console, int width, int height) {
    const std::vector<std::uint8_t> colours = scaledColours(console, width, height);
    std::array<Rgb, 4> rgb;
    for (size_t c = 0; c < 4; ++c) rgb[c] = textPaletteRgb(pictureColours(console.graphics())[c]);
    RgbImage img;
    img.width = width;
    img.height = height;
    img.rgb.reserve(colours.size() * 3);
    for (const std::uint8_t c : colours) {
        img.rgb.push_back(rgb[c].r);
        img.rgb.push_back(rgb[c].g);
        img.rgb.push_back(rgb[c].b);
    }
    return img;
}

}  // namespace

std::vector<TermCell> GraphicsView::renderCells(const Console& console, int cols, int rows) const {
    std::vector<TermCell> cells;
    if (cols <= 0 || rows <= 0) return cells;
    const GraphicsScreen& screen = console.graphics();
    const std::array<int, 4> colours = pictureColours(screen);

    // chafa chooses the shape of every cell from the part grid, at 8 × 8 pixels a cell.
    const int down = protocol_ == GraphicsProtocol::Blocks ? 2 : 4;
    const PartGrid parts = partGrid(screen, cols, rows, down);
    const int width = cols * 8, height = rows * 8;
    std::array<Rgb, 4> shade;
    for (size_t c = 0; c < 4; ++c) shade[c] = textPaletteRgb(colours[c]);
    std::vector<std::uint8_t> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    for (int y = 0, i = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const Rgb p = shade[static_cast<size_t>(parts.at(x / 4, y * down / 8))];
            rgb[static_cast<size_t>(i++)] = p.r;
            rgb[static_cast<size_t>(i++)] = p.g;
            rgb[static_cast<size_t>(i++)] = p.b;
        }

    ChafaSymbols symbols;
    addSymbols(symbols.p, protocol_);
    ChafaConfig config;
    chafa_canvas_config_set_geometry(config.p, cols, rows);
    chafa_canvas_config_set_canvas_mode(config.p, CHAFA_CANVAS_MODE_TRUECOLOR);
    chafa_canvas_config_set_pixel_mode(config.p, CHAFA_PIXEL_MODE_SYMBOLS);
    chafa_canvas_config_set_symbol_map(config.p, symbols.p);
    chafa_canvas_config_set_dither_mode(config.p, CHAFA_DITHER_MODE_NONE);
    chafa_canvas_config_set_preprocessing_enabled(config.p, FALSE);
    chafa_canvas_config_set_work_factor(config.p, workFactor_);
    ChafaCanvasHolder canvas(config.p);
    chafa_canvas_draw_all_pixels(canvas.p, CHAFA_PIXEL_RGB8, rgb.data(), width, height, width * 3);

    cells.resize(static_cast<size_t>(cols * rows));
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const char32_t ch = static_cast<char32_t>(chafa_canvas_get_char_at(canvas.p, x, y));
            // Blocks only where braille cannot stand (the console); elsewhere dots, thin as the lines.
            const bool block = protocol_ == GraphicsProtocol::Blocks;
            cells[static_cast<size_t>(y * cols + x)] =
                cellFromShape(parts, x, y, down, symbolShape(ch).value_or(0), block, colours);
        }

    // The text: cell (r, k) of the 40-column grid covers terminal columns (k − 1)·cols/40 + 1 onwards
    // (2k − 1 and 2k on an 80-column terminal); its character stands in the first of them.
    const TextGrid& text = console.chartText();
    const int textCols = text.cols();
    for (int r = 1; r <= TextGrid::kRows; ++r) {
        const int y = (r - 1) * rows / TextGrid::kRows;
        const int yEnd = r * rows / TextGrid::kRows;
        if (y >= rows || yEnd <= y) continue;
        for (int k = 1; k <= textCols; ++k) {
            const unsigned char ch = text.at(r, k).ch;
            if (ch == ' ' || ch == 0) continue;
            const int x = (k - 1) * cols / textCols;
            const int xEnd = std::max(x + 1, k * cols / textCols);
            for (int cx = x; cx < xEnd && cx < cols; ++cx) {
                TermCell& cell = cells[static_cast<size_t>(y * cols + cx)];
                cell.ch = cx == x ? textCharacter(ch) : U' ';
                cell.fg = colours[3];
                cell.bg = colours[0];
            }
        }
    }
    return cells;
}

std::string GraphicsView::renderPixels(const Console& console, int cols, int rows) const {
    if (cols <= 0 || rows <= 0) return {};
    const GraphicsScreen& screen = console.graphics();
    if (protocol_ == GraphicsProtocol::Kitty) {
        // Where the terminal told its cell size, the picture comes at the largest size that keeps
        // its proportions within the cells, pixel for pixel; otherwise at the largest whole scale
        // of 8 × 16 cells, and the terminal fits it to them.
        RgbImage image;
        std::string placement;
        if (cellSizeKnown_) {
            const int height = std::min(rows * cellHeight_, cols * cellWidth_ * kHeight / kWidth);
            image = scaledPicture(console, std::max(1, height * kWidth / kHeight), std::max(1, height));
        } else {
            const int scale = std::max(1, std::min(cols * cellWidth_ / kWidth, rows * cellHeight_ / kHeight));
            image = renderGraphicsImage(screen, console.chartText(), scale);
            placement = "c=" + std::to_string(cols) + ",r=" + std::to_string(rows) + ",";
        }
        // The kitty graphics protocol: a PNG, base64 in chunks of at most 4096 bytes, placed at the
        // cursor; image 1 is replaced by every new frame, and the cursor does not move.
        static constexpr char kAlphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const std::string png = encodePng(image, true);
        std::string b64;
        b64.reserve((png.size() + 2) / 3 * 4);
        for (size_t i = 0; i < png.size(); i += 3) {
            const std::uint32_t n = std::uint32_t(std::uint8_t(png[i])) << 16 |
                                    (i + 1 < png.size() ? std::uint32_t(std::uint8_t(png[i + 1])) << 8 : 0) |
                                    (i + 2 < png.size() ? std::uint32_t(std::uint8_t(png[i + 2])) : 0);
            b64 += kAlphabet[n >> 18 & 63];
            b64 += kAlphabet[n >> 12 & 63];
            b64 += i + 1 < png.size() ? kAlphabet[n >> 6 & 63] : '=';
            b64 += i + 2 < png.size() ? kAlphabet[n & 63] : '=';
        }
        std::string out;
        const size_t chunk = 4096;
        for (size_t pos = 0; pos < b64.size(); pos += chunk) {
            const bool more = pos + chunk < b64.size();
            out += "\x1b_G";
            if (pos == 0) out += "a=T,f=100,i=1,p=1,q=2,C=1," + placement;
            out += more ? "m=1;" : "m=0;";
            out.append(b64, pos, chunk);
            out += "\x1b\\";
        }
        return out;
    }

    // Sixel: the picture at the largest size that keeps its proportions within the cells and stays
    // half a cell above their bottom (so that the terminal does not scroll), in bands of 6 rows.
    const SixelSize size = sixelPictureSize(cols * cellWidth_, rows * cellHeight_ - cellHeight_ / 2);
    std::array<Rgb, 4> palette;
    for (size_t c = 0; c < 4; ++c) palette[c] = textPaletteRgb(pictureColours(screen)[c]);
    return encodeSixel(scaledColours(console, size.width, size.height), size.width, size.height, palette);
}

GraphicsView::CellArea GraphicsView::coveredCells(int cols, int rows) const {
    if (cols <= 0 || rows <= 0 || !usesPixels()) return {};
    int width = 0, height = 0;
    if (protocol_ == GraphicsProtocol::Kitty) {
        if (!cellSizeKnown_) return {cols, rows};  // the terminal fits the picture to the cells
        height = std::min(rows * cellHeight_, cols * cellWidth_ * kHeight / kWidth);
        width = std::max(1, height * kWidth / kHeight);
    } else {
        const SixelSize size = sixelPictureSize(cols * cellWidth_, rows * cellHeight_ - cellHeight_ / 2);
        width = size.width;
        height = size.height;
    }
    return {std::min(cols, width / cellWidth_), std::min(rows, height / cellHeight_)};
}

SixelSize sixelPictureSize(int widthPx, int heightPx) {
    // Height in whole bands of 6 rows; width by the proportions 320:200 of the screen.
    int height = std::min(heightPx / 6 * 6, widthPx * kHeight / kWidth);
    height = std::max(height, 6);
    const int width = std::max(1, std::min(widthPx, height * kWidth / kHeight));
    return {width, height};
}

std::string encodeSixel(const std::vector<std::uint8_t>& pixels, int width, int height,
                        const std::array<Rgb, 4>& palette) {
    std::string out;
    out.reserve(static_cast<size_t>(width) * static_cast<size_t>(height) / 3);
    // P2 = 1: pixels not drawn keep what is there; every pixel of the picture is drawn here.
    out += "\x1bP0;1;0q\"1;1;" + std::to_string(width) + ";" + std::to_string(height);
    // The colour registers, set explicitly: percentages of 255, rounded to nearest.
    for (size_t c = 0; c < palette.size(); ++c) {
        const auto pct = [](std::uint8_t v) { return std::to_string((v * 100 + 127) / 255); };
        out += "#" + std::to_string(c) + ";2;" + pct(palette[c].r) + ";" + pct(palette[c].g) + ";" +
               pct(palette[c].b);
    }
    const auto emitRun = [&out](char sixel, int count) {
        if (count > 3) {
            out += '!';
            out += std::to_string(count);
            out += sixel;
        } else {
            out.append(static_cast<size_t>(count), sixel);
        }
    };
    std::vector<char> band(static_cast<size_t>(width));
    for (int y0 = 0; y0 < height; y0 += 6) {
        bool firstColour = true;
        for (std::uint8_t c = 0; c < palette.size(); ++c) {
            // The sixels of colour c in this band: bit k for the pixel k rows down.
            bool any = false;
            int last = -1;
            for (int x = 0; x < width; ++x) {
                int bits = 0;
                for (int k = 0; k < 6 && y0 + k < height; ++k)
                    if (pixels[static_cast<size_t>(y0 + k) * static_cast<size_t>(width) +
                               static_cast<size_t>(x)] == c)
                        bits |= 1 << k;
                band[static_cast<size_t>(x)] = static_cast<char>(63 + bits);
                if (bits) any = true, last = x;
            }
            if (!any) continue;
            if (!firstColour) out += '$';  // back to the band's start for the next colour
            firstColour = false;
            out += '#';
            out += std::to_string(c);
            for (int x = 0; x <= last;) {
                int run = 1;
                while (x + run <= last && band[static_cast<size_t>(x + run)] == band[static_cast<size_t>(x)])
                    ++run;
                emitRun(band[static_cast<size_t>(x)], run);
                x += run;
            }
        }
        if (y0 + 6 < height) out += '-';
    }
    out += "\x1b\\";
    return out;
}

}  // namespace kelm
