// The temperature chart of the demonstration in a real terminal: the picture in braille or block
// symbols with its text aligned to the frame, drawn point by point, and the way back to the text
// screen; and the chart of `kelm solve --chart` as a PNG file.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "tmux_session.h"

namespace kelm {
namespace {

using namespace std::chrono_literals;
using e2e::CellView;
using e2e::SessionOptions;
using e2e::TmuxSession;

const std::string kDemoQuestion = "ВЫПОЛНИТЬ ДЕМОНСТРАЦИОННУЮ ПРОГРАММУ y/n ? ";
const std::string kReadiness = "ГОТОВЫ ЛИ ВЫ К ВВОДУ ДАННЫХ y/n ? ";
const std::string kEnterPause = "Нажмите клавишу <ENTER> для продолжения работы? ";
const std::string kOptimization = "ПРОВОДИТЬ ОПТИМИЗАЦИЮ (y/n)? ";
const std::string kChart = "ВЫДАТЬ НА ЭКРАН ГРАФИК ИЗМЕНЕНИЯ ТЕМПЕРАТУР ТЕПЛОНОСИТЕЛЕЙ (y/n)? ";
const std::string kRepeat = "ПОВТОРИТЬ ПРОГРАММУ - (y/n)? ";

SessionOptions withArgs(std::vector<std::string> args) {
    SessionOptions o;
    o.arguments(std::move(args));
    return o;
}

std::string withoutBlanks(std::string s) {
    std::erase(s, ' ');
    return s;
}

// Waits until row r, read without its blanks, holds `text` without its blanks (the chart's text
// stands on every other terminal column).
bool waitForChartText(const TmuxSession& t, int r, const std::string& text,
                      std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (withoutBlanks(t.row(r)).find(withoutBlanks(text)) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// From the start of the program through the demonstration to the chart question, answered "y".
void demonstrationToTheChart(TmuxSession& t) {
    const std::pair<std::string, int> steps[] = {{kDemoQuestion, 24}, {kReadiness, 23},  {kEnterPause, 24},
                                                 {kOptimization, 23}, {kEnterPause, 24}, {kChart, 25}};
    const char* answers[] = {"y", "", "", "y", "", "y"};
    for (size_t i = 0; i < std::size(steps); ++i) {
        ASSERT_TRUE(t.waitFor(steps[i].first, 60s, steps[i].second)) << steps[i].first << "\n" << t.dump();
        t.answer(answers[i]);
    }
}

bool isBraille(const std::string& ch) {  // U+2800–U+28FF: E2 A0 80 – E2 A3 BF
    return ch.size() == 3 && static_cast<unsigned char>(ch[0]) == 0xE2 &&
           (static_cast<unsigned char>(ch[1]) & 0xFC) == 0xA0;
}
bool isConsoleBlock(const std::string& ch) {
    return ch == " " || ch == "█" || ch == "▀" || ch == "▄" || ch == "▌" || ch == "▐";
}

// Cells inside the frame (terminal rows 8–18, columns 14–62) drawn in a colour.
int curveCells(const std::vector<std::vector<CellView>>& cells, int fg) {
    int n = 0;
    for (int r = 8; r <= 18; ++r)
        for (int c = 14; c <= 62; ++c) {
            const CellView& v = cells[size_t(r - 1)][size_t(c - 1)];
            n += v.ch != " " && v.style.fg == fg;
        }
    return n;
}

TEST(ChartE2E, DemonstrationChartInBrailleThenBackToTheTextScreen) {
    TmuxSession t(withArgs({"--pause-step-us", "0", "--graphics", "symbols"}));
    demonstrationToTheChart(t);
    ASSERT_TRUE(waitForChartText(t, 25, "НАЖМИТЕ 'ENTER'? ", 30s)) << t.dump();
    ASSERT_TRUE(waitForChartText(t, 23, "dF=", 5s)) << t.dump();  // its value: the dialog's own test
    EXPECT_EQ(withoutBlanks(t.row(23)).back(), '%');
    EXPECT_EQ(withoutBlanks(t.row(1)), "t1'=130t2'=45");
    EXPECT_EQ(withoutBlanks(t.row(4)), "Dt1=65Dtcp=23.4Dt2=5");

    const auto cells = t.cells();
    auto at = [&](int r, int c) { return cells[size_t(r - 1)][size_t(c - 1)]; };
    // The labels stand where they stand on the graphics screen: chart column k on terminal column
    // 2k − 1, in white (palette 1) on blue.
    const std::pair<int, const char*> labels[] = {{13, "0"}, {53, "F"}, {55, "o"},
                                                  {57, "p"}, {59, "t"}, {65, "F"}};
    for (const auto& [col, ch] : labels) {
        EXPECT_EQ(at(20, col).ch, ch) << col << "\n" << t.dump();
        EXPECT_EQ(at(20, col).style.fg, 7) << col;
        EXPECT_EQ(at(20, col).style.bg, 1) << col;
    }
    EXPECT_EQ(at(7, 7).ch, "t");
    EXPECT_EQ(at(19, 7).ch, "t");
    // The frame: its top on row 7 from column 13 to 63, its sides on columns 13 and 63, in white.
    for (int c = 14; c <= 62; ++c) {
        EXPECT_TRUE(isBraille(at(7, c).ch)) << c << " " << at(7, c).ch;
        EXPECT_EQ(at(7, c).style.fg, 7) << c;
    }
    for (int r = 8; r <= 18; ++r) {
        EXPECT_NE(at(r, 13).ch, " ") << r;
        EXPECT_NE(at(r, 63).ch, " ") << r;
        EXPECT_EQ(at(r, 64).ch, " ") << r;
    }
    // Both designs' curves: the given one cyan, the best one magenta.
    EXPECT_GT(curveCells(cells, 3), 20) << t.dump();
    EXPECT_GT(curveCells(cells, 5), 20) << t.dump();

    t.sendEnter();
    ASSERT_TRUE(t.waitFor(kRepeat, 10s, 10)) << t.dump();
    const auto after = t.cells();
    for (int r = 1; r <= 25; ++r) {
        if (r == 10) continue;
        for (int c = 1; c <= 80; ++c) {
            const CellView& v = after[size_t(r - 1)][size_t(c - 1)];
            ASSERT_EQ(v.ch, " ") << r << "," << c << "\n" << t.dump();
            ASSERT_NE(v.style.bg, 1) << r << "," << c;
        }
    }
    t.answer("n");
    EXPECT_EQ(t.waitForExit(20s), 0);
}

// Keys pasted at the chart's last prompt do not render the picture once each: Ctrl+C right after
// 10,000 of them ends the program at once.
TEST(ChartE2E, APasteAtTheLastPromptDoesNotHoldUpCtrlC) {
    TmuxSession t(withArgs({"--pause-step-us", "0", "--graphics", "symbols"}));
    demonstrationToTheChart(t);
    ASSERT_TRUE(waitForChartText(t, 25, "НАЖМИТЕ 'ENTER'? ", 30s)) << t.dump();
    t.sendKeys(std::string(10000, 'x'));
    t.sendKey("C-c");
    EXPECT_EQ(t.waitForExit(5s), 130) << t.dump();
    EXPECT_EQ(t.sttyAfterExit(), t.sttyBefore());
}

TEST(ChartE2E, CurvesGrowPointByPointAsThePausesPaceThem) {
    // 300 µs a step: 15 ms a point, about 3 s for each design's 201 points.
    TmuxSession t(withArgs({"--pause-step-us", "300", "--graphics", "symbols"}));
    demonstrationToTheChart(t);
    ASSERT_TRUE(waitForChartText(t, 20, "Fopt", 60s)) << t.dump();  // the labels come before the curves
    const int early = curveCells(t.cells(), 3) + curveCells(t.cells(), 5);
    ASSERT_TRUE(waitForChartText(t, 25, "НАЖМИТЕ 'ENTER'? ", 60s)) << t.dump();
    const auto cells = t.cells();
    const int given = curveCells(cells, 3), best = curveCells(cells, 5);
    EXPECT_LT(early, (given + best) / 2) << t.dump();
    EXPECT_GT(best, 20);
    t.sendEnter();
    ASSERT_TRUE(t.waitFor(kRepeat, 10s, 10)) << t.dump();
}

TEST(ChartE2E, BlocksOnlyForTheLinuxConsole) {
    TmuxSession t(withArgs({"--pause-step-us", "0", "--graphics", "blocks"}));
    demonstrationToTheChart(t);
    ASSERT_TRUE(waitForChartText(t, 25, "НАЖМИТЕ 'ENTER'? ", 30s)) << t.dump();
    const auto cells = t.cells();
    for (int r = 7; r <= 19; ++r)
        for (int c = 13; c <= 63; ++c) {
            const std::string& ch = cells[size_t(r - 1)][size_t(c - 1)].ch;
            ASSERT_TRUE(isConsoleBlock(ch) || ch.size() == 1) << r << "," << c << " " << ch;
        }
    EXPECT_EQ(cells[19][52].ch, "F");
    EXPECT_GT(curveCells(cells, 3) + curveCells(cells, 5), 40) << t.dump();
    t.sendEnter();
    ASSERT_TRUE(t.waitFor(kRepeat, 10s, 10)) << t.dump();
}

TEST(ChartE2E, SolveWritesTheChartAsPng) {
    const std::string path = testing::TempDir() + "kelm_e2e_chart.png";
    const std::string cmd = "printf 'QjQ\\n' | KELM_CONFIG=/nonexistent/kelm-config " +
                            std::string(KELM_BINARY) + " solve 849 --chart " + path +
                            " --scale 1 > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&png, path.c_str())) << png.message;
    png.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(png));
    ASSERT_TRUE(png_image_finish_read(&png, nullptr, rgb.data(), 0, nullptr)) << png.message;
    std::remove(path.c_str());
    ASSERT_EQ(png.width, 320u);
    ASSERT_EQ(png.height, 200u);
    auto pixel = [&](int x, int y) {
        const size_t i = 3 * (size_t(y) * 320 + size_t(x));
        return (unsigned(rgb[i]) << 16) | (unsigned(rgb[i + 1]) << 8) | rgb[i + 2];
    };
    EXPECT_EQ(pixel(150, 50), 0xAAAAAAu);   // frame
    EXPECT_EQ(pixel(50, 50), 0xAA00AAu);    // both hot curves start at the top left corner; the best last
    EXPECT_EQ(pixel(300, 100), 0x0000AAu);  // background
}

}  // namespace
}  // namespace kelm
