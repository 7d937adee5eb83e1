// `kelm serve` on several relay threads (KELM_SERVE_THREADS=4, whatever the machine's cores): the
// connections of one moment spread over every thread, and what they share holds. Many students at
// once each see their own screen; viewers coming back to sessions of other threads (resumes and
// takeovers at once) get their own session whole; the limits of sessions, of the server's and of one
// address's, hold exactly when the handshakes of every thread come together; a stop ends every road
// of every thread as interrupted.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../dialog_model.h"
#include "serve/web_session.h"
#include "verify/code_checker.h"
#include "web_session.h"
#include "ws_client.h"

namespace kelm {
namespace {

using namespace std::chrono_literals;
using e2e::WebServer;
using e2e::WsClient;
using namespace protocol;

constexpr int kThreads = 4;

// The server started by the tests here runs kThreads relay threads.
struct RelayThreads {
    RelayThreads() { ::setenv("KELM_SERVE_THREADS", std::to_string(kThreads).c_str(), 1); }
    ~RelayThreads() { ::unsetenv("KELM_SERVE_THREADS"); }
};

OverrideCode defaultCode() {
    setenv("KELM_CONFIG", "/nonexistent/kelm-config", 1);
    OverrideCode c = OverrideCode::load();
    unsetenv("KELM_CONFIG");
    return c;
}

struct Model : testing_model::DialogModel {
    explicit Model(const std::vector<std::string>& answers) : DialogModel(answers, "", defaultCode()) {}
};

bool shows(WsClient& c, const Model& m) {
    return c.until([&] {
        return c.replica.mode() == ScreenMode::Text && c.replica.text() == m.con.textScreen() &&
               c.replica.cursor() == CursorMsg{m.con.cursorRow() - 1, m.con.cursorCol() - 1, true};
    });
}

// A student's name of its own: Студент with a letter А, Б, В… (student < 48).
std::string nameOf(int student) {
    return "Студент" + std::string{static_cast<char>(0xD0), static_cast<char>(0x90 + student)};
}

// A student's road to its third form, under its own name.
std::vector<std::string> roadOf(int student) { return {"n", "", "213", nameOf(student), "ТМ-21"}; }

// Runs `body(i)` for i < n on n threads of their own, which begin together.
void together(int n, const std::function<void(int)>& body) {
    std::barrier start(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            body(i);
        });
    for (auto& t : threads) t.join();
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string journalCsv(const std::string& journal) {
    const std::string cmd = std::string(KELM_BINARY) + " journal export --csv --journal " + journal + " 2>&1 </dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (p) ::pclose(p);
    return out;
}

std::string journalDir(const char* name) {
    const std::string dir =
        (std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    return dir;
}

TEST(ServeThreadsE2E, StudentsAtOnceOnEveryThreadEachSeeTheirOwnRoad) {
    RelayThreads threads;
    WebServer server;
    constexpr int kStudents = 4 * kThreads;
    std::vector<Model> models;
    for (int i = 0; i < kStudents; ++i) models.emplace_back(roadOf(i));
    ASSERT_FALSE(models[0].con.textScreen() == models[1].con.textScreen()) << "each road's screen is its own";
    std::atomic<int> right = 0;
    together(kStudents, [&](int i) {
        WsClient c(server.port());
        if (!c.open()) return ADD_FAILURE() << "student " << i << ": " << c.error();
        for (const auto& a : roadOf(i)) c.answer(a);
        if (shows(c, models[i])) ++right;
        else ADD_FAILURE() << "student " << i << " sees another screen";
        c.close();
    });
    EXPECT_EQ(right, kStudents);
}

// Each session is dropped and comes back on a connection of another thread, and a second viewer
// then takes it over from a third, all sessions at once: each viewer gets its own session's screen,
// and the keys go on in it.
TEST(ServeThreadsE2E, ViewersComeBackToTheirSessionsFromOtherThreadsAllAtOnce) {
    RelayThreads threads;
    WebServer server;
    constexpr int kSessions = 2 * kThreads;
    std::vector<Model> before, after;
    for (int i = 0; i < kSessions; ++i) {
        std::vector<std::string> road = roadOf(i);
        road.pop_back();
        before.emplace_back(road);
        after.emplace_back(roadOf(i));
    }
    std::atomic<int> whole = 0;
    together(kSessions, [&](int i) {
        std::vector<std::string> road = roadOf(i);
        const std::string last = road.back();
        road.pop_back();
        WsClient first(server.port());
        if (!first.open()) return ADD_FAILURE() << first.error();
        for (const auto& a : road) first.answer(a);
        if (!shows(first, before[i])) return ADD_FAILURE() << "session " << i << " before the drop";
        const std::string token = first.token();
        first.drop();
        // Back at once, maybe before the server saw the drop: a takeover then, a resume otherwise.
        WsClient back(server.port(), std::nullopt, {}, std::nullopt, {}, "/session", token);
        if (!back.open()) return ADD_FAILURE() << back.error();
        if (!shows(back, before[i])) return ADD_FAILURE() << "session " << i << " came back other";
        back.answer(last);
        if (!shows(back, after[i])) return ADD_FAILURE() << "session " << i << " after its key";
        WsClient other(server.port(), std::nullopt, {}, std::nullopt, {}, "/session", token);
        if (!other.open()) return ADD_FAILURE() << other.error();
        if (!shows(other, after[i])) return ADD_FAILURE() << "session " << i << " taken over other";
        EXPECT_FALSE(back.until([] { return false; }));
        EXPECT_EQ(back.closeCode(), kTakenOverCloseCode) << "session " << i;
        ++whole;
        other.close();
    });
    EXPECT_EQ(whole, kSessions);
    // Each session came back twice: resumed, or taken over when the server had not seen the drop yet.
    const std::string log = server.log();
    EXPECT_GE(occurrences(log, "taken over by another viewer"), static_cast<std::size_t>(kSessions)) << log;
    EXPECT_EQ(occurrences(log, "taken over by another viewer") + occurrences(log, " resumed for "),
              static_cast<std::size_t>(2 * kSessions))
        << log;
}

// Handshakes of every thread at once, beyond a limit: exactly the limit's sessions start, and each
// other viewer is refused (at its handshake, or told that no session could start).
TEST(ServeThreadsE2E, TheLimitsHoldExactlyUnderOpensOfEveryThreadAtOnce) {
    RelayThreads threads;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool fromOneAddress;
        int expected;
    };
    const Case cases[] = {
        {"sessions of the server", {"--max-sessions", "5", "--max-sessions-per-address", "0"}, false, 5},
        {"sessions of one address", {"--max-sessions-per-address", "3"}, true, 3},
    };
    const Model start({}), answered({"y"});
    for (const Case& k : cases) {
        WebServer server(k.args);
        constexpr int kViewers = 6 * kThreads;
        std::vector<std::unique_ptr<WsClient>> viewers(kViewers);
        std::atomic<int> sessions = 0;
        together(kViewers, [&](int i) {
            const std::string from = k.fromOneAddress ? std::string() : "127.0.0." + std::to_string(2 + i);
            viewers[i] = std::make_unique<WsClient>(server.port(), std::nullopt, from);
            if (viewers[i]->open() && shows(*viewers[i], start)) ++sessions;
        });
        EXPECT_EQ(sessions, k.expected) << k.what << "\n" << server.log();
        // The ones that hold a session keep it while the others were refused.
        for (auto& v : viewers)
            if (v->open()) {
                v->answer("y");
                EXPECT_TRUE(shows(*v, answered)) << k.what;
            }
    }
}

// SIGTERM with roads in play on every thread: every student is told, every road ends as
// interrupted in the journal, and the server ends with status 0.
TEST(ServeThreadsE2E, AStopEndsTheRoadsOfEveryThreadAsInterrupted) {
    RelayThreads threads;
    const std::string dir = journalDir("kelm-serve-threads-stop-");
    const std::string journal = dir + "/journal.sqlite";
    constexpr int kStudents = 3 * kThreads;
    std::vector<Model> models;  // made here: a model reads the environment, which is no thread's to share
    for (int i = 0; i < kStudents; ++i) models.emplace_back(roadOf(i));
    {
        WebServer server({"--journal", journal});
        std::vector<std::unique_ptr<WsClient>> students(kStudents);
        together(kStudents, [&](int i) {
            students[i] = std::make_unique<WsClient>(server.port());
            if (!students[i]->open()) return ADD_FAILURE() << students[i]->error();
            for (const auto& a : roadOf(i)) students[i]->answer(a);
            EXPECT_TRUE(shows(*students[i], models[i])) << "student " << i;
        });
        EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
        for (int i = 0; i < kStudents; ++i)
            EXPECT_TRUE(students[i]->until([&] {
                for (const auto& m : students[i]->messages)
                    if (const auto* n = std::get_if<Notice>(&m); n && n->text == serve::kNoticeShutdown) return true;
                return false;
            })) << "student " << i << " is told";
    }
    const std::string csv = journalCsv(journal);
    EXPECT_EQ(occurrences(csv, ",interrupted"), static_cast<std::size_t>(kStudents)) << csv;
    EXPECT_EQ(occurrences(csv, ",Сервер остановлен.,"), static_cast<std::size_t>(kStudents)) << csv;
    for (int i = 0; i < kStudents; ++i)
        EXPECT_NE(csv.find(nameOf(i) + ","), std::string::npos) << i << "\n" << csv;
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelm
