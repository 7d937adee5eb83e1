// The instructor's room of `kelm serve` as an instructor meets it, over plain HTTP and in headless
// chromium: closed without a login, a wrong password delayed and refused, accounts of `kelm
// instructor add` and of `htpasswd -B`, a student's road seen live and watched, the let-through at
// the hidden entry and the journal that says who, a forged POST, a student named with markup, and
// the workbook read back by openpyxl.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../dialog_model.h"
#include "base/cp866.h"
#include "web_session.h"
#include "ws_client.h"

namespace kelm {
namespace {

using namespace std::chrono_literals;
using e2e::Browser;
using e2e::WebServer;
using e2e::WsClient;

OverrideCode defaultCode() {
    setenv("KELM_CONFIG", "/nonexistent/kelm-config", 1);
    OverrideCode c = OverrideCode::load();
    unsetenv("KELM_CONFIG");
    return c;
}

// The dialog on the screen model with the same answers and the server's instructor code (the default).
struct Model : testing_model::DialogModel {
    explicit Model(const std::vector<std::string>& answers) : DialogModel(answers, "", defaultCode()) {}
};
namespace fs = std::filesystem;
namespace http = boost::beast::http;

template <class Done>
bool eventually(Done done, std::chrono::milliseconds timeout = 30s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("popen");
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

struct Reply {
    int status = 0;
    std::string body, cookie;
    http::response<http::string_body> raw;
};

// One request over plain HTTP.
Reply request(int port, http::verb method, const std::string& target, const std::map<std::string, std::string>& headers = {},
              const std::string& body = {}) {
    namespace net = boost::asio;
    net::io_context ioc;
    net::ip::tcp::socket socket(ioc);
    socket.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [k, v] : headers) req.set(k, v);
    if (!body.empty()) {
        req.set(http::field::content_type, "application/x-www-form-urlencoded");
        req.body() = body;
    }
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    Reply r;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    http::read(socket, buffer, parser);
    r.raw = parser.release();
    r.status = r.raw.result_int();
    r.body = r.raw.body();
    r.cookie = std::string(r.raw[http::field::set_cookie]);
    return r;
}

// The accounts file: ivanova by `kelm instructor add`, petrov by `htpasswd -B`, in a folder the
// server's user may read.
struct Room {
    Room() {
        char t[] = "/tmp/kelm-room-XXXXXX";
        dir = ::mkdtemp(t);
        ::chmod(dir.c_str(), 0777);
        accounts = dir + "/instructors";
        journal = dir + "/journal.sqlite";
        std::ofstream(dir + "/pw") << "пароль Ивановой\nпароль Ивановой\n";
        int status = -1;
        run(std::string(KELM_BINARY) + " instructor add ivanova --file " + accounts + " <" + dir + "/pw 2>&1", &status);
        EXPECT_EQ(status, 0);
        run("htpasswd -B -b -C 5 " + accounts + " petrov 'pw of petrov' 2>&1", &status);
        EXPECT_EQ(status, 0) << "htpasswd (apache2-utils) is among the dependencies";
        ::chmod(accounts.c_str(), 0644);
    }
    ~Room() { fs::remove_all(dir); }
    // The tests type faster than anyone: no key is dropped.
    std::vector<std::string> args() const {
        return {"--instructors", accounts, "--journal", journal, "--keys-per-second", "5000"};
    }
    std::string dir, accounts, journal;
};

std::string origin(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// Logs in; the cookie ("kelm_instructor=…") and the CSRF token.
std::pair<std::string, std::string> login(int port, const std::string& name, const std::string& password) {
    const Reply r = request(port, http::verb::post, "/instructor/login", {{"Origin", origin(port)}},
                            "name=" + name + "&password=" + password);
    EXPECT_EQ(r.status, 303) << name << ": " << r.body;
    const std::string cookie = r.cookie.substr(0, r.cookie.find(';'));
    const Reply c = request(port, http::verb::get, "/instructor/api/csrf", {{"Cookie", cookie}});
    const auto j = nlohmann::json::parse(c.body, nullptr, false);
    return {cookie, j.is_object() ? j.value("token", "") : ""};
}

std::string urlEncoded(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            char b[4];
            std::snprintf(b, sizeof b, "%%%02X", c);
            out += b;
        }
    }
    return out;
}

TEST(InstructorRoomE2E, ClosedWithoutALoginAndOffWithoutAccounts) {
    {
        WebServer plain;
        EXPECT_EQ(request(plain.port(), http::verb::get, "/instructor/").status, 404);
        EXPECT_EQ(request(plain.port(), http::verb::get, "/instructor/api/sessions").status, 404);
    }
    Room room;
    WebServer server(room.args());
    const int port = server.port();
    for (const char* api : {"sessions", "journal", "summary", "journal.csv", "journal.xlsx", "csrf"})
        EXPECT_EQ(request(port, http::verb::get, std::string("/instructor/api/") + api).status, 401) << api;
    // A student's WebSocket cookie-less, and a made-up cookie, reach nothing of the room.
    EXPECT_EQ(request(port, http::verb::get, "/instructor/api/sessions", {{"Cookie", "kelm_instructor=00ff"}}).status, 401);
    const Reply page = request(port, http::verb::get, "/instructor/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<form id=\"login\" method=\"post\" action=\"/instructor/login\">"), std::string::npos);
    EXPECT_NE(page.body.find("Пароль"), std::string::npos);
    EXPECT_NE(std::string(page.raw["Content-Security-Policy"]).find("default-src 'none'"), std::string::npos);
    const Reply english = request(port, http::verb::get, "/instructor/", {{"Accept-Language", "en-GB,en;q=0.9,ru;q=0.5"}});
    EXPECT_NE(english.body.find("Password"), std::string::npos);

