// Saving the screen: file names, the text file, the pictures, never overwriting, failures that leave
// nothing behind.
#include "frontend/print/print.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../png_file.h"
#include "base/cp866.h"
#include "console/graphics_image.h"

namespace kelm {
namespace {

namespace fs = std::filesystem;
using std::chrono::microseconds;

using testing_png::readPngFile;

// Opened as binary and read whole, so the comparisons below are byte for byte. A file that cannot
// be opened gives an empty string, not an exception.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// directory_iterator promises no order, so the names are sorted before they are compared with a
// fixed list.
std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A console with a screen to save, and an empty folder for the files.
struct PrintRig : testing::Test {
    void SetUp() override {
        // The process id and the test's name go into the path, so tests running side by side do
        // not share a folder.
        folder = testing::TempDir() + "kelm_print_" + std::to_string(::getpid()) + "_" +
                 testing::UnitTest::GetInstance()->current_test_info()->name();
        // A run killed before TearDown can leave a folder of this name behind. remove_all does not
        // mind a missing one.
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override {
        // Deleting entries needs write and search rights on the folder itself, so the owner's
        // rights go back on before remove_all.
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(folder);
    }
    // 14:05:09 local time on 23 December 2026.
    static std::chrono::system_clock::time_point moment() {
        // tm counts years from 1900 and months from 0, so 126 and 11 are December 2026. With
        // tm_isdst at -1, mktime works out itself whether summer time applies. The names expected
        // below therefore hold in any time zone, as long as the name is made from local time.
        std::tm t{};
        t.tm_year = 126, t.tm_mon = 11, t.tm_mday = 23, t.tm_hour = 14, t.tm_min = 5, t.tm_sec = 9;
        t.tm_isdst = -1;
        return std::chrono::system_clock::from_time_t(std::mktime(&t));
    }
    // Members are built in the order they are declared. con is given display and keys, so both
    // must stay above it.
    std::string folder;
    NullDisplay display;
    ScriptKeyboard keys;
    Console con{display, keys, microseconds(0)};
};

TEST(PrintName, OnlyTheVariantDigitsPointsBetweenThemAndTheTime) {
    std::tm t{};
    // Every field from month to second has one digit, so the expected 20260102-030405 also checks
    // the padding with zeros.
    t.tm_year = 126, t.tm_mon = 0, t.tm_mday = 2, t.tm_hour = 3, t.tm_min = 4, t.tm_sec = 5;
    struct Case {
        const char* label;
        const char* stem;
    };
    // A point stays only between two digits: "213.1" keeps it, while ".213." and "2..1" lose
    // theirs. "../2/1/3" is left with 213, so no path separator reaches the file name. The digits
    // stop at twelve, and "123456789012.5" does not end in a point after the cut. A label without
    // digits, such as "x y", gives the same stem as an empty one, with no doubled hyphen.
    const Case cases[] = {
        {"849", "kelm-849-20260102-030405"},
        {"", "kelm-20260102-030405"},
        {"../2/1/3", "kelm-213-20260102-030405"},
        {"x y", "kelm-20260102-030405"},
        {"12345678901234", "kelm-123456789012-20260102-030405"},
        {"213.1", "kelm-213.1-20260102-030405"},
        {".213.", "kelm-213-20260102-030405"},
        {"2..1", "kelm-21-20260102-030405"},
        {"1.2.3", "kelm-1.2.3-20260102-030405"},
        {"123456789012.5", "kelm-123456789012-20260102-030405"},
    };
    for (const auto& c : cases) EXPECT_EQ(printStem(c.label, t), c.stem) << c.label;
}

TEST(PrintText, RowsInUtf8WithTrailingBlanksTrimmed) {
    TextGrid g(80);
    g.fill(Cell{' ', Attr::make(1, 3)});
    // In CP866 each character is one byte, so byte i of the name lands in column 2 + i. Column 1
    // stays blank, which gives the leading space expected in the first line.
    const std::string name = cp866("Фамилия И.О.: Иванов ┌─┐");
    for (size_t i = 0; i < name.size(); ++i)
        g.at(1, 2 + static_cast<int>(i)).ch = static_cast<unsigned char>(name[i]);
    // Rows and columns count from 1, so this is the last cell of the screen. Only blanks at the
    // end of a row are trimmed: the 79 before this Z must stay.
    g.at(25, 80).ch = 'Z';
    g.at(3, 1).ch = 7;  // a control byte shows as a blank
    g.at(3, 2).ch = 'x';
    const std::string text = screenText(g);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // An assertion, because the checks below index into lines. Blank rows count too: each of the
    // 25 rows gives a line, even an empty one.
    ASSERT_EQ(lines.size(), 25u);
    EXPECT_EQ(lines[0], " Фамилия И.О.: Иванов ┌─┐");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], " x");
    EXPECT_EQ(lines[24], std::string(79, ' ') + "Z");
    EXPECT_EQ(text.back(), '\n');
}

// What the eye does not see is not kept: a character in its background's colour is a blank, blinking
// or not; one in any other colour stays, blinking too (it shows in one phase of the blink).
TEST(PrintText, CharactersInTheirBackgroundsColourAreBlanks) {
    TextGrid g(80);
    g.fill(Cell{' ', Attr::make(1, 3)});
    // Each case is one cell of row 14. The foreground is compared as it stands, the background
    // modulo 8: 3 on 11 is hidden since 11 % 8 = 3, while 11 on 3 and 8 on 0 are different colours
    // and stay.
    const struct {
        int fg, bg;
        bool blink, kept;
    } cases[] = {
        {3, 3, false, false}, {3, 3, true, false},   {0, 0, false, false}, {7, 7, false, false},
        {11, 3, false, true}, {3, 11, false, false},  // the background is taken modulo 8
        {1, 3, true, true},   {8, 0, false, true},   {15, 7, false, true},
    };
    int col = 1;
    std::string expected;
    for (const auto& c : cases) {
        g.at(14, col) = Cell{'Q', Attr::make(c.fg, c.bg, c.blink)};
        expected += c.kept ? 'Q' : ' ';
        ++col;
    }
    // The expected line is trimmed as screenText trims its rows. The table gives four blanks, Q, a
    // blank and QQQ. Were no case kept, find_last_not_of would return npos, npos + 1 wraps to 0,
    // and the whole string would go.
    expected.erase(expected.find_last_not_of(' ') + 1);
    std::istringstream in(screenText(g));
    std::string line;
    // Each getline replaces the one before, so after fourteen reads line holds row 14.
    for (int r = 1; r <= 14; ++r) std::getline(in, line);
    EXPECT_EQ(line, expected);
}

TEST_F(PrintRig, TextScreenAsTextAndPictureNeverOverwriting) {
    con.setColor(1, 3);
    con.clearScreen();
    con.setColor(15, 4);
    con.locate(5, 10);
    con.printText(cp866("Площадь 424.45"));
    con.setPrintLabel("849");

    const SavedScreen first = saveScreen(con, folder, moment());
    ASSERT_TRUE(first.ok()) << first.error;
    const std::string stem = folder + "/kelm-849-20261223-140509";
    ASSERT_EQ(first.files, (std::vector<std::string>{stem + ".txt", stem + ".png"}));
    EXPECT_EQ(contents(stem + ".txt"), screenText(con.textScreen()));
    // The text was printed from column 10, hence nine blanks before it. The newline right after it
    // shows that the rest of the row was trimmed.
    EXPECT_NE(contents(stem + ".txt").find("         Площадь 424.45\n"), std::string::npos);
    const RgbImage png = readPngFile(stem + ".png");
    ASSERT_EQ(png.width, 640);
    ASSERT_EQ(png.height, 400);
    EXPECT_EQ(png.at(0, 0), textPaletteRgb(3));                   // cyan background
    // A character cell is 8 by 16 pixels, so 80 by 25 cells make 640 by 400. Column 10 starts at x
    // = 72 and row 5 at y = 64. The point (76, 65) is near the top of the first letter's cell,
    // where the background shows.
    EXPECT_EQ(png.at(9 * 8 + 4, 4 * 16 + 1), textPaletteRgb(4));  // red behind the text
    const RgbImage expected = renderTextImage(con.textScreen());
    EXPECT_EQ(png.rgb, expected.rgb);

    // The same second again: both names get the next free suffix, the first files stay as they were.
    const std::string firstText = contents(stem + ".txt");
    // The screen changes before the second save, so writing over the first text file would change
    // its contents and be noticed.
    con.locate(6, 1);
    con.printText("second");
    const SavedScreen second = saveScreen(con, folder, moment());
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.files, (std::vector<std::string>{stem + "-2.txt", stem + "-2.png"}));
    EXPECT_EQ(contents(stem + ".txt"), firstText);

