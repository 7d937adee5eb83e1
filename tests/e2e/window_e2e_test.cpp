// The program in its window under Xvfb: both roads from the first question to the end, every cell
// of the title screen and of the results tables against the screen model, the chart pixel for pixel
// against `kelm solve 849 --chart`, the window's whole-factor scaling with black bars, closing it,
// and the beep.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../dialog_model.h"
#include "base/cp866.h"
#include "console/console.h"
#include "console/graphics_image.h"
#include "dialog/dialog.h"
#include "console/png.h"
#include "frontend/print/print.h"
#include "commands/answer_key.h"
#include "state/design_state.h"
#include "verify/code_checker.h"
#include "web_session.h"
#include "window_session.h"

namespace kelm {
namespace {

using namespace std::chrono_literals;
using e2e::WindowSession;

using Model = testing_model::DialogModel;

// Where the screen stands in a window of the given size (whole factor, centred).
struct Placement {
    int scale, x, y;
};
Placement placementIn(int width, int height) {
    const int scale = std::max(1, std::min(width / 640, height / 400));
    return {scale, (width - 640 * scale) / 2, (height - 400 * scale) / 2};
}

// The folder for the screenshots that the README shows (docs/ of the build tree unless
// KELM_SCREENSHOT_DIR names another).
std::string screenshotPath(const std::string& name) {
    const char* dir = std::getenv("KELM_SCREENSHOT_DIR");
    const std::filesystem::path d = dir && *dir ? dir : "docs";
    std::filesystem::create_directories(d);
    return (d / name).string();
}

// Waits until the window shows the text screen, every cell (the cursor where given).
void expectText(WindowSession& w, const TextGrid& text, int cursorRow, int cursorCol, const char* what,
                std::chrono::milliseconds timeout = 30s) {
    std::string why;
    RgbImage shot;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        shot = w.screenshot();
        const Placement p = placementIn(shot.width, shot.height);
        if (e2e::showsText(shot, text, cursorRow, cursorCol, p.scale, p.x, p.y, &why)) return;
        if (std::chrono::steady_clock::now() > end) break;
        std::this_thread::sleep_for(100ms);
    }
    writePngFile(shot, w.dir() + "/../kelm-window-failed.png");
    FAIL() << what << ": " << why << "\n" << w.errors();
}

// Waits until the window shows the model's text screen, every cell.
void expectText(WindowSession& w, const Model& m, const char* what, std::chrono::milliseconds timeout = 30s) {
    ASSERT_EQ(m.con.mode(), ScreenMode::Text) << what;
    expectText(w, m.con.textScreen(), m.con.cursorRow(), m.con.cursorCol(), what, timeout);
}

// Waits until the window shows `picture` with each pixel as factor × factor pixels.
void expectPicture(WindowSession& w, const RgbImage& picture, int factor, const char* what) {
    std::string why;
    RgbImage shot;
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        shot = w.screenshot();
        const Placement p = placementIn(shot.width, shot.height);
        if (e2e::showsPicture(shot, picture, factor, p.x, p.y, &why)) return;
        if (std::chrono::steady_clock::now() > end) break;
        std::this_thread::sleep_for(100ms);
    }
    writePngFile(shot, w.dir() + "/../kelm-window-failed.png");
    FAIL() << what << ": " << why << "\n" << w.errors();
}

using testing_model::typedNumber;

// ---- the demonstration ------------------------------------------------------------------------------

// The demonstration's chart of the answer key, 2 × 2 pixels for each pixel of the 320×200 screen.
RgbImage answerKeyChart() {
    const std::string chartFile =
        std::filesystem::temp_directory_path() / ("kelm-window-chart-849-" + std::to_string(getpid()) + ".png");
    const std::string cmd = "printf 'QjQ\\n' | KELM_CONFIG=/nonexistent/kelm-config " +
                            std::string(KELM_BINARY) + " solve 849 --chart " + chartFile +
                            " --scale 2 >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    RgbImage chart = e2e::readPicture(chartFile);
    std::filesystem::remove(chartFile);
    EXPECT_EQ(chart.width, 640);
    return chart;
}