    // A wrong password, and an unknown name: both refused the same way, no sooner than 2 s later.
    for (const char* who : {"name=ivanova&password=wrong", "name=nobody&password=wrong"}) {
        const auto began = std::chrono::steady_clock::now();
        const Reply r = request(port, http::verb::post, "/instructor/login", {}, who);
        EXPECT_GE(std::chrono::steady_clock::now() - began, 2s) << who;
        EXPECT_EQ(r.status, 401) << who;
        EXPECT_TRUE(r.cookie.empty());
        EXPECT_NE(r.body.find("Неверное имя или пароль."), std::string::npos);
    }
    EXPECT_TRUE(server.logShows("instructor login refused for ivanova from 127.0.0.1")) << server.log();
    EXPECT_EQ(server.log().find("wrong"), std::string::npos) << "no password in the log";
    // Another site's form may not log anyone in.
    EXPECT_EQ(request(port, http::verb::post, "/instructor/login", {{"Origin", "http://evil.example"}},
                      "name=ivanova&password=" + urlEncoded("пароль Ивановой"))
                  .status,
              403);

    // Both accounts log in: the cookie's attributes, a random token each time.
    const Reply a = request(port, http::verb::post, "/instructor/login", {},
                            "name=ivanova&password=" + urlEncoded("пароль Ивановой"));
    ASSERT_EQ(a.status, 303);
    EXPECT_EQ(std::string(a.raw[http::field::location]), "/instructor/");
    for (const char* attr : {"; Path=/instructor", "; HttpOnly", "; SameSite=Strict", "; Max-Age="})
        EXPECT_NE(a.cookie.find(attr), std::string::npos) << attr << " in " << a.cookie;
    EXPECT_EQ(a.cookie.find("Secure"), std::string::npos) << "plain HTTP, no proxy";
    const auto [cookie, csrf] = login(port, "petrov", urlEncoded("pw of petrov"));
    EXPECT_NE(cookie, a.cookie.substr(0, a.cookie.find(';')));
    EXPECT_EQ(csrf.size(), 64u);
    EXPECT_EQ(request(port, http::verb::get, "/instructor/api/sessions", {{"Cookie", cookie}}).status, 200);

    // A forged POST: without the token, with a wrong one, from another origin: 403, nothing done.
    const std::string target = "/instructor/api/sessions/x/let-through";
    EXPECT_EQ(request(port, http::verb::post, target, {{"Cookie", cookie}, {"Origin", origin(port)}}).status, 403);
    EXPECT_EQ(request(port, http::verb::post, target, {{"Cookie", cookie}, {"Origin", origin(port)}, {"X-Kelm-CSRF", std::string(64, 'a')}}).status, 403);
    EXPECT_EQ(request(port, http::verb::post, target, {{"Cookie", cookie}, {"Origin", "http://evil.example"}, {"X-Kelm-CSRF", csrf}}).status, 403);
    EXPECT_EQ(request(port, http::verb::post, target, {{"Cookie", cookie}, {"X-Kelm-CSRF", csrf}}).status, 403);
    EXPECT_EQ(request(port, http::verb::post, target, {{"Cookie", cookie}, {"Origin", origin(port)}, {"X-Kelm-CSRF", csrf}}).status, 404);
    // Logged out, the cookie opens nothing.
    EXPECT_EQ(request(port, http::verb::post, "/instructor/logout", {{"Cookie", cookie}, {"Origin", origin(port)}, {"X-Kelm-CSRF", csrf}}).status, 303);
    EXPECT_EQ(request(port, http::verb::get, "/instructor/api/sessions", {{"Cookie", cookie}}).status, 401);
}