    // Where only the picture's name is taken, the text does not go alone under the free name.
    std::ofstream(stem + "-3.png") << "someone else's";
    const SavedScreen third = saveScreen(con, folder, moment());
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(third.files, (std::vector<std::string>{stem + "-4.txt", stem + "-4.png"}));
    EXPECT_EQ(contents(stem + "-3.png"), "someone else's");
    // In byte order '-' comes before '.', so the names with a suffix sort ahead of the plain ones.
    // There is no -3.txt in the list.
    EXPECT_EQ(filesIn(folder),
              (std::vector<std::string>{"kelm-849-20261223-140509-2.png", "kelm-849-20261223-140509-2.txt",
                                        "kelm-849-20261223-140509-3.png", "kelm-849-20261223-140509-4.png",
                                        "kelm-849-20261223-140509-4.txt", "kelm-849-20261223-140509.png",
                                        "kelm-849-20261223-140509.txt"}));  // no temporary file left
}

TEST_F(PrintRig, ChartAsOnePictureAtTwiceItsSize) {
    con.enterGraphics();
    con.graphicsColors(1, 1);
    con.line(50, 50, 250, 50, 3);
    con.point(100, 120, 1);
    con.printText("t1' = 130");
    const SavedScreen saved = saveScreen(con, folder, moment());
    ASSERT_TRUE(saved.ok());
    // In graphics mode only a picture is saved, with no text file. No label was set, so the stem
    // goes straight to the date.
    ASSERT_EQ(saved.files, (std::vector<std::string>{folder + "/kelm-20261223-140509.png"}));
    const RgbImage png = readPngFile(saved.files[0]);
    ASSERT_EQ(png.width, 640);
    ASSERT_EQ(png.height, 400);
    EXPECT_EQ(png.rgb, renderGraphicsImage(con.graphics(), con.chartText(), 2).rgb);
    // At twice the size, picture pixel (x, y) shows screen point (x / 2, y / 2). So (201, 101) is
    // point (100, 50) on the line, (200, 240) is the point drawn at (100, 120), and (600, 300) is
    // (300, 150), where nothing was drawn.
    EXPECT_EQ(png.at(201, 101), (Rgb{0xAA, 0xAA, 0xAA}));  // the frame's top line, white
    EXPECT_EQ(png.at(200, 240), (Rgb{0x00, 0xAA, 0xAA}));  // the point, cyan
    EXPECT_EQ(png.at(600, 300), (Rgb{0x00, 0x00, 0xAA}));  // the background, blue
}