TEST(WindowE2E, DemonstrationMatchesTheScreenModelAndTheChartFile) {
    const RgbImage chart = answerKeyChart();
    ASSERT_EQ(chart.width, 640);

    WindowSession w;  // plain kelm: standard input is not a terminal, a display is there
    const RgbImage first = w.screenshot();
    EXPECT_EQ(first.width, 1280);  // 2× on a screen that holds it
    EXPECT_EQ(first.height, 800);
    expectText(w, Model({}), "the title screen");
    writePngFile(w.screenshot(), screenshotPath("window-title.png"));

    const std::vector<std::string> toTable = {"y", "", "", "y", ""};
    w.answers(toTable);
    expectText(w, Model(toTable), "the results table of both designs");
    writePngFile(w.screenshot(), screenshotPath("window-results.png"));

    w.answer("y");
    expectPicture(w, chart, w.screenshot().width / 640, "the chart");
    writePngFile(w.screenshot(), screenshotPath("window-chart.png"));

    w.answer("");
    std::vector<std::string> toRepeat = toTable;
    toRepeat.insert(toRepeat.end(), {"y", ""});
    expectText(w, Model(toRepeat), "the repeat question");
    w.answer("n");
    EXPECT_EQ(w.waitForExit(), 0) << w.errors();
}

// A lab machine pointed at its server (KELM_SERVER, as /etc/kelm/server names it): plain `kelm`
// from the desktop shows the server's session in its window, every screen as the program's own.
TEST(WindowE2E, ThinClientShowsTheServersSessionAsTheProgramsOwn) {
    const RgbImage chart = answerKeyChart();
    ASSERT_EQ(chart.width, 640);
    e2e::WebServer server;
    WindowSession w(e2e::WindowOptions().arguments({}).environment({"KELM_SERVER=" + server.url()}));
    expectText(w, Model({}), "the title screen through the server");
    const std::vector<std::string> toTable = {"y", "", "", "y", ""};
    w.answers(toTable);
    expectText(w, Model(toTable), "the results table through the server");
    w.answer("y");
    expectPicture(w, chart, w.screenshot().width / 640, "the chart through the server");
    w.answer("");
    std::vector<std::string> toRepeat = toTable;
    toRepeat.insert(toRepeat.end(), {"y", ""});
    expectText(w, Model(toRepeat), "the repeat question through the server");
    w.answer("n");
    EXPECT_EQ(w.waitForExit(), 0) << w.errors();
}

// `kelm connect --window` to a server that stops mid-road: the window says so on its bottom row and
// closes at the next key, with status 69.
TEST(WindowE2E, ThinClientWindowTellsTheServerGoingAway) {
    auto server = std::make_unique<e2e::WebServer>();
    WindowSession w(e2e::WindowOptions().arguments({"connect", "--window", server->url()}));
    expectText(w, Model({}), "the title screen through the server");
    w.answer("n");
    const Model readiness({"n"});
    expectText(w, readiness, "the readiness question");
    server->stop(SIGTERM);
    TextGrid told = readiness.con.textScreen();
    const std::string line = cp866("Сервер остановлен. Нажмите любую клавишу.");
    for (int col = 1; col <= 80; ++col)
        told.at(25, col) = Cell{col <= int(line.size()) ? static_cast<unsigned char>(line[size_t(col - 1)])
                                                        : static_cast<unsigned char>(' '),
                                Attr::make(14, 4)};
    expectText(w, told, readiness.con.cursorRow(), readiness.con.cursorCol(), "the message of the server's end");
    w.key("space");
    EXPECT_EQ(w.waitForExit(), 69) << w.errors();
    EXPECT_NE(w.errors().find("kelm: the connection to ws://127.0.0.1:"), std::string::npos) << w.errors();
}

// ---- a student's task -------------------------------------------------------------------------------

// From the variant number to the end, the name typed in Russian letters.
TEST(WindowE2E, StudentTaskWithARussianNameToTheEnd) {
    const std::vector<std::string> keys = testing_model::studentRoad213("Иванов Пётр", "ТМ-21");
    ASSERT_FALSE(keys.empty());

    WindowSession w(e2e::WindowOptions().arguments({"--window", "--pause-step-us", "0"}));
    expectText(w, Model({}), "the title screen");
    w.answers(keys);
    const Model table(keys);
    EXPECT_NE(table.con.textScreen().rowText(1).find(cp866("Фамилия И.О.: Иванов Пётр")), std::string::npos);
    expectText(w, table, "the results table of the student's task");
    w.answers({"n", "n"});  // no chart; no repeat
    EXPECT_EQ(w.waitForExit(), 0) << w.errors();
}

// ---- the print keys -------------------------------------------------------------------------------

