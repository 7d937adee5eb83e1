// The web page of `kelm serve` in Debian's headless chromium: the roads through the page compared
// with the program's own screen model and pictures, the print download, the beep, the connection's
// end, the "server full" page and a session process that is killed; the page in small windows and on
// a phone, for a screen reader, with a paste, Ctrl+C and Ctrl+Break.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "../dialog_model.h"
#include "../png_file.h"
#include "base/cp866.h"
#include "console/console.h"
#include "console/graphics_image.h"
#include "dialog/dialog.h"
#include "console/png.h"
#include "frontend/print/print.h"
#include "commands/answer_key.h"
#include "state/design_state.h"
#include "verify/code_checker.h"
#include "tcp_relay.h"
#include "web_session.h"
#include "window_session.h"

namespace kelm {
namespace {

using namespace std::chrono_literals;
using e2e::Browser;
using e2e::WebServer;
namespace fs = std::filesystem;

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test's body; in
// a helper it would leave the helper and the test would run on. The do-while makes it a single
// statement.
#define NEED_BROWSER()                                           \
    do {                                                         \
        std::string why;                                         \
        if (!e2e::browserAvailable(&why)) GTEST_SKIP() << why;   \
    } while (0)

using Model = testing_model::DialogModel;

// Polls a condition that another process brings about. The condition is tried before the clock is
// read, so it runs at least once, and a slow one, such as taking a screenshot, can stretch the
// wait beyond the timeout.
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
    // An ASSERT in here leaves this helper, not the calling test, which goes on with its next
    // step.
    ASSERT_EQ(m.con.mode(), ScreenMode::Text) << what;
    std::string why;
    RgbImage shot;
    const bool ok = eventually([&] {
        // The page's own copy of the screen is compared first, and the pixels are fetched once it
        // agrees. Both must match in the same round, and why keeps the reason of the latest failed
        // one for the message.
        const Browser::Screen s = b.screen();
        if (s.mode != ScreenMode::Text || !(s.text == m.con.textScreen())) {
            why = "the page's copy of the screen differs";
            return false;
        }
        shot = b.shot();
        // The text screen is 640 pixels wide at scale 1, so a canvas of 1280 gives 2. A canvas
        // narrower than 640 gives 0, which the test below turns away before showsText would use
        // it.
        const int scale = shot.width / 640;
        return scale >= 1 && e2e::showsText(shot, m.con.textScreen(), m.con.cursorRow(), m.con.cursorCol(), scale, 0,
                                            0, &why);
    });
    // Leaves the last picture in the working directory for a look at what differed. There is none
    // to write when the text did not match in any round.
    if (!ok && shot.width > 0) writePngFile(shot, "kelm-web-failed.png");
    EXPECT_TRUE(ok) << what << ": " << why;
}

// Binary mode keeps the bytes as saved for an exact comparison. A missing file reads as an empty
// string.
std::string fileText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Nothing in the browser's console: no error, no warning.
void expectNoConsoleErrors(const Browser& b) {
    const auto errors = b.consoleErrors();
    EXPECT_TRUE(errors.empty()) << errors.front();
    const auto warnings = b.consoleWarnings();
    EXPECT_TRUE(warnings.empty()) << warnings.front();
}

// Waits until the page's copy of the screen is the model's (a picture that is not at a whole
// factor is not compared pixel by pixel).
void expectCopy(Browser& b, const Model& m, const char* what) {
    Browser::Screen s;
    const bool ok = eventually([&] {
        s = b.screen();
        return s.mode == ScreenMode::Text && s.text == m.con.textScreen();
    });
    std::string rows;
    for (int r = 1; r <= 25 && !ok; ++r)
        if (s.text.rowText(r) != m.con.textScreen().rowText(r))
            rows += "\n  row " + std::to_string(r) + " page:  " + utf8FromCp866(s.text.rowText(r)) +
                    "\n         model: " + utf8FromCp866(m.con.textScreen().rowText(r));
    EXPECT_TRUE(ok) << what << rows;
}

// The text typed at the entry so far: the row of the model's entry from its first column, without
// trailing blanks (UTF-8).
std::string entryText(Browser& b, const Model& m) {
    const std::string row = b.screen().text.rowText(m.con.cursorRow());
    std::string typed = row.substr(static_cast<std::size_t>(m.con.cursorCol() - 1));
    typed.erase(typed.find_last_not_of(' ') + 1);
    return utf8FromCp866(typed);
}

struct Box {
    double x = 0, y = 0, width = 0, height = 0;
    bool shown = false;
};
struct Boxes {
    double width = 0, height = 0, scrollWidth = 0, scrollHeight = 0;  // the viewport's, the page's
    std::vector<Box> boxes;
};
Boxes boxesOf(Browser& b, const std::vector<std::string>& selectors) {
    const nlohmann::json a = b.command({{"cmd", "boxes"}, {"selectors", selectors}});
    Boxes r{a.value("width", 0.0), a.value("height", 0.0), a.value("scrollWidth", 0.0), a.value("scrollHeight", 0.0),
            {}};
    if (!a.contains("boxes")) return r;
    for (const auto& j : a["boxes"])
        r.boxes.push_back(j.is_null() ? Box{}
                                      : Box{j["x"].get<double>(), j["y"].get<double>(), j["width"].get<double>(),
                                            j["height"].get<double>(), true});
    return r;
}

// The binary messages the page has sent so far.
std::vector<std::vector<int>> sentMessages(Browser& b) {
    return b.command({{"cmd", "sent"}})["sent"].get<std::vector<std::vector<int>>>();
}
int keyMessages(const std::vector<std::vector<int>>& sent, int key) {
    return static_cast<int>(
        std::count_if(sent.begin(), sent.end(), [&](const auto& m) { return m == std::vector<int>{0x82, key}; }));
}

std::string collapseBlanks(const std::string& s) {
    std::string out;
    for (const char c : s)
        if (c != ' ' || (!out.empty() && out.back() != ' ')) out += c;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The question of the model's entry: its row up to the cursor, after the last gap of three blanks
// (UTF-8).
std::string questionOf(const Model& m) {
    std::string row = m.con.textScreen().rowText(m.con.cursorRow()).substr(0, m.con.cursorCol() - 1);
    row.erase(row.find_last_not_of(' ') + 1);
    const auto gap = row.rfind("   ");
    if (gap != std::string::npos) row.erase(0, gap + 3);
    return collapseBlanks(utf8FromCp866(row.substr(row.find_first_not_of(' '))));
}

// ---- the two roads ----------------------------------------------------------------------------------

TEST(WebE2E, DemonstrationRoadMatchesTheScreenModelAndTheChartFile) {
    NEED_BROWSER();
    // The reference chart comes from the command-line program, so the page is held against a
    // picture made without any browser.
    const std::string chartFile = (fs::temp_directory_path() / "kelm-web-chart-849.png").string();
    const std::string cmd = "printf 'QjQ\\n' | KELM_CONFIG=/nonexistent/kelm-config " + std::string(KELM_BINARY) +
                            " solve 849 --chart " + chartFile + " --scale 2 >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const RgbImage chart = testing_png::readPngFile(chartFile);
    fs::remove(chartFile);
    // The comparison further down takes 640 as the unit of scale, so a chart of another width
    // would make it meaningless.
    ASSERT_EQ(chart.width, 640);

    // The answers go in far faster than a person types; with a low limit the server would drop
    // some, as KeysBeyondTheRateAreDroppedWithANotice shows.
    WebServer server({"--keys-per-second", "5000"});
    Browser b;
    ASSERT_EQ(b.open(server.url()), 200);
    expectScreen(b, Model({}), "the title screen");
    EXPECT_EQ(b.shot().width, 1280) << "2x in a 1400x900 window";

    // The same list feeds the page and the model, so both take the same road and their screens can
    // be compared.
    const std::vector<std::string> toTable = {"y", "", "", "y", ""};
    b.answers(toTable);
    expectScreen(b, Model(toTable), "the results table of both designs");

    b.answer("y");
    std::string why;
    RgbImage shot;
    // The chart is a picture, not a text screen, so expectScreen does not fit. Polling covers the
    // time the page needs to draw it.
    EXPECT_TRUE(eventually([&] {
        shot = b.shot();
        return e2e::showsPicture(shot, chart, shot.width / 640, 0, 0, &why);
    })) << "the chart: "
        << why;

    b.answer("");
    // The model starts from the beginning each time, so it needs the full road: the five answers
    // to the table, the yes to the chart and the empty one that leaves it.
    std::vector<std::string> toRepeat = toTable;
    toRepeat.insert(toRepeat.end(), {"y", ""});
    expectScreen(b, Model(toRepeat), "the repeat question");
    b.answer("n");
    // The end is reported in the page's status line; the checks below would read an empty status
    // if they did not wait for it.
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
    // The iterator arithmetic below starts at the fifth key and needs a filled list.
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
    // The first four entries, "n", the empty answer, "213" and the name, have been entered above,
    // so the list goes on from the fifth.
    b.answers(std::vector<std::string>(keys.begin() + 4, keys.end()));
    const Model table(keys);
    // The model keeps its text in code page 866, so the expected name is converted before the
    // search. This proves the name is in the model's table, and the comparison that follows
    // carries the proof over to the page.
    EXPECT_NE(table.con.textScreen().rowText(1).find(cp866("Фамилия И.О.: Иванов Пётр")), std::string::npos);
    expectScreen(b, table, "the results table of the student's task");
    b.answers({"n", "n"});  // no chart; no repeat
    EXPECT_TRUE(eventually([&] { return b.screen().endStatus == 0; }));
    expectNoConsoleErrors(b);
}

// ---- print, beep ------------------------------------------------------------------------------------

TEST(WebE2E, PrintKeysDownloadTheFilesTheTerminalSaves) {
    NEED_BROWSER();
    // The process id keeps test runs side by side out of each other's folder; a leftover folder
    // with the same name is emptied first.
    const std::string downloads = (fs::temp_directory_path() / ("kelm-web-dl-" + std::to_string(::getpid()))).string();
    fs::remove_all(downloads);
    fs::create_directories(downloads);
    WebServer server;
    Browser b(downloads);
    ASSERT_EQ(b.open(server.url()), 200);
    const Model title({});
    expectScreen(b, title, "the title screen");
    // Counts finished files by their extension, so a download the browser still keeps under a
    // temporary extension is left out.
    const auto files = [&] {
        std::vector<fs::path> f;
        for (const auto& e : fs::directory_iterator(downloads))
            if (e.path().extension() == ".txt" || e.path().extension() == ".png") f.push_back(e.path());
        std::sort(f.begin(), f.end());
        return f;
    };
    b.key("F12");
    // One key press gives a pair, the text and the picture. The wait must hold before f[0] and
    // f[1] are used.
    ASSERT_TRUE(eventually([&] { return files().size() == 2; })) << files().size();
    const auto f = files();
    // Both files of a print share one name and differ in the extension.
    EXPECT_EQ(f[0].stem(), f[1].stem());
    EXPECT_TRUE(f[0].filename().string().starts_with("kelm-2")) << f[0] << ": no variant before a task";
    const fs::path txt = f[0].extension() == ".txt" ? f[0] : f[1];
    const fs::path png = f[0].extension() == ".png" ? f[0] : f[1];
    EXPECT_EQ(fileText(txt), screenText(title.con.textScreen()));
    const RgbImage picture = testing_png::readPngFile(png.string());
    const RgbImage expected = renderTextImage(title.con.textScreen(), true, 1);
    EXPECT_EQ(picture.width, 640);
    // The pixels are compared byte for byte, without any tolerance.
    EXPECT_EQ(picture.rgb, expected.rgb) << "the same picture as the terminal's print";

    // Ctrl+P: the files come again (the browser asks its user before it saves more than one
    // download of a page, and a headless one does not ask: the page's count tells that they came).
    b.key("p", true);
    // The page's count runs over the whole visit: two files from F12 and two from Ctrl+P.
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
    // Asks the page for the tones it has started, since a headless browser gives nothing to listen
    // to.
    const nlohmann::json tones = b.command({{"cmd", "tones"}})["tones"];
    ASSERT_FALSE(tones.empty());
    EXPECT_EQ(tones[0]["type"], "square");
    EXPECT_EQ(tones[0]["frequency"].get<double>(), 800.0);
    // The duration is compared with a tiny tolerance for floating-point arithmetic, the frequency
    // exactly.
    EXPECT_NEAR(tones[0]["duration"].get<double>(), 0.25, 1e-9);
    // The title screen must be unchanged, which shows that the refused character was not entered.
    expectScreen(b, Model({}), "nothing was typed");
    expectNoConsoleErrors(b);
}

TEST(WebE2E, KeysBeyondTheRateAreDroppedWithANotice) {
    NEED_BROWSER();
    WebServer server({"--keys-per-second", "5"});
    Browser b;
    ASSERT_EQ(b.open(server.url()), 200);
    expectScreen(b, Model({}), "the title screen");
    // Sends 60 characters at once against a limit of 5 per second.
    b.type(std::string(60, 'y'));
    ASSERT_TRUE(eventually([&] { return b.status().shown; }));
    EXPECT_NE(b.status().text.find("Ввод слишком быстрый"), std::string::npos) << b.status().text;
    // A status line with a button belongs to a session that has ended; this one is a notice, and
    // the connection stays up.
    EXPECT_FALSE(b.status().button) << "the session goes on";
    const Browser::Screen s = b.screen();
    const std::string row = s.text.rowText(s.cursorRow);
    // How many characters get through depends on how long the typing takes, so the bound is loose:
    // fewer than half of the 60. The entry stands on the cursor's row, and y is one byte in code
    // page 866, so counting bytes counts characters.
    EXPECT_LT(std::count(row.begin(), row.end(), 'y'), 30) << row;
    EXPECT_TRUE(s.connected);
}

// ---- the connection's end -----------------------------------------------------------------------------

// The server killed: the page says at once that it is reconnecting (no button: the session may
// come back); a new server on the port no longer has the session and says so, and only then does
// the page offer a new one.
TEST(WebE2E, LostConnectionReconnectsAndOffersANewSessionOnlyWhenTheOldOneIsGone) {
    NEED_BROWSER();
    auto server = std::make_unique<WebServer>();
    const int port = server->port();
    Browser b;
    ASSERT_EQ(b.open(server->url()), 200);
    expectScreen(b, Model({}), "the title screen");
    b.answer("y");
    server->stop(SIGKILL);  // the server is gone at once, with no word to the page
    ASSERT_TRUE(eventually([&] { return b.status().shown; }, 90s));
    Browser::Status st = b.status();
    EXPECT_NE(st.text.find("Связь прервана, восстанавливаю…"), std::string::npos) << st.text;
    EXPECT_FALSE(st.button) << "no new session while the old one may come back";

    server = std::make_unique<WebServer>(std::vector<std::string>{}, port);
    ASSERT_EQ(server->port(), port);
    ASSERT_TRUE(eventually([&] { return b.status().text.find("уже закончен") != std::string::npos; }, 60s))
        << b.status().text;
    EXPECT_TRUE(b.status().button);
    b.command({{"cmd", "click"}, {"selector", "#restart"}});
    expectScreen(b, Model({}), "a new session's title screen");
    EXPECT_FALSE(b.status().shown);
    // The page itself logs nothing, whatever the connection did; the browser reports the failed
    // connections of the WebSocket as they closed under it.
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
    // Both sessions must be listed before one is picked; front() needs an entry, and the kill
    // should meet a server with two live sessions.
    ASSERT_TRUE(eventually([&] { return server.sessions().size() == 2; })) << server.log();
    const pid_t victim = server.sessions().front();
    ASSERT_EQ(::kill(victim, SIGKILL), 0);
    // The server's log names the process and the signal, so this confirms that the death was
    // noticed and put down to the right session.
    ASSERT_TRUE(server.logShows("session " + std::to_string(victim) + " ended (signal 9)")) << server.log();
    // One of the two pages was the victim's: it says so; the other goes on.
    Browser* dead = nullptr;
    // The process id does not tell which page it serves, so both pages are asked and the one
    // showing a status is taken as the victim's.
    ASSERT_TRUE(eventually([&] {
        for (Browser* b : {&first, &second})
            if (b->status().shown) dead = b;
        return dead != nullptr;
    }));
    Browser& alive = dead == &first ? second : first;
    EXPECT_NE(dead->status().text.find("Сеанс прервался"), std::string::npos) << dead->status().text;
    EXPECT_TRUE(dead->status().button);
    // An answer that reaches the model's next screen proves that the surviving session still takes
    // input, not just that its old picture remains.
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

// ---- the page for every student ------------------------------------------------------------------

TEST(WebE2E, PageLoadsWithoutConsoleWarningsAndTheFirstKeysBeepIsHeard) {
    NEED_BROWSER();
    WebServer server;
    Browser b;
    ASSERT_EQ(b.open(server.url()), 200);
    expectScreen(b, Model({}), "the title screen");
    const nlohmann::json before = b.command({{"cmd", "tones"}});
    EXPECT_TRUE(before["warnings"].empty()) << before["warnings"].dump();
    EXPECT_TRUE(before["tones"].empty()) << "no sound before a key: " << before["tones"].dump();
    // The first key is refused with a beep: the audio starts at that key and plays it at once.
    b.type("€");
    ASSERT_TRUE(eventually([&] { return !b.command({{"cmd", "tones"}})["tones"].empty(); }));
    const nlohmann::json after = b.command({{"cmd", "tones"}});
    const nlohmann::json& first = after["tones"][0];
    EXPECT_EQ(first["state"], "running") << "the audio runs when the first beep comes";
    // (A tone put where the context's clock already was, give or take a few of its 3 ms steps.)
    EXPECT_LT(first["late"].get<double>(), 0.05) << "the first beep starts at once, not in the past: " << first.dump();
    EXPECT_TRUE(after["warnings"].empty()) << after["warnings"].dump();
    expectNoConsoleErrors(b);
}

TEST(WebE2E, SmallWindowsShowTheWholeScreenScaledDown) {
    NEED_BROWSER();
    WebServer server;
    struct Window {
        int width, height;
    };
    for (const Window w : {Window{500, 300}, Window{600, 380}}) {
        SCOPED_TRACE(std::to_string(w.width) + "x" + std::to_string(w.height));
        Browser b;
        ASSERT_EQ(b.command({{"cmd", "open"},
                             {"url", server.url()},
                             {"viewport", {{"width", w.width}, {"height", w.height}}}})
                      .value("status", 0),
                  200);
        expectCopy(b, Model({}), "the title screen");
        const auto check = [&](const char* what) {
            const Boxes v = boxesOf(b, {"#screen", "#bar"});
            ASSERT_EQ(v.boxes.size(), 2u);
            const Box& screen = v.boxes[0];
            const Box& bar = v.boxes[1];
            EXPECT_GE(screen.x, 0) << what;
            EXPECT_GE(screen.y, 0) << what;
            EXPECT_LE(screen.x + screen.width, v.width + 0.5) << what;
            EXPECT_LE(screen.y + screen.height, bar.y + 0.5) << what << ": the buttons below the screen";
            EXPECT_LE(bar.y + bar.height, v.height + 0.5) << what;
            EXPECT_GT(screen.width, 0.9 * std::min<double>(v.width, (v.height - bar.height) * 1.6)) << what;
            EXPECT_NEAR(screen.width / screen.height, 1.6, 0.01) << what;
            EXPECT_LE(v.scrollWidth, v.width) << what << ": nothing to scroll";
            EXPECT_LE(v.scrollHeight, v.height) << what;
        };
        check("at load");
        // Larger, the screen takes whole factors again, every pixel the program's own.
        b.command({{"cmd", "viewport"}, {"width", 1400}, {"height", 900}});
        expectScreen(b, Model({}), "back at 1400x900");
        EXPECT_EQ(b.shot().width, 1280);
        b.command({{"cmd", "viewport"}, {"width", w.width}, {"height", w.height}});
        ASSERT_TRUE(eventually([&] { return boxesOf(b, {"#screen"}).boxes[0].width < w.width + 0.5; }));
        check("resized");
        b.answer("y");
        expectCopy(b, Model({"y"}), "the dialog goes on");
        expectNoConsoleErrors(b);
    }
}

TEST(WebE2E, PhoneHeldUprightFillsTheWidthAndEveryTouchKeyReachesTheDialog) {
    NEED_BROWSER();
    WebServer server;
    const std::string downloads = (fs::temp_directory_path() / ("kelm-web-phone-" + std::to_string(::getpid()))).string();
    fs::create_directories(downloads);
    Browser b(downloads);
    ASSERT_EQ(b.command({{"cmd", "open"},
                         {"url", server.url()},
                         {"viewport", {{"width", 390}, {"height", 844}, {"scale", 3}, {"touch", true}}}})
                  .value("status", 0),
              200);
    const Model title({});
    expectCopy(b, title, "the title screen");
    const Boxes v = boxesOf(b, {"#screen", "#touch-keys"});
    EXPECT_NEAR(v.boxes[0].width, 390, 1) << "the screen as wide as the phone";
    EXPECT_NEAR(v.boxes[0].x, 0, 0.5);
    ASSERT_TRUE(v.boxes[1].shown) << "the touch keys";
    EXPECT_GE(v.boxes[1].y, v.boxes[0].y + v.boxes[0].height - 0.5) << "below the screen";
    EXPECT_GT(b.shot().width, 1100) << "drawn in the phone's device pixels";

    const auto tap = [&](const std::string& key) {
        b.command({{"cmd", "tap"}, {"selector", "#touch-keys button[data-key=" + key + "]"}});
    };
    const auto typed = [&](const std::string& text) {
        EXPECT_TRUE(eventually([&] { return entryText(b, title) == text; }, 10s))
            << "the entry shows \"" << entryText(b, title) << "\", not \"" << text << "\"";
    };
    b.command({{"cmd", "insert"}, {"text", "yn"}});
    typed("yn");
    tap("Backspace");
    typed("y");
    // The input method's Backspace: keydown 229, then its beforeinput; or the deletion itself.
    EXPECT_TRUE(b.command({{"cmd", "imeKey"}, {"inputType", "deleteContentBackward"}}).value("taken", false));
    typed("");
    b.command({{"cmd", "insert"}, {"text", "nn"}});
    typed("nn");
    b.command({{"cmd", "imeDelete"}});
    typed("n");
    tap("Escape");
    typed("");
    b.command({{"cmd", "insert"}, {"text", "ab"}});
    typed("ab");
    tap("ArrowLeft");
    typed("a");
    for (const char* k : {"ArrowUp", "ArrowDown", "ArrowRight"}) tap(k);
    tap("Escape");
    typed("");
    tap("Print");
    EXPECT_TRUE(eventually([&] { return b.screen().prints == 2; })) << b.screen().prints;
    b.command({{"cmd", "insert"}, {"text", "y"}});
    EXPECT_TRUE(b.command({{"cmd", "imeKey"}, {"inputType", "insertLineBreak"}}).value("taken", false));
    expectCopy(b, Model({"y"}), "the input method's newline is Enter");
    tap("Enter");
    expectCopy(b, Model({"y", ""}), "the touch key Enter");
    const auto sent = sentMessages(b);
    for (const int key : {1, 2, 3, 4, 5, 6, 7, 9}) EXPECT_GE(keyMessages(sent, key), 1) << "key " << key;
    EXPECT_EQ(keyMessages(sent, 2), 3) << "three Backspaces: the touch key's and the input method's two";
    EXPECT_EQ(keyMessages(sent, 1), 2) << "two Enters";

    // Held sideways: the keys beside the screen, the whole screen inside the phone's.
    b.command({{"cmd", "viewport"}, {"width", 844}, {"height", 390}, {"scale", 3}, {"touch", true}});
    ASSERT_TRUE(eventually([&] {
        const Boxes s = boxesOf(b, {"#screen", "#touch-keys"});
        return s.boxes[1].shown && s.boxes[1].x >= s.boxes[0].x + s.boxes[0].width - 0.5;
    }));
    const Boxes side = boxesOf(b, {"#screen", "#touch-keys"});
    EXPECT_GE(side.boxes[0].y, 0);
    EXPECT_LE(side.boxes[0].y + side.boxes[0].height, side.height + 0.5);
    EXPECT_LE(side.boxes[1].x + side.boxes[1].width, side.width + 0.5);
    EXPECT_GT(side.boxes[0].height, 0.9 * side.height) << "the screen as tall as the phone allows";

    // Upright, a little taller than wide, with a long notice under the screen: more than the
    // viewport, so the page scrolls, and nothing is cut.
    b.command({{"cmd", "viewport"}, {"width", 390}, {"height", 420}, {"scale", 3}, {"touch", true}});
    b.command({{"cmd", "paste"}, {"text", std::string(300, 'n')}});
    Boxes shortView;
    ASSERT_TRUE(eventually([&] {
        shortView = boxesOf(b, {"#screen", "#bar"});
        return shortView.width == 390 && shortView.height == 420 && shortView.boxes[0].width > 389 && b.status().shown;
    }));
    EXPECT_GE(shortView.boxes[0].x, 0);
    EXPECT_GE(shortView.boxes[0].y, 0);
    EXPECT_GT(shortView.scrollHeight, shortView.height) << "more than the viewport: it scrolls";
    EXPECT_LE(shortView.boxes[1].y + shortView.boxes[1].height, shortView.scrollHeight + 0.5) << "the keys within reach";
    fs::remove_all(downloads);
    expectNoConsoleErrors(b);
}

TEST(WebE2E, ScreenReadersFindTheRowsAndEachNewQuestion) {
    NEED_BROWSER();
    WebServer server;
    Browser b;
    ASSERT_EQ(b.open(server.url()), 200);
    const Model title({});
    expectScreen(b, title, "the title screen");
    const auto tree = [&] { return b.command({{"cmd", "ax"}}); };
    const auto liveShows = [&](const std::string& q) {
        const nlohmann::json t = tree();
        for (const auto& l : t["live"])
            if (collapseBlanks(l.get<std::string>()) == q) return true;
        return false;
    };
    ASSERT_TRUE(eventually([&] { return liveShows(questionOf(title)); }, 10s))
        << questionOf(title) << " in " << tree()["live"].dump();
    std::string texts;
    const nlohmann::json all = tree();
    for (const auto& t : all["texts"]) texts += collapseBlanks(t.get<std::string>()) + "\n";
    for (int r = 1; r <= 25; ++r) {
        const std::string row = collapseBlanks(utf8FromCp866(title.con.textScreen().rowText(r)));
        if (row.find_first_not_of(' ') == std::string::npos) continue;
        EXPECT_NE(texts.find(row.substr(row.find_first_not_of(' '))), std::string::npos) << "row " << r << ": " << row;
    }
    // Each next question: on another row, and the group's beside the name's on the same row.
    std::vector<std::string> answers;
    std::string last = questionOf(title);
    for (const char* a : {"n", "", "213", "Иванов Пётр"}) {
        b.answer(a);
        answers.push_back(a);
        const Model next(answers);
        expectScreen(b, next, a);
        ASSERT_NE(questionOf(next), last) << a;
        last = questionOf(next);
        EXPECT_TRUE(eventually([&] { return liveShows(last); }, 10s)) << last << " in " << tree()["live"].dump();
    }
    EXPECT_EQ(last, "Группа?");
    expectNoConsoleErrors(b);
}

TEST(WebE2E, LongPasteIsTypedUpToTheRateAndTheNoticeSaysWhatWasLeftOut) {
    NEED_BROWSER();
    WebServer server;  // 50 keys a second, in bursts of 100
    Browser b;
    ASSERT_EQ(b.open(server.url()), 200);
    expectScreen(b, Model({}), "the title screen");
    const std::vector<std::string> toName = {"n", "", "213"};
    b.answers(toName);
    expectCopy(b, Model(toName), "the name entry");
    expectScreen(b, Model(toName), "the name entry");
    std::string paste;
    while (paste.size() < 170) paste += "abcdefghij ";
    paste.resize(170);
    b.command({{"cmd", "paste"}, {"text", paste}});
    ASSERT_TRUE(eventually([&] { return b.status().shown; }));
    const std::string notice = b.status().text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(notice, m, std::regex("введено (\\d+) знак\\S* из 170; не введён конец — (\\d+) знак")))
        << notice;
    const int typed = std::stoi(m[1]), left = std::stoi(m[2]);
    EXPECT_EQ(typed + left, 170) << notice;
    EXPECT_GE(typed, 80) << "the start arrives, up to a burst: " << notice;
    EXPECT_NE(notice.find("«" + paste.substr(static_cast<std::size_t>(typed), 24) + "…»"), std::string::npos)
        << "where the part left out begins: " << notice;
    expectScreen(b, Model(toName, paste.substr(0, static_cast<std::size_t>(typed))), "the start of the paste");
    EXPECT_EQ(b.screen().notice, "") << "the server dropped nothing";
    expectNoConsoleErrors(b);
}

TEST(WebE2E, PasteTakesWhatTheServersRateAllowsInOneBurst) {
    NEED_BROWSER();
    struct Case {
        const char* keysPerSecond;
        std::size_t length, typed;  // the paste's characters, those typed
    };
    // The page keeps 2 keys of the burst (twice the rate) in reserve.
    for (const Case c : {Case{"5", 30, 8}, Case{"5000", 170, 170}}) {
        SCOPED_TRACE(std::string("--keys-per-second ") + c.keysPerSecond);
        WebServer server({"--keys-per-second", c.keysPerSecond});
        Browser b;
        ASSERT_EQ(b.open(server.url()), 200);
        expectScreen(b, Model({}), "the title screen");
        std::string paste;
        while (paste.size() < c.length) paste += "abc ";
        paste.resize(c.length);
        b.command({{"cmd", "paste"}, {"text", paste}});
        expectScreen(b, Model({}, paste.substr(0, c.typed)), "what the rate allows");
        if (c.typed < c.length) {
            ASSERT_TRUE(eventually([&] { return b.status().shown; }));
            EXPECT_NE(b.status().text.find("введено " + std::to_string(c.typed) + " знаков из " + std::to_string(c.length)),
                      std::string::npos)
                << b.status().text;
        } else {
            EXPECT_FALSE(b.status().shown) << b.status().text;
        }
        EXPECT_EQ(b.screen().notice, "") << "the server dropped nothing";
        expectNoConsoleErrors(b);
    }
}

TEST(WebE2E, PastedColumnFillsTheNextEntriesUpToItsBound) {
    NEED_BROWSER();
    WebServer server;
    Browser b;
    ASSERT_EQ(b.open(server.url()), 200);
    expectScreen(b, Model({}), "the title screen");
    const std::vector<std::string> keys = testing_model::studentRoad213("Иванов Пётр", "ТМ-21");
    ASSERT_GT(keys.size(), 6u);
    std::vector<std::string> lines(keys.begin(), keys.begin() + 3);
    b.answers(lines);
    expectScreen(b, Model(lines), "the name entry");
    // A column of three values, as a spreadsheet copies it (CR LF, a last newline).
    b.command({{"cmd", "paste"}, {"text", keys[3] + "\r\n" + keys[4] + "\r\n" + keys[5] + "\r\n"}});
    lines.insert(lines.end(), keys.begin() + 3, keys.begin() + 6);
    expectScreen(b, Model(lines), "three entries filled");
    EXPECT_FALSE(b.status().shown) << b.status().text;

    // A longer column stops after 24 lines and says what it left out.
    std::string column;
    for (int i = 0; i < 27; ++i) column += std::string(1, static_cast<char>('1' + i % 9)) + "\n";
    b.command({{"cmd", "paste"}, {"text", column}});
    for (int i = 0; i < 24; ++i) lines.push_back(std::string(1, static_cast<char>('1' + i % 9)));
    expectScreen(b, Model(lines), "24 more entries");
    ASSERT_TRUE(b.status().shown);
    EXPECT_NE(b.status().text.find("в ней больше 24 строк"), std::string::npos) << b.status().text;
    EXPECT_NE(b.status().text.find("введено 48 знаков из 54; не введён конец — 6 знаков, начиная с «7↵8↵9↵»"),
              std::string::npos)
        << b.status().text;
    expectNoConsoleErrors(b);
}

TEST(WebE2E, CtrlCCopiesTheScreenAndTheSessionEndsOnlyWhenAsked) {
    NEED_BROWSER();
    WebServer server;
    Browser b;
    ASSERT_EQ(b.open(server.url()), 200);
    const Model title({});
    expectScreen(b, title, "the title screen");
    const auto copied = [&] { return b.command({{"cmd", "copied"}})["copied"].get<std::vector<std::string>>(); };

    // Nothing selected: the screen's text, as the print's .txt has it.
    b.key("c", true);
    ASSERT_TRUE(eventually([&] { return copied().size() == 1; })) << copied().size();
    EXPECT_EQ(copied()[0], screenText(title.con.textScreen()));
    // A selection of the screen's text: the browser's own copy of it.
    const std::string row = b.command({{"cmd", "select"}, {"selector", "#screen-text div:nth-child(3)"}})["selection"];
    EXPECT_EQ(collapseBlanks(row), collapseBlanks(utf8FromCp866(title.con.textScreen().rowText(3))));
    b.key("c", true);
    ASSERT_TRUE(eventually([&] { return copied().size() == 2; })) << copied().size();
    EXPECT_EQ(copied()[1], "") << "the page left the selection to the browser";
    EXPECT_TRUE(b.screen().connected);
    EXPECT_FALSE(b.screen().endStatus);

    // F1-F11 are the browser's: the page sends nothing for them.
    const std::size_t before = sentMessages(b).size();
    b.key("F1");
    b.key("F11");
    b.answer("y");
    expectScreen(b, Model({"y"}), "the session goes on");
    EXPECT_EQ(sentMessages(b).size(), before + 2) << "only y and Enter";

    // Ctrl+Break asks; "Продолжить" goes on.
    b.key("Pause", true);
    ASSERT_TRUE(eventually([&] { return boxesOf(b, {"#end-dialog"}).boxes[0].shown; }, 5s))
        << b.status().text << " " << b.screen().connected << " " << b.command({{"cmd", "sent"}}).dump();
    b.command({{"cmd", "click"}, {"selector", "#end-no"}});
    ASSERT_TRUE(eventually([&] { return !boxesOf(b, {"#end-dialog"}).boxes[0].shown; }));
    b.answer("");
    expectScreen(b, Model({"y", ""}), "the session goes on after the question");
    // The button asks too; "Закончить" ends the session.
    b.command({{"cmd", "click"}, {"selector", "#end"}});
    ASSERT_TRUE(eventually([&] { return boxesOf(b, {"#end-dialog"}).boxes[0].shown; }));
    b.command({{"cmd", "click"}, {"selector", "#end-yes"}});
    ASSERT_TRUE(eventually([&] { return b.status().shown && b.status().button; }));
    EXPECT_EQ(b.screen().endStatus, 130);
    EXPECT_NE(b.status().text.find("Сеанс закончен по вашей просьбе"), std::string::npos) << b.status().text;
    expectNoConsoleErrors(b);
}

TEST(WebE2E, FullScreenButtonTakesTheWholeScreenAndGivesItBack) {
    NEED_BROWSER();
    WebServer server;
    Browser b;
    ASSERT_EQ(b.open(server.url()), 200);
    expectScreen(b, Model({}), "the title screen");
    b.command({{"cmd", "click"}, {"selector", "#fullscreen"}});
    ASSERT_TRUE(eventually([&] { return b.command({{"cmd", "fullscreen"}}).value("fullscreen", false); }, 10s));
    b.answer("y");
    expectScreen(b, Model({"y"}), "the keys still reach the dialog");
    b.command({{"cmd", "click"}, {"selector", "#fullscreen"}});
    ASSERT_TRUE(eventually([&] { return !b.command({{"cmd", "fullscreen"}}).value("fullscreen", true); }, 10s));
    expectNoConsoleErrors(b);
}

// A drop of 4 s on the way (a relay the test cuts): the page says it is reconnecting, comes back to
// the same screen by itself and the road goes on; a reload of the tab comes back to it too (asking
// first, while a road is under way); a second tab, without the token, gets a session of its own.
TEST(WebE2E, ADropAndAReloadComeBackToTheSameSessionAndAnotherTabGetsItsOwn) {
    NEED_BROWSER();
    WebServer server;
    e2e::TcpRelay relay(server.port());
    Browser b;
    ASSERT_EQ(b.open(relay.url()), 200);
    expectScreen(b, Model({}), "the title screen");
    std::vector<std::string> road = {"n", "", "213"};
    b.answers(road);
    expectScreen(b, Model(road), "the form");
    relay.cut(4s);
    ASSERT_TRUE(eventually([&] { return b.status().text.find("Связь прервана, восстанавливаю…") != std::string::npos; }, 20s))
        << b.status().text;
    EXPECT_FALSE(b.status().button);
    ASSERT_TRUE(eventually([&] { return !b.status().shown; }, 30s)) << b.status().text;
    expectScreen(b, Model(road), "the same form after the drop");
    b.answer("Иванов");
    road.push_back("Иванов");
    expectScreen(b, Model(road), "the road goes on");
    EXPECT_EQ(b.command({{"cmd", "session"}}).value("reconnections", 0), 1);
    EXPECT_EQ(server.sessions().size(), 1u);

    // The page asks before it is left during a road; the reload comes back to the same session.
    EXPECT_TRUE(b.command({{"cmd", "session"}}).value("roadUnderWay", false));
    EXPECT_TRUE(b.command({{"cmd", "session"}}).value("token", false));
    const auto reloaded = b.command({{"cmd", "reload"}});
    EXPECT_EQ(reloaded.value("dialogs", nlohmann::json::array()).size(), 1u) << reloaded.dump();
    expectScreen(b, Model(road), "the same form after the reload");
    b.answer("ТМ-21");
    road.push_back("ТМ-21");
    expectScreen(b, Model(road), "the road goes on after the reload");
    EXPECT_EQ(server.sessions().size(), 1u);

    // Another tab has no token: its own session, from the title screen.
    EXPECT_EQ(b.command({{"cmd", "newTab"}, {"url", relay.url()}}).value("status", 0), 200);
    expectScreen(b, Model({}), "a new session in the other tab");
    EXPECT_EQ(server.sessions().size(), 2u);
}

// A server that answers nothing any more (stopped, SIGSTOP) is shown within seconds; one minute
// before the idle limit (half of it, for a short one) the page says so until a key.
TEST(WebE2E, AStoppedServerIsShownAndTheIdleLimitIsToldBefore) {
    NEED_BROWSER();
    {
        WebServer server;
        Browser b;
        ASSERT_EQ(b.open(server.url()), 200);
        expectScreen(b, Model({}), "the title screen");
        ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
        const bool shown = eventually(
            [&] { return b.status().text.find("Связь прервана, восстанавливаю…") != std::string::npos; }, 20s);
        ::kill(server.pid(), SIGCONT);
        EXPECT_TRUE(shown) << b.status().text;
    }
    WebServer server({"--idle-seconds-for-tests", "6"});
    Browser b;
    ASSERT_EQ(b.open(server.url()), 200);
    expectScreen(b, Model({}), "the title screen");
    ASSERT_TRUE(eventually([&] { return b.status().text.find("Сеанс закроется через минуту") != std::string::npos; }, 20s))
        << b.status().text;
    b.type("y");
    EXPECT_TRUE(eventually([&] { return !b.status().shown; }, 5s)) << "a key takes the notice away";
}

}  // namespace
}  // namespace kelm