TEST(InstructorRoomE2E, BehindATrustedTlsProxyTheCookieIsSecure) {
    Room room;
    std::vector<std::string> args = room.args();
    args.insert(args.end(), {"--trusted-proxy", "127.0.0.1"});
    WebServer server(args);
    const std::string body = "name=ivanova&password=" + urlEncoded("пароль Ивановой");
    const Reply tls = request(server.port(), http::verb::post, "/instructor/login", {{"X-Forwarded-Proto", "https"}}, body);
    ASSERT_EQ(tls.status, 303);
    EXPECT_NE(tls.cookie.find("; Secure"), std::string::npos) << tls.cookie;
    const Reply plain = request(server.port(), http::verb::post, "/instructor/login", {}, body);
    ASSERT_EQ(plain.status, 303);
    EXPECT_EQ(plain.cookie.find("Secure"), std::string::npos) << plain.cookie;
}

// A student's values all wrong, to the hidden entry of the instructor code.
std::vector<std::string> toTheHiddenEntry(const std::string& name, const std::string& group) {
    std::vector<std::string> keys = {"n", "", "213", name, group};
    for (int block = 0; block < 3; ++block) {
        if (block > 0) keys.insert(keys.end(), {"1", "1", "1"});
        for (int i = 0; i < 6; ++i) keys.push_back("1");
        keys.push_back("n");
    }
    return keys;
}

// Reads the session's messages until its screen is the model's, at most 30 s (the connection is
// cut then: the server's pings would keep a read waiting); the screen it shows then is told when
// it is not.
bool shows(WsClient& c, const Model& m) {
    const auto same = [&] { return c.replica.mode() == ScreenMode::Text && c.replica.text() == m.con.textScreen(); };
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    const int fd = c.fd();
    std::thread guard([&] {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, 30s, [&] { return done; })) ::shutdown(fd, SHUT_RDWR);
    });
    const bool ok = c.until(same);
    {
        std::lock_guard lock(mu);
        done = true;
    }
    cv.notify_one();
    guard.join();
    if (ok) return true;
    for (int r = 1; r <= 25; ++r)
        ADD_FAILURE() << "row " << r << ": [" << utf8FromCp866(c.replica.text().rowText(r)) << "] expected ["
                      << utf8FromCp866(m.con.textScreen().rowText(r)) << "]";
    return false;
}

