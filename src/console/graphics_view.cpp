// The graphics screen in a terminal. The pixels go through libchafa: as braille and block symbols in
// terminal cells (the text of the chart then stands over them as characters, one text cell on two
// terminal cells), or as a sixel or kitty picture at full resolution with the text drawn in its 8×8
// font.
#include "console/graphics_view.h"

#include <chafa.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>

#include "base/cp866.h"
#include "chart/chart_image.h"
#include "chart/chart_png.h"

namespace kelm {

// Decides how a terminal can show the chart and renders it in that form. queryDeviceAttributes
// asks the terminal what it supports, and detectGraphicsProtocol combines the reply with the
// environment to pick a protocol. GraphicsView then has two outputs built from the same console
// model: renderCells gives character cells with text-palette colours, and renderPixels gives an
// escape sequence that carries a whole picture. Neither writes to the terminal; the query is the
// one place here that does. The chafa objects are set up anew for each frame, so no canvas state
// passes from one frame to the next.
std::optional<GraphicsProtocol> parseGraphicsProtocol(std::string_view name) {
    static constexpr std::pair<std::string_view, GraphicsProtocol> kNames[] = {
        {"auto", GraphicsProtocol::Auto},     {"symbols", GraphicsProtocol::Symbols},
        {"blocks", GraphicsProtocol::Blocks}, {"sixel", GraphicsProtocol::Sixel},
        {"kitty", GraphicsProtocol::Kitty},
    };
    // The match is exact and case-sensitive, so "Sixel" is not accepted and yields nullopt.
    for (const auto& [n, p] : kNames)
        if (n == name) return p;
    return std::nullopt;
}

GraphicsProtocol chooseGraphicsProtocol(std::string_view term, bool kittyWindow, bool multiplexer,
                                        bool sixelAttribute) {
    // A multiplexer such as tmux passes neither the kitty protocol nor its environment variable's
    // meaning on to the terminal inside it.
    if (term == "xterm-kitty" || (kittyWindow && !multiplexer)) return GraphicsProtocol::Kitty;
    // The order of these tests is the preference. A kitty window inside a multiplexer arrives here
    // too, and gets sixel pictures if the terminal reported them. The Linux console comes before
    // the general case because Blocks makes addSymbols leave braille out.
    if (sixelAttribute) return GraphicsProtocol::Sixel;
    if (term == "linux") return GraphicsProtocol::Blocks;
    return GraphicsProtocol::Symbols;
}

GraphicsProtocol detectGraphicsProtocol(std::string_view deviceAttributes) {
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        // An unset variable reads as empty, since a string_view must not be built from a null
        // pointer.
        return std::string_view(v ? v : "");
    };
    // TMUX and STY are set inside tmux and GNU screen, so either one marks a multiplexer.
    return chooseGraphicsProtocol(env("TERM"), !env("KITTY_WINDOW_ID").empty(),
                                  !env("TMUX").empty() || !env("STY").empty(),
                                  deviceAttributesHaveSixel(deviceAttributes));
}

// Looks for attribute 4, which means sixel, in a reply of the form ESC [ ? 62 ; 4 ; 6 c. That
// example leaves "62;4;6" as params, and the loop finds "4" as its second field. Bytes ahead of
// the reply are skipped, and a reply without its closing c counts as no.
bool deviceAttributesHaveSixel(std::string_view reply) {
    const size_t start = reply.find("\x1b[?");
    if (start == std::string_view::npos) return false;
    const size_t end = reply.find('c', start);
    if (end == std::string_view::npos) return false;
    std::string_view params = reply.substr(start + 3, end - start - 3);
    while (!params.empty()) {
        const size_t semi = params.find(';');
        // The whole field is compared, so 64 or 14 does not pass for 4. Without a further
        // semicolon, substr takes all that is left.
        if (params.substr(0, semi) == "4") return true;
        if (semi == std::string_view::npos) break;
        params.remove_prefix(semi + 1);
    }
    return false;
}

// Sends the query and collects bytes until a complete reply, the timeout or a failure; the result
// may therefore be empty or partial, which deviceAttributesHaveSixel reads as no sixel.
std::string queryDeviceAttributes(int inFd, int outFd, int timeoutMs) {
    termios saved{};
    const bool tty = tcgetattr(inFd, &saved) == 0;
    if (tty) {
        termios raw = saved;
        // The reply does not end in a newline, so line mode would hold it back, and echo would
        // print it on the screen.
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        // With both at zero, read returns at once; the waiting is left to poll, which knows the
        // deadline.
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        tcsetattr(inFd, TCSANOW, &raw);
    }
    std::string reply;
    static constexpr char kQuery[] = "\x1b[c";
    // The size leaves out the terminating zero byte. After a failed or short write no reply is
    // awaited, but the terminal settings are still restored below.
    if (write(outFd, kQuery, sizeof kQuery - 1) == static_cast<ssize_t>(sizeof kQuery - 1)) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // The time left is worked out anew from one fixed deadline, so a reply that trickles
            // in cannot stretch the wait beyond timeoutMs.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{inFd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[64];
            const ssize_t n = read(inFd, buf, sizeof buf);
            if (n <= 0) break;
            reply.append(buf, static_cast<size_t>(n));
            // The search covers everything gathered so far, because one reply may be split over
            // several reads.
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

// Packs as 0xRRGGBB, so brown becomes 0xAA5500. nearestColour takes the same layout apart.
std::uint32_t packed(Rgb c) {
    return (std::uint32_t(c.r) << 16) | (std::uint32_t(c.g) << 8) | c.b;
}

// The four colours of the picture as text-palette indices.
std::array<int, 4> pictureColours(const GraphicsScreen& screen) {
    std::array<int, 4> idx;
    for (int c = 0; c < 4; ++c)
        idx[static_cast<size_t>(c)] = chartColourIndex(c, screen.background, screen.palette);
    return idx;
}

// The index among the picture's colours nearest to a packed RGB colour.
int nearestColour(std::uint32_t rgb, const std::array<int, 4>& colours) {
    // Chafa may blend the pixels of a cell into a colour that the picture does not have; the
    // smallest squared distance brings it back to one of the four. Between black and green,
    // 0x006000 goes to green: 74² = 5476 against 96² = 9216.
    const int r = int(rgb >> 16 & 0xFF), g = int(rgb >> 8 & 0xFF), b = int(rgb & 0xFF);
    int best = colours[0];
    long bestDist = -1;
    for (int idx : colours) {
        const Rgb c = textPaletteRgb(idx);
        const long d = long(r - c.r) * (r - c.r) + long(g - c.g) * (g - c.g) + long(b - c.b) * (b - c.b);
        // The result is a text-palette index, not a position in the array. On equal distances the
        // earlier entry stays.
        if (bestDist < 0 || d < bestDist) best = idx, bestDist = d;
    }
    return best;
}

// RAII holders for the chafa objects.
struct ChafaConfig {
    // Holds one reference and gives it up at the end of the scope. A copy would release the same
    // reference again, so the holders are used as locals and not passed by value.
    ChafaCanvasConfig* p = chafa_canvas_config_new();
    ~ChafaConfig() { chafa_canvas_config_unref(p); }
};
struct ChafaSymbols {
    ChafaSymbolMap* p = chafa_symbol_map_new();
    ~ChafaSymbols() { chafa_symbol_map_unref(p); }
};
struct ChafaCanvasHolder {
    // The canvas takes its own copy of the configuration, so all settings must be made before this
    // point; later ones would have no effect on it.
    explicit ChafaCanvasHolder(const ChafaCanvasConfig* config) : p(chafa_canvas_new(config)) {}
    ~ChafaCanvasHolder() { chafa_canvas_unref(p); }
    ChafaCanvas* p;
};

// The terminal character of a code page 866 byte of the chart text.
char32_t textCharacter(unsigned char ch) {
    const char32_t u = unicodeOfCp866(ch);
    // A terminal would obey a control code instead of drawing it, so such a code turns into a
    // question mark.
    return u < 32 || u == 127 ? U'?' : u;
}

// A new symbol map is empty, and chafa picks from what is added here alone.
void addSymbols(ChafaSymbolMap* map, GraphicsProtocol protocol) {
    // The blocks every console font has: full, upper, lower, left and right half.
    for (gunichar ch : {U' ', U'\u2588', U'\u2580', U'\u2584', U'\u258C', U'\u2590'})
        chafa_symbol_map_add_by_range(map, ch, ch);
    if (protocol != GraphicsProtocol::Blocks)
        chafa_symbol_map_add_by_tags(map, ChafaSymbolTags(CHAFA_SYMBOL_TAG_BRAILLE | CHAFA_SYMBOL_TAG_BLOCK));
}

}  // namespace

