// `kelm serve` as a client on loopback meets it: the protocol over the WebSocket, the instructor code
// checked by the server, and each limit answered clearly (origin, sizes, idle sessions, the number of
// sessions, root without a user).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "../dialog_model.h"
#include "base/cp866.h"
#include "console/console.h"
#include "dialog/dialog.h"
#include "serve/server.h"
#include "state/design_state.h"
#include "verify/code_checker.h"
#include "web_session.h"
#include "ws_client.h"

namespace kelm {
namespace {

using namespace std::chrono_literals;
using e2e::WebServer;
using e2e::WsClient;
using namespace protocol;

// Runs the built `kelm serve` and talks to it over loopback, through WebSocket clients and raw
// HTTP requests. The main oracle is a dialog run inside the test process: a Model is given the
// same answers as the client, and shows() waits until the client's replica of the screen equals
// the Model's. The server's log is the second witness, for what a client cannot see: who a session
// belongs to, how it ended, and that no code was written there. Each test starts a server of its
// own with its own options, so session counts and log searches begin from nothing.
OverrideCode defaultCode() {
    // The path does not exist, so load() cannot pick up a code file set for the machine or the
    // user. The variable is removed again before returning, so that a server started later does
    // not inherit it. The environment belongs to the whole process: build no Model while other
    // threads run.
    setenv("KELM_CONFIG", "/nonexistent/kelm-config", 1);
    OverrideCode c = OverrideCode::load();
    unsetenv("KELM_CONFIG");
    return c;
}

// The dialog on the screen model with the same answers and the default instructor code.
struct Model : testing_model::DialogModel {
    explicit Model(const std::vector<std::string>& answers) : DialogModel(answers, "", defaultCode()) {}
};

// The model counts rows and columns from 1, the replica from 0: a model cursor at row 1, column 1
// must arrive as {0, 0}. The model is complete before the wait begins, so screens passed on the
// way to it merely fail the comparison and the wait goes on.
bool shows(WsClient& c, const Model& m) {
    return c.until([&] {
        return c.replica.mode() == ScreenMode::Text && c.replica.text() == m.con.textScreen() &&
               c.replica.cursor() == CursorMsg{m.con.cursorRow() - 1, m.con.cursorCol() - 1, true};
    });
}

// Waits until the server's log tells that `count` sessions ended.
bool eventually_ended(const WebServer& server, std::size_t count) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        const std::string log = server.log();
        std::size_t n = 0;
        // Counts over the whole log since the server started, not since this call, so `count` is a
        // running total. The text matches both "ended (status 0)" and "ended (signal 9)".
        for (auto at = log.find(" ended ("); at != std::string::npos; at = log.find(" ended (", at + 1)) ++n;
        if (n >= count) return true;
        // Checked after the log has been read, so even a late call looks at the log at least once.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
}

// One raw HTTP exchange on loopback: the status code of the answer, 0 when none came.
int httpStatus(int port, const std::string& request) {
    namespace net = boost::asio;
    net::io_context ioc;
    net::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) return 0;
    timeval tv{20, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // An error here is not acted on, and the read below overwrites `ec`: the server may refuse a
    // request before taking all of it, and its answer is still what counts.
    net::write(s, net::buffer(request), ec);
    std::string answer(64, '\0');
    const std::size_t n = s.read_some(net::buffer(answer), ec);
    answer.resize(n);
    // One read is enough, as only the status line matters. "HTTP/1.1 " is 9 characters, so for
    // "HTTP/1.1 431 ..." atoi starts at the 4 and stops at the blank, giving 431. Anything with
    // another beginning counts as no answer.
    if (answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::atoi(answer.c_str() + 9);
}

// The status of the answer to a WebSocket handshake with this Origin (none when empty).
int upgradeStatus(int port, const std::string& origin) {
    // Written by hand to get the exact status of a refusal. An empty origin leaves the header out
    // altogether, which is not the same request as an Origin with an empty value.
    return httpStatus(port, "GET /session HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                                (origin.empty() ? std::string() : "Origin: " + origin + "\r\n") + "\r\n");
}

TEST(ServeE2E, AClientOfTheProtocolPlaysTheDemonstrationToTheEnd) {
    WebServer server;
    WsClient c(server.port());
    ASSERT_TRUE(c.open()) << c.error();
    ASSERT_TRUE(shows(c, Model({})));
    EXPECT_TRUE(std::holds_alternative<Hello>(c.messages.front()));
    // The same vector feeds the client and the Model, so the two cannot drift apart when the
    // dialog's questions change.
    const std::vector<std::string> toChart = {"y", "", "", "y", ""};
    for (const auto& a : toChart) c.answer(a);
    ASSERT_TRUE(shows(c, Model(toChart)));
    // Taken before the answer that asks for the chart, so that the difference afterwards is the
    // chart's share of the wire alone.
    const std::size_t beforeChart = c.wireBytesReceived();
    c.answer("y");
    ASSERT_TRUE(c.until([&] { return c.replica.mode() == ScreenMode::Graphics && c.replica.cursor().shown; }));
    ASSERT_TRUE(c.until([&] { return c.replica.cursor().shown; }));
    const std::size_t chartWire = c.wireBytesReceived() - beforeChart;
    for (const auto& a : {"", "n"}) c.answer(a);
    ASSERT_TRUE(c.until([&] { return c.first<End>() != nullptr; }));
    EXPECT_EQ(c.first<End>()->status, 0);
    EXPECT_NE(c.first<GraphicsBand>(), nullptr) << "the chart came as graphics";
    // Encodes the received bands again to learn their size as messages, before the connection's
    // own compression. All bands together must stay below one raw frame.
    std::size_t graphicsBytes = 0;
    for (const auto& m : c.messages)
        if (std::holds_alternative<GraphicsBand>(m)) graphicsBytes += encode(m).size();
    EXPECT_LT(graphicsBytes, 64000u) << "compressed, not 64000 bytes a frame";
    const std::size_t wire = c.wireBytesReceived();
    std::cout << "[ measured ] demonstration road: " << c.bytesReceived << " bytes of messages to the viewer ("
              << graphicsBytes << " of them graphics), " << wire << " bytes on the wire, " << c.bytesSent
              << " from it, " << c.messages.size() << " messages; the chart " << chartWire << " bytes on the wire\n";
    // A second compression, apart from that of the bands: the bytes on the wire must be fewer than
    // the bytes of the messages they carried.
    EXPECT_LT(wire, c.bytesReceived) << "the connection is compressed";
    EXPECT_TRUE(server.logShows("ended (status 0)")) << server.log();
}

// What the session writes for one key (the screen that follows it) reaches the viewer as one
// WebSocket message, however many messages of the screen it holds.
TEST(ServeE2E, AScreenUpdateIsOneWebSocketMessage) {
    WebServer server;
    WsClient c(server.port());
    ASSERT_TRUE(c.open()) << c.error();
    ASSERT_TRUE(shows(c, Model({})));
    c.answer("y");
    ASSERT_TRUE(shows(c, Model({"y"})));
    std::vector<std::string> answers = {"y"};
    for (int i = 0; i < 2; ++i) {
        answers.push_back("");
        const std::size_t before = c.webSocketMessages, messagesBefore = c.messages.size();
        c.send(KeyMsg{KeyCode::Enter});
        ASSERT_TRUE(shows(c, Model(answers)));
        EXPECT_FALSE(c.pending()) << "the screen is whole only with the update's last message";
        EXPECT_EQ(c.webSocketMessages - before, 1u) << "after answer " << answers.size();
        EXPECT_GT(c.messages.size() - messagesBefore, 1u) << "the cells and the cursor";
    }
}

// A student's values all wrong, to the hidden entry of the instructor code.
std::vector<std::string> toTheHiddenEntry() {
    // Declines the demonstration, confirms readiness, then gives the variant, the name and the
    // group. The blocks that follow have 6, 9 and 9 cells, each closed by "n" to the question
    // about input errors: 5 + 7 + 10 + 10 = 32 answers. A change in the number of cells shifts
    // every later answer.
    std::vector<std::string> keys = {"n", "", "213", "Иванов", "ТМ-21"};
    for (int block = 0; block < 3; ++block) {
        if (block > 0) keys.insert(keys.end(), {"1", "1", "1"});
        for (int i = 0; i < 6; ++i) keys.push_back("1");
        keys.push_back("n");
    }
    return keys;
}

TEST(ServeE2E, TheServerChecksTheInstructorCodeAndTellsItNoOne) {
    // The hidden entry: a wrong code and the right one.
    const std::vector<std::string> keys = toTheHiddenEntry();
    WebServer server;
    for (const char* code : {"qjq", "QjQ"}) {
        WsClient c(server.port());
        ASSERT_TRUE(c.open()) << c.error();
        for (const auto& a : keys) c.answer(a);
        ASSERT_TRUE(shows(c, Model(keys))) << "the hidden entry after the refused values";
        std::vector<std::string> more = keys;
        more.push_back(code);
        // Typed, not yet entered: the page is told a blank for each character (the cursor moves on),
        // and no message holds a typed character.
        c.send(protocol::TypedText{code});
        ASSERT_TRUE(c.until([&] { return c.replica.cursor() == CursorMsg{13, 14, true}; }));
        for (const auto& m : c.messages) {
            const auto* cells = std::get_if<protocol::Cells>(&m);
            if (cells == nullptr) continue;
            for (const auto& run : cells->runs)
                for (const Cell& cell : run.cells)
                    EXPECT_EQ(std::string_view(code).find(static_cast<char>(cell.ch)), std::string_view::npos)
                        << code << " at " << run.row << "," << run.col;
        }
        EXPECT_EQ(c.replica.text().rowText(14).substr(9, 5), "?    ");
        c.send(protocol::KeyMsg{protocol::KeyCode::Enter});
        // Refused: the repeat question; accepted: the task goes on, as with the code in the process.
        EXPECT_TRUE(shows(c, Model(more))) << code;
        std::string all;
        for (const auto& m : c.messages) all += encode(m);
        EXPECT_EQ(all.find(code), std::string::npos) << "the code never reaches the viewer";
        c.close();
    }
    const auto with = [&](const char* code) {
        auto k = keys;
        k.push_back(code);
        return k;
    };
    EXPECT_NE(Model(with("qjq")).con.textScreen(), Model(with("QjQ")).con.textScreen());
    ASSERT_TRUE(server.logShows("ended")) << server.log();
    EXPECT_EQ(server.log().find("QjQ"), std::string::npos) << server.log();
    EXPECT_EQ(server.log().find("qjq"), std::string::npos) << server.log();
}

TEST(ServeE2E, OnlyATrustedProxyNamesTheClient) {
    // 127.0.0.2 stands for the proxy: its X-Forwarded-For names the client; the same header from
    // another peer is the client's own claim and changes nothing.
    WebServer server({"--trusted-proxy", "127.0.0.2"});
    WsClient proxied(server.port(), std::nullopt, "127.0.0.2", "10.6.6.6, 10.0.0.7");
    ASSERT_TRUE(proxied.open()) << proxied.error();
    EXPECT_TRUE(server.logShows("started for 10.0.0.7")) << server.log();
    WsClient direct(server.port(), std::nullopt, "127.0.0.3", "10.0.0.8");
    ASSERT_TRUE(direct.open()) << direct.error();
    EXPECT_TRUE(server.logShows("started for 127.0.0.3")) << server.log();
    EXPECT_EQ(server.log().find("10.0.0.8"), std::string::npos) << server.log();
    EXPECT_EQ(server.log().find("10.6.6.6"), std::string::npos) << server.log();
}

// The server's budget of wrong codes, across a hundred client addresses that guess at once: once it
// is spent, every code is refused unchecked (the right one too) and the log says so loudly.
TEST(ServeE2E, WrongCodesBeyondTheServersBudgetLeaveEveryCodeUnchecked) {
    constexpr int kClients = 100, kBudget = 20;
    const std::vector<std::string> keys = toTheHiddenEntry();
    const auto with = [&](const char* code) {
        auto k = keys;
        k.push_back(code);
        return Model(k);
    };
    const Model atTheEntry(keys), refused = with("qjq");
    WebServer server({"--wrong-codes-per-hour", std::to_string(kBudget), "--max-sessions", "110"});
    std::vector<std::unique_ptr<WsClient>> guessers;
    for (int i = 0; i < kClients; ++i) {
        guessers.push_back(std::make_unique<WsClient>(server.port(), std::nullopt,
                                                      "127.0." + std::to_string(1 + i / 200) + "." +
                                                          std::to_string(10 + i % 200)));
        ASSERT_TRUE(guessers.back()->open()) << i << ": " << guessers.back()->error();
    }
    for (auto& g : guessers)
        for (const auto& a : keys) g->answer(a);
    for (auto& g : guessers) ASSERT_TRUE(shows(*g, atTheEntry));
    for (auto& g : guessers) g->answer("qjq");
    for (auto& g : guessers) EXPECT_TRUE(shows(*g, refused));
    ASSERT_TRUE(server.logShows("ALERT: 20 wrong instructor codes within an hour")) << server.log();
    // The right code now, from an address that has guessed nothing: refused without a check.
    WsClient instructor(server.port(), std::nullopt, "127.0.5.5");
    ASSERT_TRUE(instructor.open()) << instructor.error();
    for (const auto& a : keys) instructor.answer(a);
    ASSERT_TRUE(shows(instructor, atTheEntry));
    instructor.answer("QjQ");
    EXPECT_TRUE(shows(instructor, refused)) << "the right code let through beyond the budget";
    EXPECT_TRUE(server.logShows("from 127.0.5.5: an instructor code refused unchecked")) << server.log();
    const std::string log = server.log();
    std::size_t wrong = 0, unchecked = 0;
    for (auto at = log.find(": a wrong instructor code"); at != std::string::npos;
         at = log.find(": a wrong instructor code", at + 1))
        ++wrong;
    for (auto at = log.find("refused unchecked (the budget"); at != std::string::npos;
         at = log.find("refused unchecked (the budget", at + 1))
        ++unchecked;
    std::cout << "[ measured ] of " << kClients << " clients' wrong codes " << wrong << " were checked, "
              << unchecked - 1 << " refused unchecked\n";
    EXPECT_GE(wrong, static_cast<std::size_t>(kBudget));
    EXPECT_EQ(wrong + unchecked, static_cast<std::size_t>(kClients + 1));
    EXPECT_EQ(log.find("QjQ"), std::string::npos);
}

// An empty entry (Enter alone) is no code: eight sessions of one client leave it at once, and the log
// tells of no wrong code.
TEST(ServeE2E, AnEmptyEntryIsNoCode) {
    const std::vector<std::string> keys = toTheHiddenEntry();
    auto k = keys;
    k.push_back("");
    const Model atTheEntry(keys), left(k);
    WebServer server;
    std::vector<std::unique_ptr<WsClient>> students;
    for (int i = 0; i < 8; ++i) {
        students.push_back(std::make_unique<WsClient>(server.port(), std::nullopt, "127.0.0.2"));
        ASSERT_TRUE(students.back()->open()) << students.back()->error();
        for (const auto& a : keys) students.back()->answer(a);
    }
    for (auto& s : students) ASSERT_TRUE(shows(*s, atTheEntry));
    const auto start = std::chrono::steady_clock::now();
    for (auto& s : students) s->answer("");
    for (auto& s : students) EXPECT_TRUE(shows(*s, left));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "an empty entry waited";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.log().find("instructor code"), std::string::npos) << server.log();
}

TEST(ServeE2E, WrongCodesWaitForTheirClientAndDelayNoOtherClient) {
    // Three sessions of one client (127.0.0.2) type wrong codes at once; another client (127.0.0.3)
    // the right one while they wait.
    const std::vector<std::string> keys = toTheHiddenEntry();
    const auto with = [&](const char* code) {
        auto k = keys;
        k.push_back(code);
        return Model(k);
    };
    // All models are built before any thread starts, since building one changes the environment of
    // the process. The threads then only read `refused`.
    const Model atTheEntry(keys), refused = with("qjq"), accepted = with("QjQ");
    WebServer server;
    constexpr int kGuesses = 3;
    std::vector<std::unique_ptr<WsClient>> guesser;
    for (int i = 0; i < kGuesses; ++i) {
        guesser.push_back(std::make_unique<WsClient>(server.port(), std::nullopt, "127.0.0.2"));
        ASSERT_TRUE(guesser.back()->open()) << guesser.back()->error();
    }
    WsClient other(server.port(), std::nullopt, "127.0.0.3");
    ASSERT_TRUE(other.open()) << other.error();
    for (auto& g : guesser)
        for (const auto& a : keys) g->answer(a);
    for (const auto& a : keys) other.answer(a);
    // Every session must stand at the hidden entry before the clock starts, or the time of typing
    // the 32 answers would be counted as delay.
    for (auto& g : guesser) ASSERT_TRUE(shows(*g, atTheEntry));
    ASSERT_TRUE(shows(other, atTheEntry));
    ASSERT_TRUE(server.logShows("started for 127.0.0.2")) << server.log();

    // Taken before the first code is sent, so the time to the first verdict is never measured too
    // short.
    const auto sent = std::chrono::steady_clock::now();
    for (auto& g : guesser) g->answer("qjq");
    std::vector<std::chrono::steady_clock::time_point> answered(kGuesses);
    // Sized in advance, so each thread writes only its own element and nothing is reallocated. The
    // elements are char because vector<bool> packs its flags into shared words, and writes from
    // several threads would race.
    std::vector<char> refusedShown(kGuesses, 0);
    std::vector<std::thread> waits;
    for (int i = 0; i < kGuesses; ++i)
        waits.emplace_back([&, i] {
            refusedShown[i] = shows(*guesser[i], refused);
            answered[i] = std::chrono::steady_clock::now();
        });
    // Once the first wrong code has been checked, the other client's right code is answered at once.
    const bool logged = server.logShows("from 127.0.0.2: a wrong instructor code");
    const auto asked = std::chrono::steady_clock::now();
    other.answer("QjQ");
    const bool acceptedShown = shows(other, accepted);
    const auto took = std::chrono::steady_clock::now() - asked;
    for (auto& t : waits) t.join();
    ASSERT_TRUE(logged) << server.log();
    EXPECT_TRUE(acceptedShown);
    EXPECT_LT(took, 1s) << "the other client waited for no wrong code";

    for (int i = 0; i < kGuesses; ++i) EXPECT_TRUE(refusedShown[i]) << i;
    // Which session gets its verdict first is not fixed, so the times are put in order before the
    // gaps are measured.
    std::sort(answered.begin(), answered.end());
    std::cout << "[ measured ] the other client's right code answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms; one client's three wrong codes answered after";
    for (const auto& t : answered)
        std::cout << " " << std::chrono::duration_cast<std::chrono::milliseconds>(t - sent).count() << " ms";
    std::cout << "\n";
    // One wrong code's verdict per delay for the client, however many of its sessions ask.
    EXPECT_GE(answered[0] - sent, kelm::serve::kWrongCodeDelay);
    // Arrivals jitter, so the gaps are held to 1800 ms. Verdicts at 2.0, 4.0 and 6.0 s would pass
    // with gaps of 2 s; sessions delayed independently would all be answered near 2.0 s, and the
    // gaps near 0 would fail.
    for (int i = 1; i < kGuesses; ++i) EXPECT_GE(answered[i] - answered[i - 1], 1800ms) << i;

    const std::string log = server.log();
    // One log line for each guess: waiting in turn must neither drop a guess nor record it twice.
    std::size_t wrong = 0;
    for (auto at = log.find("from 127.0.0.2: a wrong instructor code"); at != std::string::npos;
         at = log.find("from 127.0.0.2: a wrong instructor code", at + 1))
        ++wrong;
    EXPECT_EQ(wrong, static_cast<std::size_t>(kGuesses)) << log;
    EXPECT_EQ(log.find("127.0.0.3: a wrong"), std::string::npos) << log;
    EXPECT_EQ(log.find("qjq"), std::string::npos) << log;
}

TEST(ServeE2E, AViewerMaySendOnlyKeysAndWithinTheMessageLimit) {
    WebServer server;
    {
        WsClient c(server.port());
        ASSERT_TRUE(c.open()) << c.error();
        ASSERT_TRUE(shows(c, Model({})));
        c.send(CodeVerdictMsg{Verdict::Accepted});  // a forged verdict
        // The condition is never true, so this takes in messages until the wait ends without it;
        // the close code below then tells that the server closed the connection, and why.
        EXPECT_FALSE(c.until([] { return false; }));
        EXPECT_EQ(c.closeCode(), 1008) << "policy violation";
    }
    {
        WsClient c(server.port());
        ASSERT_TRUE(c.open()) << c.error();
        // The first byte stays a literal of its own: in "\x81a" the compiler would read the a as
        // one more hex digit. The message is 5001 bytes long and otherwise plain ASCII, so only
        // its size can be refused.
        c.sendRaw("\x81" + std::string(5000, 'a'));
        EXPECT_FALSE(c.until([] { return false; }));
        EXPECT_EQ(c.closeCode(), 1009) << "message too big";
    }
    {
        WsClient c(server.port());
        ASSERT_TRUE(c.open()) << c.error();
        // The bytes ff and fe occur nowhere in UTF-8. The message is short, so it is the content
        // that is refused, with 1008 and not the 1009 of the case above.
        c.sendRaw(std::string("\x81\xff\xfe", 3));  // not UTF-8
        EXPECT_FALSE(c.until([] { return false; }));
        EXPECT_EQ(c.closeCode(), 1008);
    }
    // Each of them ended its session, and the server goes on.
    ASSERT_TRUE(eventually_ended(server, 3));
    WsClient after(server.port());
    ASSERT_TRUE(after.open()) << after.error();
    EXPECT_TRUE(shows(after, Model({})));
}

// The status of a handshake whose Host and Origin both name `name` (a page of that site, as a
// browser sends them).
int upgradeStatusAs(int port, const std::string& name) {
    const std::string host = name + ":" + std::to_string(port);
    return httpStatus(port, "GET /session HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
}

int pageStatusAs(int port, const std::string& name) {
    return httpStatus(port, "GET / HTTP/1.1\r\nHost: " + name + ":" + std::to_string(port) + "\r\n\r\n");
}

// Another site's page whose name was made to resolve to 127.0.0.1 (DNS rebinding) gives its own
// name as Host and Origin: a server on loopback answers it nothing, page or session, unless that
// name is one of the server's own.
TEST(ServeE2E, ARebindingHostReachesNothingOnALoopbackServer) {
    WebServer server({"--server-name", "kelm.lab"});
    EXPECT_EQ(pageStatusAs(server.port(), "evil.example"), 403);
    EXPECT_EQ(upgradeStatusAs(server.port(), "evil.example"), 403);
    EXPECT_TRUE(server.logShows("Host evil.example:")) << server.log();
    EXPECT_TRUE(server.sessions().empty());
    for (const char* own : {"127.0.0.1", "localhost", "kelm.lab"}) {
        EXPECT_EQ(pageStatusAs(server.port(), own), 200) << own;
        EXPECT_EQ(upgradeStatusAs(server.port(), own), 101) << own;
    }
}

TEST(ServeE2E, OriginsOfOtherSitesAndRequestsOverTheLimitsAreRefused) {
    WebServer server({"--allow-origin", "https://kelm.example.edu"});
    WsClient evil(server.port(), "http://evil.example");
    EXPECT_FALSE(evil.open());
    EXPECT_EQ(upgradeStatus(server.port(), "http://evil.example"), 403);
    EXPECT_EQ(upgradeStatus(server.port(), "null"), 403);
    WsClient proxied(server.port(), "https://kelm.example.edu");
    EXPECT_TRUE(proxied.open()) << proxied.error();
    WsClient own(server.port(), "http://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_TRUE(own.open()) << own.error();

    EXPECT_EQ(httpStatus(server.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), 200);
    EXPECT_EQ(httpStatus(server.port(), "GET /../../etc/passwd HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), 404);
    EXPECT_EQ(httpStatus(server.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(10000, 'a') + "\r\n\r\n"),
              431);
    EXPECT_EQ(httpStatus(server.port(), "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc"), 413);
    EXPECT_EQ(httpStatus(server.port(), "PUT / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), 405);
    EXPECT_EQ(httpStatus(server.port(), "garbage\r\n\r\n"), 400);
}

TEST(ServeE2E, IdleSessionsEndWithANotice) {
    WebServer server({"--idle-seconds-for-tests", "1"});
    WsClient c(server.port());
    ASSERT_TRUE(c.open()) << c.error();
    ASSERT_TRUE(shows(c, Model({})));
    EXPECT_FALSE(c.until([] { return false; }));  // nothing typed: the server closes
    // The viewer gets the reason as a message and then a normal close, 1000, although the log
    // shows that the session's process was ended by SIGKILL.
    ASSERT_NE(c.first<Notice>(), nullptr);
    EXPECT_NE(c.first<Notice>()->text.find("долго не было ввода"), std::string::npos);
    EXPECT_EQ(c.closeCode(), 1000);
    EXPECT_TRUE(server.logShows("ended (signal 9)")) << server.log();
}

TEST(ServeE2E, SessionsBeyondTheMaximumAreRefusedUntilOneEnds) {
    WebServer server({"--max-sessions", "2"});
    WsClient a(server.port()), b(server.port());
    ASSERT_TRUE(a.open() && b.open());
    ASSERT_TRUE(shows(a, Model({})));
    ASSERT_TRUE(shows(b, Model({})));
    WsClient c(server.port());
    EXPECT_FALSE(c.open());
    EXPECT_EQ(upgradeStatus(server.port(), ""), 503);
    EXPECT_EQ(httpStatus(server.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), 503);
    a.close();
    ASSERT_TRUE(eventually_ended(server, 1));
    WsClient d(server.port());
    EXPECT_TRUE(d.open()) << d.error();
}

// What the binary writes on standard output for the arguments, and its status.
std::string kelmOutput(const std::string& args, int* status) {
    // Errors are merged into the output so that failed expectations can print them, and the empty
    // input keeps the program from waiting for a terminal.
    const std::string cmd = std::string(KELM_BINARY) + " " + args + " 2>&1 </dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // When popen fails the loop reads nothing and `st` is -1, which WIFEXITED does not take for a
    // normal exit, so the caller's status becomes -1 too.
    const int st = p ? ::pclose(p) : -1;
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

TEST(ServeE2E, WebRoadsAreInTheServersJournalWithTheirClient) {
    // A folder that the server's user can write, as a course's journal folder is.
    const std::string dir = (std::filesystem::temp_directory_path() / ("kelm-serve-journal-" + std::to_string(::getpid()))).string();
    // The process id in the name keeps test runs side by side out of each other's folder.
    std::filesystem::create_directories(dir);
    // SQLite creates files of its own beside the database, so the folder itself must be writable,
    // also for the other user that a server started by root runs as.
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    const std::string journal = dir + "/journal.sqlite";
    {
        // The inner scope ends the server before the export reads the journal.
        WebServer server({"--journal", journal});
        WsClient demo(server.port());
        ASSERT_TRUE(demo.open()) << demo.error();
        // Same road as the demonstration above up to the sixth answer, where "n" declines the
        // chart.
        for (const auto& a : {"y", "", "", "y", "", "n", "n"}) demo.answer(a);
        ASSERT_TRUE(demo.until([&] { return demo.first<End>() != nullptr; }));
        // A student's road cut off by a lost connection: the server ends it.
        WsClient cut(server.port());
        ASSERT_TRUE(cut.open()) << cut.error();
        for (const auto& a : {"n", "", "213", "Иванов", "ТМ-21"}) cut.answer(a);
        // Waits until the server has taken in all five answers, so the connection is lost in the
        // middle of a student's road and not before it began.
        ASSERT_TRUE(shows(cut, Model({"n", "", "213", "Иванов", "ТМ-21"})));
        cut.close();
        ASSERT_TRUE(eventually_ended(server, 2)) << server.log();
    }
    int status = -1;
    const std::string csv = kelmOutput("journal export --csv --journal " + journal, &status);
    EXPECT_EQ(status, 0) << csv;
    std::size_t webRows = 0;
    // One row for each session: the demonstration as finished, the cut road as connection lost.
    for (std::size_t at = csv.find(",web,"); at != std::string::npos; at = csv.find(",web,", at + 1)) ++webRows;
    EXPECT_EQ(webRows, 2u) << csv;
    EXPECT_NE(csv.find("127.0.0.1"), std::string::npos) << csv;
    EXPECT_NE(csv.find("finished"), std::string::npos) << csv;
    EXPECT_NE(csv.find("connection lost"), std::string::npos) << "the road the page left is ended: " << csv;
    EXPECT_EQ(csv.find("QjQ"), std::string::npos);
    std::filesystem::remove_all(dir);
}

// The administrator's terminal closes (SIGHUP), as SIGTERM: each student is told that the server
// stopped, the road in play ends as interrupted in the journal, and the server ends with status 0.
TEST(ServeE2E, SighupStopsTheServerAsSigtermDoes) {
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("kelm-serve-hup-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    const std::string journal = dir + "/journal.sqlite";
    {
        WebServer server({"--journal", journal});
        WsClient student(server.port());
        ASSERT_TRUE(student.open()) << student.error();
        const std::vector<std::string> road = {"n", "", "213", "Иванов", "ТМ-21"};
        for (const auto& a : road) student.answer(a);
        ASSERT_TRUE(shows(student, Model(road)));
        EXPECT_EQ(server.stop(SIGHUP), 0) << server.log();
        EXPECT_TRUE(student.until([&] {
            for (const auto& m : student.messages)
                if (const auto* n = std::get_if<Notice>(&m); n && n->text == "Сервер остановлен.") return true;
            return false;
        })) << "the student is told";
        EXPECT_NE(server.log().find("stopping on SIGHUP"), std::string::npos) << server.log();
    }
    int status = -1;
    const std::string csv = kelmOutput("journal export --csv --journal " + journal, &status);
    EXPECT_EQ(status, 0) << csv;
    EXPECT_NE(csv.find(",interrupted"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",Сервер остановлен.,"), std::string::npos) << csv;
    std::filesystem::remove_all(dir);
}

// What the instructor grades from, through the server: the variant as typed, a road cut off in the
// form with its name and group, the values of a refused form (in the journal of the server that root
// started: one the student started himself keeps the verdict), the thin client as "connect", and the
// user a trusted proxy signed in.
TEST(ServeE2E, TheServersJournalRecordsWhatTheDialogDidAndWho) {
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("kelm-serve-graded-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    const std::string journal = dir + "/journal.sqlite";
    const std::vector<std::pair<std::string, std::string>> signedIn = {{"X-Remote-User", "ivanov"},
                                                                        {"User-Agent", "kelm/test"}};
    {
        // The whole form goes at once: the rate of keys must not drop any.
        WebServer server({"--journal", journal, "--trusted-proxy", "127.0.0.2", "--trusted-user-header",
                          "X-Remote-User", "--keys-per-second", "100000"});
        // Variant 213.1 (the data of 213) with a wrong g1 ("1,5" reads as 1): refused, no code.
        std::vector<std::string> keys = testing_model::studentRoad213("Петров", "ТМ-22");
        keys.resize(32);  // up to the last block's "n"
        keys[2] = "213.1";
        keys[5] = "1,5";
        keys.insert(keys.end(), {"", "n"});  // the hidden entry, the repeat question
        WsClient proxied(server.port(), std::nullopt, "127.0.0.2", std::nullopt, signedIn);
        ASSERT_TRUE(proxied.open()) << proxied.error();
        for (const auto& a : keys) proxied.answer(a);
        ASSERT_TRUE(proxied.until([&] { return proxied.first<End>() != nullptr; }));
        // A road cut off in the form, from a peer whose header is only its own claim.
        WsClient cut(server.port(), std::nullopt, "127.0.0.3", std::nullopt, signedIn);
        ASSERT_TRUE(cut.open()) << cut.error();
        for (const auto& a : {"n", "", "101.5", "Сидоров", "ТМ-23"}) cut.answer(a);
        ASSERT_TRUE(shows(cut, Model({"n", "", "101.5", "Сидоров", "ТМ-23"})));
        cut.close();
        ASSERT_TRUE(eventually_ended(server, 2)) << server.log();
    }
    int status = -1;
    const std::string csv = kelmOutput("journal export --csv --journal " + journal, &status);
    EXPECT_EQ(status, 0) << csv;
    const bool full = ::geteuid() == 0;
    EXPECT_NE(csv.find("ТМ-22,Петров,213.1,failed,"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",connect,"), std::string::npos) << csv;
    EXPECT_NE(csv.find(full ? ",ivanov,g1,0\r\n" : ",ivanov,,0\r\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find("ТМ-23,Сидоров,101.5,-,"), std::string::npos) << csv;
    EXPECT_EQ(csv.find(",ivanov,,0\r\n", csv.find("Сидоров")), std::string::npos) << "only a trusted proxy names the user";
    const std::string list = kelmOutput("journal list --journal " + journal, &status);
    EXPECT_NE(list.find("connect 127.0.0.2 (ivanov)"), std::string::npos) << list;
    // The refused form's values, by the road's id (the tenth column of its row).
    const auto rowStart = csv.rfind("\r\n", csv.find("213.1,failed,")) + 2;
    std::vector<std::string> fields;
    std::istringstream row(csv.substr(rowStart, csv.find("\r\n", rowStart) - rowStart));
    for (std::string f; std::getline(row, f, ',');) fields.push_back(f);
    ASSERT_GT(fields.size(), 9u) << csv;
    const std::string shown = kelmOutput("journal show " + fields[9] + " --journal " + journal, &status);
    EXPECT_EQ(status, 0) << shown;
    if (full) {
        EXPECT_NE(shown.find("    ! g1                1,5"), std::string::npos) << shown;
        EXPECT_NE(shown.find("      shellDiam         "), std::string::npos) << shown;
    } else {
        EXPECT_EQ(shown.find("1,5"), std::string::npos) << shown;
    }
    std::filesystem::remove_all(dir);
}

// A session outlives its connection: the same session back with its whole screen and its road, a
// second viewer that takes it over, a token that names nothing, an old viewer refused, the token in
// no log, the drops and reconnections in the road's journal, and no waiting with --resume-minutes 0.
TEST(ServeE2E, ASessionOutlivesItsConnectionAndComesBackWhole) {
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("kelm-serve-resume-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    const std::string journal = dir + "/journal.sqlite";
    std::string token;
    {
        WebServer server({"--journal", journal});
        WsClient first(server.port());
        ASSERT_TRUE(first.open()) << first.error();
        const std::vector<std::string> road = {"n", "", "213", "Иванов"};
        for (const auto& a : road) first.answer(a);
        ASSERT_TRUE(shows(first, Model(road)));
        token = first.token();
        ASSERT_EQ(token.size(), kTokenBytes);
        first.drop();  // the network goes, with no word to the server
        ASSERT_TRUE(server.logShows("lost its viewer and waits for it")) << server.log();

        WsClient back(server.port(), std::nullopt, {}, std::nullopt, {}, "/session", token);
        ASSERT_TRUE(back.open()) << back.error();
        ASSERT_TRUE(shows(back, Model(road))) << "the whole screen at once";
        ASSERT_NE(back.first<SessionMsg>(), nullptr);
        EXPECT_EQ(back.first<SessionMsg>()->state, SessionState::Resumed);
        EXPECT_EQ(back.first<RoadMsg>() != nullptr && back.first<RoadMsg>()->underWay, true);
        back.answer("ТМ-21");  // the keys go on where they stopped
        std::vector<std::string> more = road;
        more.push_back("ТМ-21");
        ASSERT_TRUE(shows(back, Model(more)));

        // A second viewer with the token takes the session over; the first is told and closed.
        WsClient other(server.port(), std::nullopt, {}, std::nullopt, {}, "/session", token);
        ASSERT_TRUE(other.open()) << other.error();
        ASSERT_TRUE(shows(other, Model(more)));
        EXPECT_FALSE(back.until([] { return false; }));
        EXPECT_EQ(back.closeCode(), kTakenOverCloseCode);
        bool told = false;
        for (const auto& m : back.messages)
            if (const auto* n = std::get_if<Notice>(&m); n && n->text == "Сеанс продолжен в другом окне.") told = true;
        EXPECT_TRUE(told);

        // Without the token nobody reaches it: a new session, or the word that a token names nothing.
        WsClient stranger(server.port());
        ASSERT_TRUE(stranger.open());
        ASSERT_TRUE(shows(stranger, Model({})));
        EXPECT_NE(stranger.token(), token);
        std::string wrong = token;
        wrong[0] = static_cast<char>(wrong[0] ^ 1);
        WsClient guess(server.port(), std::nullopt, {}, std::nullopt, {}, "/session", wrong);
        ASSERT_TRUE(guess.open());
        EXPECT_FALSE(guess.until([] { return false; }));
        ASSERT_NE(guess.first<SessionMsg>(), nullptr);
        EXPECT_EQ(guess.first<SessionMsg>()->state, SessionState::Gone);
        EXPECT_EQ(guess.first<Cells>(), nullptr) << "no screen of anyone's";

        // A viewer of an older protocol sends a key first: it is told and closed.
        WsClient old(server.port(), std::nullopt, {}, std::nullopt, {}, "/session", std::nullopt);
        ASSERT_TRUE(old.open());
        old.send(KeyMsg{KeyCode::Enter});
        EXPECT_FALSE(old.until([] { return false; }));
        EXPECT_EQ(old.closeCode(), 1008);
        ASSERT_NE(old.first<Notice>(), nullptr);
        EXPECT_NE(old.first<Notice>()->text.find("устарела"), std::string::npos);

        other.close();  // the viewer leaves: the session ends at once
        stranger.close();
        ASSERT_TRUE(eventually_ended(server, 2)) << server.log();
        // The token is never in the log, in any form.
        static const char* const kHex = "0123456789abcdef";
        std::string hex;
        for (const char c : token) hex += kHex[(c >> 4) & 15], hex += kHex[c & 15];
        EXPECT_EQ(server.log().find(hex), std::string::npos);
        EXPECT_EQ(server.log().find(token), std::string::npos);
    }
    int status = -1;
    const std::string csv = kelmOutput("journal export --csv --journal " + journal, &status);
    EXPECT_EQ(status, 0) << csv;
    // One road across the drop: a reconnection, and the takeover's.
    EXPECT_NE(csv.find("ТМ-21,Иванов,213,"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",2\r\n"), std::string::npos) << csv;
    std::filesystem::remove_all(dir);
}

TEST(ServeE2E, WithoutResumeADropEndsTheSessionAndTheIdleLimitIsToldAMinuteBefore) {
    {
        WebServer server({"--resume-minutes", "0"});
        WsClient c(server.port());
        ASSERT_TRUE(c.open());
        ASSERT_TRUE(shows(c, Model({})));
        c.drop();
        ASSERT_TRUE(eventually_ended(server, 1)) << server.log();
    }
    // An idle limit of 4 s: its notice comes at half of it (a minute before, for a limit above two).
    WebServer server({"--idle-seconds-for-tests", "4"});
    WsClient c(server.port());
    ASSERT_TRUE(c.open());
    const auto soon = [&] {
        for (const auto& m : c.messages)
            if (const auto* n = std::get_if<Notice>(&m); n && n->text.starts_with("Сеанс закроется через минуту")) return true;
        return false;
    };
    ASSERT_TRUE(c.until(soon));
    c.answer("y");  // a key: the limit starts again, and so does its notice
    const std::size_t before = c.messages.size();
    ASSERT_TRUE(c.until([&] {
        std::size_t n = 0;
        for (std::size_t i = before; i < c.messages.size(); ++i)
            if (const auto* m = std::get_if<Notice>(&c.messages[i]); m && m->text.starts_with("Сеанс закроется")) ++n;
        return n > 0;
    }));
    ASSERT_TRUE(c.until([&] {
        for (const auto& m : c.messages)
            if (const auto* n = std::get_if<Notice>(&m); n && n->text == "Сеанс закрыт: долго не было ввода.") return true;
        return false;
    }));
}

TEST(ServeE2E, RootRunsTheServerOnlyAsAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "not root";
    const std::string cmd = std::string(KELM_BINARY) + " serve --listen 127.0.0.1:0 2>&1 </dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out(512, '\0');
    // fread returns at 512 bytes or at the end of the output, so a refusal shorter than that is
    // read whole once the program has exited.
    out.resize(std::fread(out.data(), 1, out.size(), p));
    const int status = ::pclose(p);
    EXPECT_EQ(WEXITSTATUS(status), 2) << out;
    EXPECT_NE(out.find("--user"), std::string::npos) << out;

    WebServer server;  // started by root, as nobody
    const auto sessions = [&] { return server.sessions(); };
    WsClient c(server.port());
    ASSERT_TRUE(c.open()) << c.error();
    // The first screen shows that the session's process is up and running the dialog before its
    // ids are read.
    ASSERT_TRUE(shows(c, Model({})));
    ASSERT_EQ(sessions().size(), 1u);
    const std::string statusFile = "/proc/" + std::to_string(sessions().front()) + "/status";
    FILE* f = std::fopen(statusFile.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[256];
    std::string uid;
    // The line holds the real, effective, saved and file-system user ids, separated by tabs. A
    // session still root would read "Uid:\t0\t0\t0\t0", in which "\t0\t" is found.
    while (std::fgets(line, sizeof line, f))
        if (std::string(line).rfind("Uid:", 0) == 0) uid = line;
    std::fclose(f);
    EXPECT_EQ(uid.find("\t0\t"), std::string::npos) << "the session is not root: " << uid;
}

}  // namespace
}  // namespace kelm