TEST(InstructorRoomE2E, LiveSessionsWatchAndLetThroughOverPlainHttp) {
    Room room;
    WebServer server(room.args());
    const int port = server.port();
    const auto [cookie, csrf] = login(port, "ivanova", urlEncoded("пароль Ивановой"));
    const std::string name = "<img src=x onerror=alert(1)>";
    const std::vector<std::string> keys = toTheHiddenEntry(name, "ТМ-21");
    WsClient student(port);
    ASSERT_TRUE(student.open()) << student.error();
    const auto sessions = [&] {
        const auto j = nlohmann::json::parse(request(port, http::verb::get, "/instructor/api/sessions", {{"Cookie", cookie}}).body,
                                             nullptr, false);
        return j.is_object() ? j["sessions"] : nlohmann::json::array();
    };
    ASSERT_TRUE(eventually([&] { return sessions().size() == 1; }));
    const std::string id = sessions()[0]["id"];
    const std::string letThrough = "/instructor/api/sessions/" + id + "/let-through";
    const std::map<std::string, std::string> post = {{"Cookie", cookie}, {"Origin", origin(port)}, {"X-Kelm-CSRF", csrf}};
    // Not at the hidden entry yet: 409.
    EXPECT_EQ(request(port, http::verb::post, letThrough, post).status, 409);
    for (std::size_t i = 0; i + 1 < 6; ++i) student.answer(keys[i]);
    ASSERT_TRUE(eventually([&] { return sessions()[0]["step"] == "form"; })) << sessions().dump();
    for (std::size_t i = 5; i < keys.size(); ++i) student.answer(keys[i]);
    ASSERT_TRUE(shows(student, Model(keys)));
    ASSERT_TRUE(eventually([&] { return sessions()[0]["atHiddenEntry"] == true; })) << sessions().dump();
    const auto s = sessions()[0];
    EXPECT_EQ(s["student"], name);
    EXPECT_EQ(s["group"], "ТМ-21");
    EXPECT_EQ(s["variant"], 213);
    EXPECT_EQ(s["step"], "hiddenEntry");
    EXPECT_EQ(s["client"], "127.0.0.1");
    EXPECT_FALSE(s["outside"].empty());
    EXPECT_FALSE(s["since"].get<std::string>().empty());

    // Watching: the whole screen first, the student's own; a watcher's keys are refused.
    WsClient watcher(port, origin(port), {}, std::nullopt, {{"Cookie", cookie}}, "/instructor/watch/" + id);
    ASSERT_TRUE(watcher.open()) << watcher.error();
    EXPECT_TRUE(shows(watcher, Model(keys)));
    watcher.send(protocol::TypedText{"QjQ"});
    watcher.send(protocol::KeyMsg{protocol::KeyCode::Enter});
    WsClient stranger(port, origin(port), {}, std::nullopt, {}, "/instructor/watch/" + id);
    EXPECT_FALSE(stranger.open()) << "no watch without a login";

    // Let through: the session goes on as if the right code had been typed; twice is 409.
    EXPECT_EQ(request(port, http::verb::post, letThrough, post).status, 200);
    std::vector<std::string> typed = keys;
    typed.push_back("QjQ");
    const Model passed(typed);
    EXPECT_TRUE(shows(student, passed)) << "the student goes on";

    EXPECT_TRUE(shows(watcher, passed)) << "the watcher sees it too";
    EXPECT_EQ(request(port, http::verb::post, letThrough, post).status, 409);
    EXPECT_TRUE(server.logShows("instructor ivanova from 127.0.0.1 let session")) << server.log();
    // The journal's override says who.
    ASSERT_TRUE(eventually([&] {
        const auto j = nlohmann::json::parse(request(port, http::verb::get, "/instructor/api/journal", {{"Cookie", cookie}}).body,
                                             nullptr, false);
        return j.is_object() && !j["roads"].empty() && j["roads"][0]["letThroughBy"] == "ivanova";
    }));
    student.close();
}