// Works in three steps: the pixels become an RGB buffer, chafa fits symbols to it, and the chart
// text is then laid over the resulting cells. The text must come last, because the second step
// fills every cell.
std::vector<TermCell> GraphicsView::renderCells(const Console& console, int cols, int rows) const {
    std::vector<TermCell> cells;
    if (cols <= 0 || rows <= 0) return cells;
    const GraphicsScreen& screen = console.graphics();
    const std::array<int, 4> colours = pictureColours(screen);

    std::vector<std::uint8_t> rgb(static_cast<size_t>(kWidth * kHeight * 3));
    std::array<Rgb, 4> shade;
    for (size_t c = 0; c < 4; ++c) shade[c] = textPaletteRgb(colours[c]);
    // The index i runs on across rows, so the buffer is packed with no gap between them, matching
    // the row stride of kWidth * 3 given to chafa.
    for (int y = 0, i = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const Rgb p = shade[screen.pixel(x, y) & 3];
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
    // Dithering and preprocessing would bring in shades outside the picture's four colours, which
    // nearestColour could then map wrongly.
    chafa_canvas_config_set_dither_mode(config.p, CHAFA_DITHER_MODE_NONE);
    chafa_canvas_config_set_preprocessing_enabled(config.p, FALSE);
    chafa_canvas_config_set_bg_color(config.p, packed(shade[0]));
    chafa_canvas_config_set_work_factor(config.p, 1.0f);
    ChafaCanvasHolder canvas(config.p);
    chafa_canvas_draw_all_pixels(canvas.p, CHAFA_PIXEL_RGB8, rgb.data(), kWidth, kHeight, kWidth * 3);

    cells.resize(static_cast<size_t>(cols * rows));
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            TermCell& cell = cells[static_cast<size_t>(y * cols + x)];
            gint fg = 0, bg = 0;
            chafa_canvas_get_colors_at(canvas.p, x, y, &fg, &bg);
            const gunichar ch = chafa_canvas_get_char_at(canvas.p, x, y);
            cell.ch = ch ? static_cast<char32_t>(ch) : U' ';
            cell.fg = nearestColour(static_cast<std::uint32_t>(fg), colours);
            cell.bg = nearestColour(static_cast<std::uint32_t>(bg), colours);
            // A blank shows no foreground; giving it the background's colour makes blanks that
            // look alike equal in all their fields.
            if (cell.ch == U' ') cell.fg = cell.bg;
        }

    // The text: cell (r, k) of the 40-column grid covers terminal columns (k − 1)·cols/40 + 1 onwards
    // (2k − 1 and 2k on an 80-column terminal); its character stands in the first of them.
    const TextGrid& text = console.chartText();
    const int textCols = text.cols();
    for (int r = 1; r <= TextGrid::kRows; ++r) {
        const int y = (r - 1) * rows / TextGrid::kRows;
        const int yEnd = r * rows / TextGrid::kRows;
        // With fewer than 25 terminal rows, some text rows cover no terminal row and are left out,
        // so that two never share one. On 20 rows, text row 1 has y = 0 and yEnd = 0, while row 2
        // has y = 0 and yEnd = 1.
        if (y >= rows || yEnd <= y) continue;
        for (int k = 1; k <= textCols; ++k) {
            const unsigned char ch = text.at(r, k).ch;
            if (ch == ' ' || ch == 0) continue;
            const int x = (k - 1) * cols / textCols;
            // At least one column is kept, even on a terminal narrower than the grid. When the
            // width does not divide evenly the spans differ: on 100 columns, k = 1 covers two
            // columns and k = 2 covers three.
            const int xEnd = std::max(x + 1, k * cols / textCols);
            for (int cx = x; cx < xEnd && cx < cols; ++cx) {
                TermCell& cell = cells[static_cast<size_t>(y * cols + cx)];
                // The remaining columns of the span are blanked so that no picture symbol shows
                // between the letters. Colours 3 and 0 are the ones composeGraphics uses for text.
                cell.ch = cx == x ? textCharacter(ch) : U' ';
                cell.fg = colours[3];
                cell.bg = colours[0];
            }
        }
    }
    return cells;
}

