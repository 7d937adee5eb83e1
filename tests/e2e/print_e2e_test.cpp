// The print screen in a real terminal: Ctrl+P and F12 save the screen as the student sees it, at any
// moment, and the dialog goes on; a folder that cannot take the files gets a message on the bottom
// row that the next key takes away.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tmux_session.h"

namespace kelm {
namespace {

using namespace std::chrono_literals;
using e2e::SessionOptions;
using e2e::TmuxSession;

const std::string kDemoQuestion = "ВЫПОЛНИТЬ ДЕМОНСТРАЦИОННУЮ ПРОГРАММУ y/n ? ";
const std::string kReadiness = "ГОТОВЫ ЛИ ВЫ К ВВОДУ ДАННЫХ y/n ? ";
const std::string kEnterPause = "Нажмите клавишу <ENTER> для продолжения работы? ";
const std::string kOptimization = "ПРОВОДИТЬ ОПТИМИЗАЦИЮ (y/n)? ";
const std::string kChart = "ВЫДАТЬ НА ЭКРАН ГРАФИК ИЗМЕНЕНИЯ ТЕМПЕРАТУР ТЕПЛОНОСИТЕЛЕЙ (y/n)? ";
const std::string kRepeat = "ПОВТОРИТЬ ПРОГРАММУ - (y/n)? ";

struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    bool operator==(const Picture&) const = default;
    // Pixels of one colour in a rectangle.
    int count(int x0, int y0, int x1, int y1, std::array<int, 3> colour) const {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                const size_t i = 3 * (size_t(y) * size_t(width) + size_t(x));
                n += rgb[i] == colour[0] && rgb[i + 1] == colour[1] && rgb[i + 2] == colour[2];
            }
        return n;
    }
};

Picture readPng(const std::string& path) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    Picture p;
    if (!png_image_begin_read_from_file(&png, path.c_str())) {
        ADD_FAILURE() << path << ": " << png.message;
        return p;
    }
    png.format = PNG_FORMAT_RGB;
    p.width = int(png.width);
    p.height = int(png.height);
    p.rgb.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, p.rgb.data(), 0, nullptr)) ADD_FAILURE() << png.message;
    return p;
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits until the print folder holds `count` files; their names.
std::vector<std::string> waitForFiles(const TmuxSession& t, size_t count) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    std::vector<std::string> names = t.printedFiles();
    while (names.size() < count && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        names = t.printedFiles();
    }
    return names;
}

std::vector<std::string> newNames(const std::vector<std::string>& now,
                                  const std::vector<std::string>& before) {
    std::vector<std::string> out;
    for (const auto& n : now)
        if (std::find(before.begin(), before.end(), n) == before.end()) out.push_back(n);
    return out;
}

std::string trimmed(std::string row) {
    row.erase(row.find_last_not_of(' ') + 1);
    return row;
}