std::string fileText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Print Screen, Ctrl+P and F12 each save the screen as text and picture, as in the terminal.
TEST(WindowE2E, PrintKeysSaveTheScreen) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kelm-window-print-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const Model title({});
    {
        WindowSession w(e2e::WindowOptions().environment({"KELM_PRINT_DIR=" + dir.string()}));
        expectText(w, title, "the title screen");
        for (const char* key : {"Print", "ctrl+p", "F12"}) w.key(key);
        const auto end = std::chrono::steady_clock::now() + 10s;
        auto count = [&] {
            return std::distance(std::filesystem::directory_iterator(dir),
                                 std::filesystem::directory_iterator{});
        };
        while (count() < 6 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
        expectText(w, title, "the title screen after printing");  // the dialog goes on untouched
    }
    const std::regex name(R"(kelm-[0-9]{8}-[0-9]{6}(-[0-9]+)?\.(txt|png))");
    const RgbImage picture = renderTextImage(title.con.textScreen(), true, 1);
    int texts = 0, pictures = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string file = e.path().filename().string();
        EXPECT_TRUE(std::regex_match(file, name)) << file;
        if (e.path().extension() == ".txt") {
            ++texts;
            EXPECT_EQ(fileText(e.path()), screenText(title.con.textScreen())) << file;
        } else {
            ++pictures;
            const RgbImage saved = e2e::readPicture(e.path().string());
            EXPECT_TRUE(saved.width == picture.width && saved.rgb == picture.rgb) << file;
        }
    }
    EXPECT_EQ(texts, 3);
    EXPECT_EQ(pictures, 3);
    std::filesystem::remove_all(dir);
}

// Ctrl+P at the hidden entry of the instructor code: the saved text has a blank where the code is
// typed, the picture is the screen as the model draws it; the entry goes on with what was typed.
TEST(WindowE2E, PrintAtTheHiddenEntryKeepsNoCode) {
    const SolvedVariant solved = solveVariant(213);
    ASSERT_TRUE(solved.computed);
    // The form with g1 wrong, and with every value right.
    std::vector<std::string> keys = {"n", "", "213", "Ivanov", "T-1"}, right = keys;
    for (const auto& r : referenceRanges(solved.task)) {
        const std::string name = r.name;
        for (auto* k : {&keys, &right}) {
            if (name == "t1In" || name == "t2In") k->push_back("n");  // the end of the block before
            k->push_back(name == "g1" && k == &keys ? "1" : typedNumber(r.reference));
            if (name == "t1Out" || name == "t2Out") k->push_back("1");  // the mean specific heat
        }
    }
    keys.push_back("n");
    right.push_back("n");
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kelm-window-hidden-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    WindowSession w(e2e::WindowOptions().environment({"KELM_PRINT_DIR=" + dir.string()}));
    expectText(w, Model({}), "the title screen");
    w.answers(keys);
    const Model hidden(keys, "Qj");
    ASSERT_NE(hidden.con.textScreen().rowText(10).find(cp866("НЕПРАВИЛЬНО")), std::string::npos);
    w.type("Qj");
    expectText(w, hidden, "the hidden entry");
    w.key("ctrl+p");
    std::filesystem::path text, picture;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while ((text.empty() || picture.empty()) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(50ms);
        for (const auto& e : std::filesystem::directory_iterator(dir))
            (e.path().extension() == ".txt" ? text : picture) = e.path();
    }
    ASSERT_FALSE(text.empty() || picture.empty());
    EXPECT_EQ(text.filename().string().rfind("kelm-213-", 0), 0u) << text;
    const std::string saved = fileText(text);
    EXPECT_EQ(saved.find("Qj"), std::string::npos) << saved;
    std::vector<std::string> rows;
    std::istringstream in(saved);
    for (std::string r; std::getline(in, r);) rows.push_back(r);
    ASSERT_EQ(rows.size(), 25u);
    EXPECT_EQ(rows[13], "");
    EXPECT_EQ(saved, screenText(hidden.con.textScreen()));
    const RgbImage png = e2e::readPicture(picture.string());
    EXPECT_TRUE(png.width == 640 && png.rgb == renderTextImage(hidden.con.textScreen(), true, 1).rgb);
    w.answer("Q");  // QjQ, typed on both sides of the print: the task's input data as for a right form
    expectText(w, Model(right), "the input data after the code");
    std::filesystem::remove_all(dir);
}