// Kitty gets its own encoding, and any other protocol ends in the sixel branch, so the symbol
// protocols belong to renderCells instead.
std::string GraphicsView::renderPixels(const Console& console, int cols, int rows) const {
    if (cols <= 0 || rows <= 0) return {};
    const GraphicsScreen& screen = console.graphics();
    // The largest whole scale of the 320×200 picture that fits the cells.
    const int scale = std::max(1, std::min(cols * cellWidth_ / kWidth, rows * cellHeight_ / kHeight));
    const RgbImage image = renderChartImage(screen, console.chartText(), scale);

    if (protocol_ == GraphicsProtocol::Kitty) {
        // The kitty graphics protocol: a PNG, base64 in chunks of at most 4096 bytes, placed over
        // cols × rows cells; image 1 is replaced by every new frame, and the cursor does not move.
        static constexpr char kAlphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const std::string png = encodePng(image);
        std::string b64;
        // This is the exact final length, four characters for each started group of three bytes:
        // 10 bytes give 16.
        b64.reserve((png.size() + 2) / 3 * 4);
        for (size_t i = 0; i < png.size(); i += 3) {
            // The bytes pass through uint8_t first, since a negative char would spread its sign
            // over the higher bits. Bytes past the end count as zero, and the padding below marks
            // them: a last group of one byte ends in two equals signs.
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
            // The first chunk alone carries the picture's settings; the later ones continue it and
            // have just the m key. q=2 keeps the terminal from answering, as its answers would
            // arrive among the typed keys.
            if (pos == 0)
                out += "a=T,f=100,i=1,p=1,q=2,C=1,c=" + std::to_string(cols) + ",r=" + std::to_string(rows) +
                       ",";
            // m=1 announces a further chunk: 10000 characters go out as 4096, 4096 and 1808, the
            // last with m=0. A chunk size divisible by 4 keeps base64 groups whole.
            out += more ? "m=1;" : "m=0;";
            out.append(b64, pos, chunk);
            out += "\x1b\\";
        }
        return out;
    }

    // Sixel through chafa: a canvas of exactly the picture's pixels.
    ChafaConfig config;
    // A 640×400 picture on 80×25 cells gives cells of 8×16 pixels. The lower limit of 1 matters
    // when there are more columns or rows than pixels, as the next line would otherwise divide by
    // zero.
    const int cellW = std::max(1, image.width / cols), cellH = std::max(1, image.height / rows);
    chafa_canvas_config_set_geometry(config.p, image.width / cellW, image.height / cellH);
    chafa_canvas_config_set_cell_geometry(config.p, cellW, cellH);
    chafa_canvas_config_set_canvas_mode(config.p, CHAFA_CANVAS_MODE_TRUECOLOR);
    chafa_canvas_config_set_pixel_mode(config.p, CHAFA_PIXEL_MODE_SIXELS);
    chafa_canvas_config_set_dither_mode(config.p, CHAFA_DITHER_MODE_NONE);
    chafa_canvas_config_set_preprocessing_enabled(config.p, FALSE);
    ChafaCanvasHolder canvas(config.p);
    chafa_canvas_draw_all_pixels(canvas.p, CHAFA_PIXEL_RGB8, image.rgb.data(), image.width, image.height,
                                 image.width * 3);
    GString* printed = chafa_canvas_print(canvas.p, nullptr);
    // The caller owns the string that chafa returns, so it is copied by its length and then freed
    // together with its buffer.
    std::string out(printed->str, printed->len);
    g_string_free(printed, TRUE);
    return out;
}

}  // namespace kelm