bool waitForChartText(const TmuxSession& t, int r, std::string text, std::chrono::milliseconds timeout) {
    std::erase(text, ' ');
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::string row = t.row(r);
        std::erase(row, ' ');
        if (row.find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// The demonstration: Ctrl+P on the title screen and at the results table, F12 at the chart; each
// saves what is shown, and the dialog goes on from where it was.
TEST(PrintE2E, DemonstrationResultsAndChartSavedAsShown) {
    TmuxSession t;
    ASSERT_TRUE(t.waitFor(kDemoQuestion, 10s, 24)) << t.dump();
    t.sendKeys("y");
    t.sendKey("C-p");  // in the middle of the entry, which goes on as typed
    auto names = waitForFiles(t, 2);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].substr(0, 7), "kelm-20");  // no variant before the task
    EXPECT_TRUE(names[0].ends_with(".png") && names[1].ends_with(".txt")) << names[0];
    EXPECT_NE(contents(t.printFolder() + "/" + names[1]).find("<Print Screen>"), std::string::npos);
    t.sendEnter();
    for (const auto& [text, row] : {std::pair{kReadiness, 23}, {kEnterPause, 24}}) {
        ASSERT_TRUE(t.waitFor(text, 30s, row)) << t.dump();
        t.sendEnter();
    }
    ASSERT_TRUE(t.waitFor(kOptimization, 30s, 23)) << t.dump();

    const std::vector<std::string> screen = t.screen();
    const auto before = t.printedFiles();
    t.sendKey("C-p");
    const auto table = newNames(waitForFiles(t, 4), before);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].substr(0, 9), "kelm-849-");
    const std::string text = contents(t.printFolder() + "/" + table[1]);
    std::string expected;
    for (const auto& row : screen) expected += trimmed(row) + "\n";
    EXPECT_EQ(text, expected);
    const Picture png = readPng(t.printFolder() + "/" + table[0]);
    ASSERT_EQ(png.width, 640);
    ASSERT_EQ(png.height, 400);
    // The given area, row 6 from column 40: white on red; the frame around it blue on cyan.
    const int x0 = 39 * 8, y0 = 5 * 16;
    EXPECT_GT(png.count(x0, y0, x0 + 7 * 8, y0 + 16, {255, 255, 255}), 50);
    EXPECT_GT(png.count(x0, y0, x0 + 7 * 8, y0 + 16, {170, 0, 0}), 400);
    EXPECT_GT(png.count(0, y0, 8, y0 + 16, {0, 0, 170}), 10);  // the frame's line in column 1
    EXPECT_GT(png.count(0, y0, 8, y0 + 16, {0, 170, 170}), 10);
    EXPECT_EQ(t.screen(), screen);  // saving changed nothing on the screen

    t.answer("y");
    ASSERT_TRUE(t.waitFor(kEnterPause, 60s, 24)) << t.dump();
    t.sendEnter();
    ASSERT_TRUE(t.waitFor(kChart, 30s, 25)) << t.dump();
    t.answer("y");
    ASSERT_TRUE(waitForChartText(t, 25, "НАЖМИТЕ 'ENTER'? ", 30s)) << t.dump();
    const auto beforeChart = t.printedFiles();
    t.sendKey("F12");
    const auto chart = newNames(waitForFiles(t, 5), beforeChart);
    ASSERT_EQ(chart.size(), 1u);
    EXPECT_TRUE(chart[0].starts_with("kelm-849-") && chart[0].ends_with(".png")) << chart[0];
    const Picture saved = readPng(t.printFolder() + "/" + chart[0]);
    EXPECT_EQ(saved.width, 640);
    EXPECT_EQ(saved.height, 400);
    // The same picture as the answer key's chart at the same scale.
    const std::string keyPath = t.printFolder() + "/answer-key.png";
    const std::string cmd = "printf 'QjQ\\n' | KELM_CONFIG=/nonexistent/kelm-config " +
                            std::string(KELM_BINARY) + " solve 849 --chart " + keyPath +
                            " --scale 2 >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_TRUE(saved == readPng(keyPath));

    t.sendEnter();
    ASSERT_TRUE(t.waitFor(kRepeat, 10s, 10)) << t.dump();
    t.answer("n");
    EXPECT_EQ(t.waitForExit(20s), 0);
}

// The message of a failed print on the bottom row in yellow on red, gone at the next key, which the
// entry takes as usual; nothing else changes.
void expectMessageUntilTheNextKey(TmuxSession& t, const std::vector<std::string>& screen,
                                  const std::string& message) {
    EXPECT_EQ(t.cell(25, 1).style.fg, 14);
    EXPECT_EQ(t.cell(25, 1).style.bg, 4);
    EXPECT_EQ(t.cell(25, 80).style.bg, 4);
    t.sendKeys("y");
    ASSERT_TRUE(t.waitForGone(message, 10s)) << t.dump();
    ASSERT_TRUE(t.waitFor(kDemoQuestion + "y", 10s, 24)) << t.dump();
    const auto after = t.screen();
    for (size_t r = 0; r < screen.size(); ++r) {
        if (r == 23) continue;  // the entry's row
        EXPECT_EQ(after[r], screen[r]) << r + 1;
    }
    EXPECT_EQ(t.cell(25, 1).style.bg, 3);  // the bottom row in its own colours again
    t.sendEnter();
    EXPECT_TRUE(t.waitFor(kReadiness, 10s, 23)) << t.dump();
}

// A folder that is not there.
TEST(PrintE2E, AFolderThatCannotBeWrittenGetsAMessageUntilTheNextKey) {
    TmuxSession t(SessionOptions{}.printInto("/nonexistent/kelm-print"));
    ASSERT_TRUE(t.waitFor(kDemoQuestion, 10s, 24)) << t.dump();
    const auto screen = t.screen();
    t.sendKey("C-p");
    const std::string message = "Экран не сохранён: нет папки /nonexistent/kelm-print";
    ASSERT_TRUE(t.waitFor(message, 10s, 25)) << t.dump();
    ASSERT_NO_FATAL_FAILURE(expectMessageUntilTheNextKey(t, screen, message));
}

// A folder that is there but takes no files (procfs answers "no such file") is not called missing.
TEST(PrintE2E, AFolderThatTakesNoFilesIsNotCalledMissing) {
    TmuxSession t(SessionOptions{}.printInto("/proc"));
    ASSERT_TRUE(t.waitFor(kDemoQuestion, 10s, 24)) << t.dump();
    const auto screen = t.screen();
    t.sendKey("C-p");
    const std::string message = "Экран не сохранён: папка не принимает файлы: /proc";
    ASSERT_TRUE(t.waitFor(message, 10s, 25)) << t.dump();
    ASSERT_NO_FATAL_FAILURE(expectMessageUntilTheNextKey(t, screen, message));
}

}  // namespace
}  // namespace kelm