TEST_F(PrintRig, AFolderThatCannotBeWrittenLeavesNothing) {
    struct Case {
        std::string folder;
        int error;
        const char* line;
    };
    std::ofstream(folder + "/plain-file") << "x";
    std::vector<Case> cases = {
        {folder + "/missing", ENOENT, "Экран не сохранён: нет папки "},
        {folder + "/plain-file", ENOTDIR, "Экран не сохранён: это не папка: "},
    };
    if (::geteuid() != 0) {  // permissions do not hold back root
        fs::create_directories(folder + "/read-only");
        fs::permissions(folder + "/read-only", fs::perms::owner_read | fs::perms::owner_exec);
        cases.push_back({folder + "/read-only", EACCES, "Экран не сохранён: нет прав на запись в папку "});
    }
    if (fs::exists("/proc/self") && fs::is_directory("/proc/self")) {
        // procfs takes no new files and answers ENOENT: the folder is there, and the line says so.
        cases.push_back({"/proc/self", ENOENT, "Экран не сохранён: папка не принимает файлы: /proc/self"});
    }
    // ENOENT stands in the table twice with different wording, for a missing folder and for one
    // that takes no files. The error number alone therefore does not decide the message.
    for (const auto& c : cases) {
        const SavedScreen saved = saveScreen(con, c.folder, moment());
        EXPECT_FALSE(saved.ok()) << c.folder;
        if (c.error != 0) {
            EXPECT_EQ(saved.error, c.error) << c.folder;
        }
        EXPECT_TRUE(saved.files.empty());
        // rfind with position 0 can match only at the start, so this checks that the message
        // begins with the expected words.
        EXPECT_EQ(failureLine(saved).rfind(c.line, 0), 0u) << failureLine(saved);
    }
    EXPECT_EQ(filesIn(folder), (std::vector<std::string>{"plain-file"}));
}

TEST(PrintFailure, TheMessageFitsItsLine) {
    SavedScreen saved;
    saved.error = ENOSPC;
    // This path is 121 characters long, more than the widest line tried below, so it has to be
    // shortened at every width.
    saved.where = "/home/student/" + std::string(100, 'd') + "/Печать";
    for (int width : {80, 40, 10}) {
        const std::string line = failureLine(saved, width);
        size_t chars = 0;
        // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
        // skipped. A Cyrillic letter takes two bytes and the ellipsis three, yet each counts as
        // one.
        for (const char ch : line) chars += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
        // The shortened message fills the line exactly. At width 10 even the opening words "Экран
        // не сохранён", 17 characters, do not fit and are cut.
        EXPECT_EQ(chars, static_cast<size_t>(width)) << line;
    }
    EXPECT_NE(failureLine(saved, 80).find("…"), std::string::npos);
    EXPECT_NE(failureLine(saved, 80).find("/Печать"), std::string::npos);  // the end of the path stays
    saved.where = "/tmp";
    // A message shorter than the line comes back whole, without an ellipsis or padding.
    EXPECT_EQ(failureLine(saved, 80), "Экран не сохранён: нет места в папке /tmp");
}

}  // namespace
}  // namespace kelm