// A screen that cannot be saved: a beep and the reason on the bottom row, until the next key.
TEST(WindowE2E, PrintFailureIsToldOnTheBottomRowUntilTheNextKey) {
    const std::string folder = "/nonexistent/kelm-print";
    const Model title({});
    const std::string line = cp866(failureLine(saveScreen(title.con, folder), 80));
    TextGrid grid = title.con.textScreen();
    for (int col = 1; col <= 80; ++col)
        grid.at(25, col) =
            Cell{col <= static_cast<int>(line.size()) ? static_cast<unsigned char>(line[col - 1])
                                                      : static_cast<unsigned char>(' '),
                 Attr::make(14, 4)};
    ASSERT_NE(grid.rowText(25), title.con.textScreen().rowText(25));
    WindowSession w(e2e::WindowOptions().environment({"KELM_PRINT_DIR=" + folder}));
    expectText(w, title, "the title screen");
    w.key("F12");
    expectText(w, grid, title.con.cursorRow(), title.con.cursorCol(), "the failure on the bottom row");
    w.key("Left");  // nothing to take back at the empty entry
    expectText(w, title, "the title screen after the next key");
}

// ---- the window -------------------------------------------------------------------------------------

// A window of another shape: the largest whole factor that fits, centred, black bars around.
TEST(WindowE2E, ResizedWindowKeepsWholeFactorsWithBlackBars) {
    WindowSession w;
    const Model title({});
    expectText(w, title, "the title screen");
    for (const auto& [width, height] :
         std::vector<std::pair<int, int>>{{1500, 900}, {1919, 1000}, {700, 1000}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        w.resize(width, height);
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (w.screenshot().width != width && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(50ms);
        expectText(w, title, "the title screen");
        const RgbImage shot = w.screenshot();
        ASSERT_EQ(shot.width, width);
        const Placement p = placementIn(width, height);
        if (p.x > 0) {
            EXPECT_EQ(shot.at(p.x - 1, height / 2), Rgb{}) << "left bar";
        }
        if (p.y > 0) {
            EXPECT_EQ(shot.at(width / 2, p.y - 1), Rgb{}) << "top bar";
        }
    }
}

// At an entry the cursor blinks as an underline in the cursor's cell; the rest of the screen stays.
TEST(WindowE2E, CursorBlinksAtTheEntry) {
    WindowSession w;
    const Model title({});
    expectText(w, title, "the title screen");
    const int row = title.con.cursorRow(), col = title.con.cursorCol();
    const Rgb fg = textPaletteRgb(Attr::fg(title.con.textScreen().at(row, col).attr));
    const Rgb bg = textPaletteRgb(Attr::bg(title.con.textScreen().at(row, col).attr));
    ASSERT_NE(fg, bg);
    bool on = false, off = false;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!(on && off) && std::chrono::steady_clock::now() < end) {
        const RgbImage shot = w.screenshot();
        const Placement p = placementIn(shot.width, shot.height);
        // The middle of scan line 14 of the cell, at the window's scale.
        const Rgb seen = shot.at(p.x + ((col - 1) * 8 + 4) * p.scale, p.y + ((row - 1) * 16 + 14) * p.scale);
        on = on || seen == fg;
        off = off || seen == bg;
        std::string why;
        ASSERT_TRUE(e2e::showsText(shot, title.con.textScreen(), row, col, p.scale, p.x, p.y, &why)) << why;
    }
    EXPECT_TRUE(on) << "no underline at " << row << "," << col;
    EXPECT_TRUE(off) << "the underline does not blink";
}

// Without a display --window is refused in one line, and plain kelm, its input no terminal, says
// that it needs a terminal.
TEST(WindowE2E, WithoutADisplayNoWindowOpens) {
#ifdef KELM_SANITIZED
    // As for every window process (see WindowSession): the libraries SDL loads for a display keep
    // allocations that the leak check cannot tell from the program's.
    const std::string sdlTried = "ASAN_OPTIONS=detect_leaks=0 ";
#else
    const std::string sdlTried;
#endif
    struct Case {
        std::string env;
        const char* args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"", "--window", 70, "kelm: cannot open a window: no display (DISPLAY or WAYLAND_DISPLAY)\n"},
        {"", "", 1, "kelm: needs a terminal for its standard input and output\n"},
        {sdlTried + "DISPLAY=:9999", "--window", 70, "kelm: cannot open a window on the display :9999 ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env + " " + c.args);
        const std::string err =
            std::filesystem::temp_directory_path() / ("kelm-window-err-" + std::to_string(getpid()));
        // Neither XDG_RUNTIME_DIR, which the Wayland client library asks for, nor a sound card.
        const std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER -u XDG_RUNTIME_DIR " +
                                c.env + " KELM_CONFIG=/nonexistent/kelm-config timeout 20 " +
                                std::string(KELM_BINARY) + " " + c.args + " </dev/null >/dev/null 2>" + err;
        const int st = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), c.status);
        // One line, the program's own: no library speaks before it.
        const std::string text = fileText(err);
        EXPECT_EQ(text.rfind(c.message, 0), 0u) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        std::filesystem::remove(err);
    }
}

