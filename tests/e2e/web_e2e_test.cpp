// The web page of `kelm serve` in Debian's headless chromium: the roads through the page compared
// with the program's own screen model and pictures, the print download, the beep, the connection's
// end, the "server full" page and a session process that is killed.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../dialog_model.h"
#include "../png_file.h"
#include "base/cp866.h"
#include "console/console.h"
#include "console/graphics_image.h"
#include "dialog/dialog.h"
#include "frontend/print/png.h"
#include "frontend/print/print.h"
#include "solve/answer_key.h"
#include "state/design_state.h"
#include "verify/code_checker.h"
#include "web_session.h"
#include "window_session.h"

namespace kelm {
namespace {

using namespace std::chrono_literals;
using e2e::Browser;
using e2e::WebServer;
namespace fs = std::filesystem;

#define NEED_BROWSER()                                           \
    do {                                                         \
        std::string why;                                         \
        if (!e2e::browserAvailable(&why)) GTEST_SKIP() << why;   \
    } while (0)

using Model = testing_model::DialogModel;

template <class Done>
bool eventually(Done done, std::chrono::milliseconds timeout = 30s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// Waits until the page's canvas shows the model's text screen, every cell at the canvas's scale
// (in either blink phase, the cursor cell with or without its underline), and its copy of the
// screen is the model's.
void expectScreen(Browser& b, const Model& m, const char* what) {
    ASSERT_EQ(m.con.mode(), ScreenMode::Text) << what;
    std::string why;
    RgbImage shot;
    const bool ok = eventually([&] {
        const Browser::Screen s = b.screen();
        if (s.mode != ScreenMode::Text || !(s.text == m.con.textScreen())) {
            why = "the page's copy of the screen differs";
            return false;
        }
        shot = b.shot();
        const int scale = shot.width / 640;
        return scale >= 1 && e2e::showsText(shot, m.con.textScreen(), m.con.cursorRow(), m.con.cursorCol(), scale, 0,
                                            0, &why);
    });
    if (!ok && shot.width > 0) writePngFile(shot, "kelm-web-failed.png");
    EXPECT_TRUE(ok) << what << ": " << why;
}

std::string fileText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void expectNoConsoleErrors(const Browser& b) {
    const auto errors = b.consoleErrors();
    EXPECT_TRUE(errors.empty()) << errors.front();
}

// ---- the two roads ----------------------------------------------------------------------------------

TEST(WebE2E, DemonstrationRoadMatchesTheScreenModelAndTheChartFile) {
    NEED_BROWSER();
    const std::string chartFile = (fs::temp_directory_path() / "kelm-web-chart-849.png").string();
    const std::string cmd = "printf 'QjQ\\n' | KELM_CONFIG=/nonexistent/kelm-config " + std::string(KELM_BINARY) +
                            " solve 849 --chart " + chartFile + " --scale 2 >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const RgbImage chart = testing_png::readPngFile(chartFile);
    fs::remove(chartFile);
    ASSERT_EQ(chart.width, 640);

    WebServer server({"--keys-per-second", "5000"});
    Browser b;
    ASSERT_EQ(b.open(server.url()), 200);
    expectScreen(b, Model({}), "the title screen");
    EXPECT_EQ(b.shot().width, 1280) << "2x in a 1400x900 window";

    const std::vector<std::string> toTable = {"y", "", "", "y", ""};
    b.answers(toTable);
    expectScreen(b, Model(toTable), "the results table of both designs");

    b.answer("y");
    std::string why;
    RgbImage shot;
    EXPECT_TRUE(eventually([&] {
        shot = b.shot();
        return e2e::showsPicture(shot, chart, shot.width / 640, 0, 0, &why);
    })) << "the chart: "
        << why;

    b.answer("");
    std::vector<std::string> toRepeat = toTable;
    toRepeat.insert(toRepeat.end(), {"y", ""});
    expectScreen(b, Model(toRepeat), "the repeat question");
    b.answer("n");
    ASSERT_TRUE(eventually([&] { return b.status().shown; }));
    const Browser::Status st = b.status();
    EXPECT_NE(st.text.find("Работа с программой закончена"), std::string::npos) << st.text;
    EXPECT_TRUE(st.button);
    EXPECT_EQ(b.screen().endStatus, 0);
    EXPECT_TRUE(server.logShows("ended (status 0)")) << server.log();
    expectNoConsoleErrors(b);
}

TEST(WebE2E, StudentRoadWithARussianNameTypedThroughThePage) {
    NEED_BROWSER();
    const std::vector<std::string> keys = testing_model::studentRoad213("Иванов Пётр", "ТМ-21");
    ASSERT_FALSE(keys.empty());

    WebServer server({"--keys-per-second", "5000"});  // the test types faster than anyone
    Browser b;
    ASSERT_EQ(b.open(server.url()), 200);
    expectScreen(b, Model({}), "the title screen");
    b.answers({"n", "", "213"});
    // The name: typed on the keyboard and through an input method's composition.
    b.type("Иванов ");
    b.compose("Пётр");
    b.key("Enter");
    b.answers(std::vector<std::string>(keys.begin() + 4, keys.end()));
    const Model table(keys);
    EXPECT_NE(table.con.textScreen().rowText(1).find(cp866("Фамилия И.О.: Иванов Пётр")), std::string::npos);
    expectScreen(b, table, "the results table of the student's task");
    b.answers({"n", "n"});  // no chart; no repeat
    EXPECT_TRUE(eventually([&] { return b.screen().endStatus == 0; }));
    expectNoConsoleErrors(b);
}

// ---- print, beep ------------------------------------------------------------------------------------

TEST(WebE2E, PrintKeysDownloadTheFilesTheTerminalSaves) {
    NEED_BROWSER();
    const std::string downloads = (fs::temp_directory_path() / ("kelm-web-dl-" + std::to_string(::getpid()))).string();
    fs::remove_all(downloads);
    fs::create_directories(downloads);
    WebServer server;
    Browser b(downloads);
    ASSERT_EQ(b.open(server.url()), 200);
    const Model title({});
    expectScreen(b, title, "the title screen");
    const auto files = [&] {
        std::vector<fs::path> f;
        for (const auto& e : fs::directory_iterator(downloads))
            if (e.path().extension() == ".txt" || e.path().extension() == ".png") f.push_back(e.path());
        std::sort(f.begin(), f.end());
        return f;
    };
    b.key("F12");
    ASSERT_TRUE(eventually([&] { return files().size() == 2; })) << files().size();
    const auto f = files();
    EXPECT_EQ(f[0].stem(), f[1].stem());
    EXPECT_TRUE(f[0].filename().string().starts_with("kelm-2")) << f[0] << ": no variant before a task";
    const fs::path txt = f[0].extension() == ".txt" ? f[0] : f[1];
    const fs::path png = f[0].extension() == ".png" ? f[0] : f[1];
    EXPECT_EQ(fileText(txt), screenText(title.con.textScreen()));
    const RgbImage picture = testing_png::readPngFile(png.string());
    const RgbImage expected = renderTextImage(title.con.textScreen(), true, 1);
    EXPECT_EQ(picture.width, 640);
    EXPECT_EQ(picture.rgb, expected.rgb) << "the same picture as the terminal's print";

    // Ctrl+P: the files come again (the browser asks its user before it saves more than one
    // download of a page, and a headless one does not ask: the page's count tells that they came).
    b.key("p", true);
    EXPECT_TRUE(eventually([&] { return b.screen().prints == 4; })) << b.screen().prints;
    expectScreen(b, title, "the screen goes on untouched");
    fs::remove_all(downloads);
    expectNoConsoleErrors(b);
}

TEST(WebE2E, RefusedCharacterBeepsAQuarterSecondOf800Hz) {
    NEED_BROWSER();
    WebServer server;
    Browser b;
    ASSERT_EQ(b.open(server.url()), 200);
    expectScreen(b, Model({}), "the title screen");
    b.type("€");  // not in code page 866: the entry refuses it with a beep
    ASSERT_TRUE(eventually([&] { return b.screen().beeps >= 1; }));
    const nlohmann::json tones = b.command({{"cmd", "tones"}})["tones"];
    ASSERT_FALSE(tones.empty());
    EXPECT_EQ(tones[0]["type"], "square");
    EXPECT_EQ(tones[0]["frequency"].get<double>(), 800.0);
    EXPECT_NEAR(tones[0]["duration"].get<double>(), 0.25, 1e-9);
    expectScreen(b, Model({}), "nothing was typed");
    expectNoConsoleErrors(b);
}

TEST(WebE2E, KeysBeyondTheRateAreDroppedWithANotice) {
    NEED_BROWSER();
    WebServer server({"--keys-per-second", "5"});
    Browser b;
    ASSERT_EQ(b.open(server.url()), 200);
    expectScreen(b, Model({}), "the title screen");
    b.type(std::string(60, 'y'));
    ASSERT_TRUE(eventually([&] { return b.status().shown; }));
    EXPECT_NE(b.status().text.find("Ввод слишком быстрый"), std::string::npos) << b.status().text;
    EXPECT_FALSE(b.status().button) << "the session goes on";
    const Browser::Screen s = b.screen();
    const std::string row = s.text.rowText(s.cursorRow);
    EXPECT_LT(std::count(row.begin(), row.end(), 'y'), 30) << row;
    EXPECT_TRUE(s.connected);
}

// ---- the connection's end -----------------------------------------------------------------------------

TEST(WebE2E, LostConnectionShowsALineAndAButtonThatStartsAgain) {
    NEED_BROWSER();
    auto server = std::make_unique<WebServer>();
    const int port = server->port();
    Browser b;
    ASSERT_EQ(b.open(server->url()), 200);
    expectScreen(b, Model({}), "the title screen");
    b.answer("y");
    server->stop(SIGKILL);  // the server is gone at once, with no word to the page
    ASSERT_TRUE(eventually([&] { return b.status().shown; }, 90s));
    const Browser::Status st = b.status();
    EXPECT_NE(st.text.find("Связь с сервером потеряна"), std::string::npos) << st.text;
    EXPECT_TRUE(st.button);

    server = std::make_unique<WebServer>(std::vector<std::string>{}, port);
    ASSERT_EQ(server->port(), port);
    b.command({{"cmd", "click"}, {"selector", "#restart"}});
    expectScreen(b, Model({}), "a new session's title screen");
    EXPECT_FALSE(b.status().shown);
    // The page itself logs nothing, whatever the connection did; the browser reports the failed
    // connection of the WebSocket as it closed under it.
    for (const auto& e : b.consoleErrors())
        EXPECT_NE(e.find("WebSocket"), std::string::npos) << e;
}

TEST(WebE2E, SessionWhoseProcessIsKilledIsToldAndOthersGoOn) {
    NEED_BROWSER();
    WebServer server;
    Browser first, second;
    ASSERT_EQ(first.open(server.url()), 200);
    ASSERT_EQ(second.open(server.url()), 200);
    expectScreen(first, Model({}), "the first page");
    expectScreen(second, Model({}), "the second page");
    ASSERT_TRUE(eventually([&] { return server.sessions().size() == 2; })) << server.log();
    const pid_t victim = server.sessions().front();
    ASSERT_EQ(::kill(victim, SIGKILL), 0);
    ASSERT_TRUE(server.logShows("session " + std::to_string(victim) + " ended (signal 9)")) << server.log();
    // One of the two pages was the victim's: it says so; the other goes on.
    Browser* dead = nullptr;
    ASSERT_TRUE(eventually([&] {
        for (Browser* b : {&first, &second})
            if (b->status().shown) dead = b;
        return dead != nullptr;
    }));
    Browser& alive = dead == &first ? second : first;
    EXPECT_NE(dead->status().text.find("Сеанс прервался"), std::string::npos) << dead->status().text;
    EXPECT_TRUE(dead->status().button);
    alive.answer("y");
    expectScreen(alive, Model({"y"}), "the other session goes on");
    expectNoConsoleErrors(alive);
}

TEST(WebE2E, ServerFullPageBeyondTheLastSession) {
    NEED_BROWSER();
    WebServer server({"--max-sessions", "1"});
    Browser first;
    ASSERT_EQ(first.open(server.url()), 200);
    expectScreen(first, Model({}), "the only session");
    Browser second;
    EXPECT_EQ(second.open(server.url()), 503);
    const std::string text = second.command({{"cmd", "html"}})["text"].get<std::string>();
    EXPECT_NE(text.find("Сервер занят"), std::string::npos) << text;
    EXPECT_NE(text.find("server is full"), std::string::npos) << text;
    EXPECT_NE(text.find("сейчас идёт 1 сеанс,"), std::string::npos) << text;
    expectNoConsoleErrors(first);
}

}  // namespace
}  // namespace kelm
