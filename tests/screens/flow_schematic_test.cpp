/*
 * Checks the heat-exchanger diagram painted by drawFlowSchematic by comparing the whole text
 * screen with a picture built by hand. The test fills a console with letters, copies that screen,
 * draws over it and gives the copy to picture(), which repaints just the cells the drawing is
 * expected to change. Cells left unpainted must therefore still hold the old letters. Both flow
 * directions run from two starting colours, because some captions take the colour current at the
 * call.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "screen_expect.h"
#include "screens/screens.h"

namespace kelm {
namespace {

using test::ExpectedScreen;
using test::sameCells;

constexpr auto kCyan = Attr::make(1, 3);
constexpr auto kGreen = Attr::make(10, 3);
constexpr auto kHot = Attr::make(12, 3);
constexpr auto kShell = Attr::make(10, 1);
constexpr auto kNozzle = Attr::make(1, 1);
constexpr auto kSheet = Attr::make(1, 5);
constexpr auto kTubes = Attr::make(12, 5);

struct Variant {
    bool coCurrent;
    const char* scheme;
    const char* waterTop1;
    const char* waterTop2;
    const char* waterLow1;
    const char* waterLow2;
    const char* waterArrow;  // the direction of every water arrow
};

const Variant kVariants[] = {
    {true, "(прямоток)", "Вход холодного теплоносителя", "в межтрубный канал", "Выход холодного",
     "теплоносителя", "--->"},
    {false, "(противоток)", "Выход холодного", "теплоносителя", "Вход холодного теплоносителя",
     "в межтрубный канал", "<---"},
};

// The resulting picture over what the screen showed before; the captions of rows 6-9 in the colour
// that was current at the call.
ExpectedScreen picture(const TextGrid& before, const Variant& v, std::uint8_t callColour) {
    ExpectedScreen e(before);
    const std::string blanks(80, ' ');
    // The leading blanks are painted as well as the text, since the drawing overwrites those cells
    // too: padded(8, 1, 26, ...) blanks columns 1-26 and starts the text at column 27.
    auto padded = [&](int row, int col, int blanksBefore, const char* text, std::uint8_t attr) {
        e.put(row, col, blanks.substr(0, static_cast<size_t>(blanksBefore)), attr);
        e.put(row, col + blanksBefore, text, attr);
    };
    padded(6, 2, 25, "СХЕМА ТЕПЛООБМЕННОГО АППАРАТА", callColour);
    padded(7, 1, 34, v.scheme, callColour);
    padded(8, 1, 26, v.waterTop1, callColour);
    padded(9, 1, 26, v.waterTop2, callColour);
    padded(10, 1, 20, v.waterArrow, kGreen);
    e.put(11, 1, " Вход горячего", kCyan).blank(11, 24, 25, kNozzle);
    // Rows 12 and 16: tube sheet, shell with the water's arrow, tube sheet.
    for (int row : {12, 16}) {
        // The shell is blanked before its arrow is put at column 35; the other order would erase
        // the arrow.
        e.blank(row, 20, 21, kSheet).blank(row, 22, 59, kShell).put(row, 35, v.waterArrow, kShell);
        e.blank(row, 60, 61, kSheet);
    }
    e.put(12, 1, " теплоносителя", kCyan).blank(12, 15, 19, kCyan).blank(12, 62, 64, kCyan);
    e.put(12, 65, "Выход горячего", kCyan);
    e.put(13, 1, " в трубы", kCyan).blank(13, 9, 19, kCyan).blank(13, 62, 64, kCyan);
    e.put(13, 65, "теплоносителя", kCyan);
    // Tube rows: light red arrow in the magenta bundle.
    for (int row : {13, 15}) e.blank(row, 20, 61, kTubes).put(row, 41, "--->", kTubes);
    // The hot stream is laid across columns 1-68 first, then the sheets and shell cover 18-63.
    // What stays visible is 1-17 and 64-68, with the arrows at 13 and 65 inside those ends.
    e.blank(14, 1, 68, kHot).put(14, 13, "--->", kHot).put(14, 65, "--->", kHot);
    e.blank(14, 18, 21, kSheet).blank(14, 22, 59, kShell).put(14, 35, v.waterArrow, kShell);
    e.blank(14, 60, 63, kSheet);
    e.blank(17, 55, 56, kNozzle);
    padded(18, 1, 55, v.waterArrow, kGreen);
    // The counter-current inlet caption has 28 characters, so an indent of 51 puts it in columns
    // 52-79.
    const int lowIndent = v.coCurrent ? 40 : 51;
    padded(19, 1, lowIndent, v.waterLow1, kCyan);
    padded(20, 1, lowIndent, v.waterLow2, kCyan);
    return e;
}

TEST(FlowSchematic, BothVariantsOverWhatTheScreenShowed) {
    const std::uint8_t callColours[] = {kCyan, Attr::make(6, 7)};
    for (const auto& v : kVariants) {
        for (const auto callColour : callColours) {
            NullDisplay display;
            ScriptKeyboard keys;
            Console con(display, keys, std::chrono::microseconds(0));
            con.setColor(2, 0);
            for (int row = 1; row <= 25; ++row) {
                con.locate(row, 1);
                // Each row gets its own letter, 'b' in row 1 to 'z' in row 25, so a cell wrongly
                // cleared or moved between rows shows up.
                con.printText(std::string(79, static_cast<char>('a' + row)));
            }
            con.setColor(Attr::fg(callColour), Attr::bg(callColour));
            const TextGrid before = con.textScreen();

            drawFlowSchematic(con, v.coCurrent);

            const std::string name = std::string(v.scheme) + " from colour " + test::describeAttr(callColour);
            EXPECT_TRUE(sameCells(con.textScreen(), picture(before, v, callColour).grid)) << name;
            // Row 16 is row 12 without the captions.
            for (int col = 20; col <= 61; ++col)
                EXPECT_EQ(con.textScreen().at(16, col), con.textScreen().at(12, col))
                    << name << " col " << col;
            // The cursor must end above the captions of rows 19 and 20, not after the lowest text.
            EXPECT_EQ(con.cursorRow(), 18) << name;
            EXPECT_EQ(con.cursorCol(), 1) << name;
            EXPECT_EQ(con.currentAttr(), kCyan) << name;
        }
    }
}

}  // namespace
}  // namespace kelm