TEST(InstructorRoomE2E, TheRoomInChromiumAndTheWorkbookReadBackByOpenpyxl) {
    std::string why;
    if (!e2e::browserAvailable(&why)) GTEST_SKIP() << why;
    Room room;
    WebServer server(room.args());
    const int port = server.port();
    const std::string base = origin(port);
    const std::string name = "<img src=x onerror=document.title='owned'>";
    const std::vector<std::string> keys = toTheHiddenEntry(name, "ТМ-21");

    Browser student;
    ASSERT_EQ(student.open(base + "/"), 200);
    Browser teacher;
    ASSERT_EQ(teacher.open(base + "/instructor/"), 200);
    // Headless chromium asks for English.
    EXPECT_NE(teacher.command({{"cmd", "html"}})["text"].get<std::string>().find("The instructor's room"), std::string::npos);
    // A wrong password: the form again, with the refusal.
    teacher.command({{"cmd", "fill"}, {"selector", "input[name=name]"}, {"text", "ivanova"}});
    teacher.command({{"cmd", "fill"}, {"selector", "input[name=password]"}, {"text", "not it"}});
    EXPECT_EQ(teacher.command({{"cmd", "submit"}, {"selector", "button[type=submit]"}})["status"], 401);
    EXPECT_NE(teacher.command({{"cmd", "html"}})["text"].get<std::string>().find("Wrong name or password."), std::string::npos);
    teacher.command({{"cmd", "fill"}, {"selector", "input[name=name]"}, {"text", "ivanova"}});
    teacher.command({{"cmd", "fill"}, {"selector", "input[name=password]"}, {"text", "пароль Ивановой"}});
    EXPECT_EQ(teacher.command({{"cmd", "submit"}, {"selector", "button[type=submit]"}})["status"], 200);

    student.answers(keys);
    const auto row = [&](const char* expr) { return teacher.command({{"cmd", "eval"}, {"expr", expr}})["value"]; };
    ASSERT_TRUE(eventually([&] {
        return row("(window.kelmRoom && kelmRoom.sessions.length === 1 && kelmRoom.sessions[0].atHiddenEntry) || false") ==
               true;
    }));
    // The name is text in the table, never markup.
    EXPECT_EQ(row("document.querySelector('#sessions tbody tr td').textContent"), name);
    EXPECT_EQ(row("document.querySelectorAll('#sessions img').length"), 0);
    EXPECT_NE(row("document.title"), "owned");
    const std::string text = teacher.command({{"cmd", "html"}})["text"];
    for (const char* shown : {"ТМ-21", "213", "waits for the instructor code"})
        EXPECT_NE(text.find(shown), std::string::npos) << shown << " in " << text;
    teacher.command({{"cmd", "pageShot"}, {"path", room.dir + "/room.png"}});

    // The watch page draws the student's screen with the page's own renderer.
    Browser watcher;
    const std::string id = row("kelmRoom.sessions[0].id");
    ASSERT_EQ(watcher.open(base + "/instructor/"), 200);
    watcher.command({{"cmd", "fill"}, {"selector", "input[name=name]"}, {"text", "petrov"}});
    watcher.command({{"cmd", "fill"}, {"selector", "input[name=password]"}, {"text", "pw of petrov"}});
    EXPECT_EQ(watcher.command({{"cmd", "submit"}, {"selector", "button[type=submit]"}})["status"], 200);
    EXPECT_EQ(watcher.command({{"cmd", "goto"}, {"url", base + "/instructor/watch.html?session=" + id}})["status"], 200);
    ASSERT_TRUE(eventually([&] { return watcher.screen().text == student.screen().text; }));
    // The same picture, each page at its own scale (in the same phase of the cursor's blink: a few
    // tries): every screen pixel of the 640×400 picture, taken at the middle of its block.
    const auto picture = [](const RgbImage& img) {
        std::vector<std::uint8_t> out;
        if (img.width < 640 || img.height < 400) return out;
        for (int y = 0; y < 400; ++y)
            for (int x = 0; x < 640; ++x) {
                const Rgb c = img.at((2 * x + 1) * img.width / 1280, (2 * y + 1) * img.height / 800);
                out.insert(out.end(), {c.r, c.g, c.b});
            }
        return out;
    };
    EXPECT_TRUE(eventually([&] {
        const auto a = picture(watcher.shot()), b = picture(student.shot());
        return !a.empty() && a == b;
    }, 20s)) << "the watched canvas is the student's";

    // Let through from the room's page: the student goes on.
    teacher.command({{"cmd", "click"}, {"selector", "button.let-through"}});
    std::vector<std::string> typed = keys;
    typed.push_back("QjQ");
    const Model passed(typed);
    EXPECT_TRUE(eventually([&] { return student.screen().text == passed.con.textScreen(); }));
    EXPECT_TRUE(eventually([&] { return watcher.screen().text == passed.con.textScreen(); }));
    EXPECT_TRUE(server.logShows("instructor ivanova from 127.0.0.1 let session")) << server.log();
    // The rest of the road (the results, no search, no chart, no repeat) goes into the journal.
    student.answers({"y", "n", "n"});
    const auto [cookie, csrf] = login(port, "ivanova", urlEncoded("пароль Ивановой"));
    (void)csrf;
    ASSERT_TRUE(eventually([&] {
        const auto j = nlohmann::json::parse(request(port, http::verb::get, "/instructor/api/journal", {{"Cookie", cookie}}).body,
                                             nullptr, false);
        return j.is_object() && !j["roads"].empty() && j["roads"][0]["ended"] != "cut off" &&
               j["roads"][0]["letThroughBy"] == "ivanova";
    }));
    const Reply book = request(port, http::verb::get, "/instructor/api/journal.xlsx", {{"Cookie", cookie}});
    ASSERT_EQ(book.status, 200);
    std::ofstream(room.dir + "/journal.xlsx", std::ios::binary) << book.body;
    std::ofstream(room.dir + "/read.py") << R"(import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb["roads"]
head = [c.value for c in ws[1]]
for row in ws.iter_rows(min_row=2, values_only=True):
    v = dict(zip(head, row))
    print("road", v["student"], v["verification"], v["Fopt"], type(v["Fopt"]).__name__)
)";
    int status = -1;
    const std::string out = run("/usr/bin/python3 " + room.dir + "/read.py " + room.dir + "/journal.xlsx 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("road " + name + " override "), std::string::npos) << out;
    const Reply csv = request(port, http::verb::get, "/instructor/api/journal.csv", {{"Cookie", cookie}});
    EXPECT_EQ(csv.body.rfind("\xEF\xBB\xBF" "date;group;student;", 0), 0u) << csv.body.substr(0, 80);
    EXPECT_NE(csv.body.find(";override;-;"), std::string::npos) << csv.body;
    EXPECT_NE(csv.body.find(";yes;ivanova;"), std::string::npos) << csv.body;
    // The room's page itself is in the README.
    if (const char* keep = std::getenv("KELM_ROOM_SCREENSHOT")) fs::copy_file(room.dir + "/room.png", keep, fs::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace kelm