// On a screen smaller than 1280×800 the window opens at 1×.
TEST(WindowE2E, SmallScreenOpensTheWindowAtOneToOne) {
    WindowSession w(e2e::WindowOptions().screen(1024, 768));
    const RgbImage shot = w.screenshot();
    EXPECT_EQ(shot.width, 640);
    EXPECT_EQ(shot.height, 400);
    expectText(w, Model({}), "the title screen");
}

// Closing the window, Ctrl+C in it, and signals end the program, also during a long pause.
TEST(WindowE2E, ClosingTheWindowEndsTheProgram) {
    struct Case {
        const char* how;
        int status;
        bool inPause;
    };
    const Case cases[] = {
        {"close", 129, false}, {"close", 129, true},    {"ctrl+c", 130, false},
        {"ctrl+c", 130, true}, {"SIGTERM", 143, false}, {"SIGHUP", 129, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.how) + (c.inPause ? " in a pause" : " at a question"));
        // One value of the animated input-data screen takes 550 × 20 ms = 11 s.
        WindowSession w(e2e::WindowOptions().arguments({"--pause-step-us", "20000"}));
        if (c.inPause) {
            w.answers({"y", ""});
            std::this_thread::sleep_for(300ms);
        }
        const auto start = std::chrono::steady_clock::now();
        if (std::string(c.how) == "close")
            w.closeWindow();
        else if (std::string(c.how) == "ctrl+c")
            w.key("ctrl+c");
        else
            w.signalProgram(std::string(c.how) == "SIGTERM" ? SIGTERM : SIGHUP);
        EXPECT_EQ(w.waitForExit(5s), c.status) << w.errors();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_EQ(w.errors(), "");
    }
}

// Started under nohup, the window stays through a hang-up, and a SIGTERM still ends it.
TEST(WindowE2E, AHangUpIgnoredFromTheStartStaysIgnored) {
    WindowSession w(e2e::WindowOptions().underNohup());
    w.signalProgram(SIGHUP);
    EXPECT_EQ(w.waitForExit(1s), std::nullopt) << w.errors();
    w.signalProgram(SIGTERM);
    EXPECT_EQ(w.waitForExit(5s), 143) << w.errors();
    EXPECT_EQ(w.errors(), "");
}

// The beep: about 800 Hz for about a quarter of a second, queued while the program goes on.
TEST(WindowE2E, BeepIsAQuarterSecondOf800Hz) {
    const std::string wav =
        std::filesystem::temp_directory_path() / ("kelm-window-beep-" + std::to_string(getpid()));
    {
        WindowSession w(
            e2e::WindowOptions().environment({"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + wav}));
        expectText(w, Model({}), "the title screen");
        std::this_thread::sleep_for(600ms);
        w.closeWindow();
        EXPECT_EQ(w.waitForExit(), 129);
    }
    std::ifstream in(wav, std::ios::binary);
    std::vector<std::int16_t> samples;
    for (std::int16_t s; in.read(reinterpret_cast<char*>(&s), sizeof s);) samples.push_back(s);
    std::filesystem::remove(wav);
    // The first tone: from the first sound to the first silence of a millisecond and more.
    const size_t begin = static_cast<size_t>(
        std::find_if(samples.begin(), samples.end(), [](std::int16_t s) { return s != 0; }) -
        samples.begin());
    ASSERT_LT(begin, samples.size()) << "no sound";
    size_t end = begin, crossings = 0;
    for (size_t i = begin, zeros = 0; i < samples.size() && zeros < 44; ++i) {
        zeros = samples[i] == 0 ? zeros + 1 : 0;
        if (samples[i] != 0) end = i + 1;
        if (i > begin && (samples[i] < 0) != (samples[i - 1] < 0) && samples[i] != 0) ++crossings;
    }
    const double seconds = static_cast<double>(end - begin) / 44100.0;
    EXPECT_NEAR(seconds, 0.25, 0.02);
    EXPECT_NEAR(static_cast<double>(crossings) / 2 / seconds, 800, 20);
}

}  // namespace
}  // namespace kelm
