// `kelm connect` in a real terminal against a server on a loopback port: every screen of the
// demonstration and of a student's road cell for cell the same as the program run on the machine in
// a terminal beside it, the print keys saving the same files, and the server going away mid-road.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "protocol/protocol.h"
#include "commands/answer_key.h"
#include "tcp_relay.h"
#include "tmux_session.h"
#include "web_session.h"

namespace kelm {
namespace {

using namespace std::chrono_literals;
using e2e::SessionOptions;
using e2e::TmuxSession;
using e2e::WebServer;

const std::string kDemoQuestion = "ВЫПОЛНИТЬ ДЕМОНСТРАЦИОННУЮ ПРОГРАММУ y/n ? ";

std::string describe(const std::vector<std::vector<e2e::CellView>>& a, const std::vector<std::vector<e2e::CellView>>& b) {
    for (size_t r = 0; r < a.size() && r < b.size(); ++r)
        for (size_t c = 0; c < a[r].size() && c < b[r].size(); ++c) {
            const auto &x = a[r][c], &y = b[r][c];
            if (x.ch != y.ch || x.style.fg != y.style.fg || x.style.bg != y.style.bg || x.style.blink != y.style.blink)
                return "row " + std::to_string(r + 1) + " col " + std::to_string(c + 1) + ": '" + x.ch + "' " +
                       std::to_string(x.style.fg) + "/" + std::to_string(x.style.bg) + " here, '" + y.ch + "' " +
                       std::to_string(y.style.fg) + "/" + std::to_string(y.style.bg) + " through the server";
        }
    return a.size() == b.size() ? "" : "another number of rows";
}

// The program on the machine and the thin client, typed into alike.
struct SideBySide {
    explicit SideBySide(const WebServer& server)
        : local(SessionOptions()), remote(SessionOptions().arguments({"connect", server.url()})) {}

    void answer(const std::string& text) {
        local.answer(text);
        remote.answer(text);
    }
    // Waits until both show `text` (on `row` when given) and then the same cells, colours included.
    // An empty `text`: until the same cells.
    void expectSame(const std::string& text, int row, const std::string& what) {
        if (!text.empty()) {
            ASSERT_TRUE(local.waitFor(text, 30s, row)) << what << "\n" << local.dump();
            ASSERT_TRUE(remote.waitFor(text, 30s, row)) << what << "\n" << remote.dump();
        }
        std::string why;
        const auto end = std::chrono::steady_clock::now() + 15s;
        do {
            why = describe(local.cells(), remote.cells());
            if (why.empty()) return;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < end);
        FAIL() << what << ": " << why << "\nhere:\n" << local.dump() << "\nthrough the server:\n" << remote.dump();
    }

    TmuxSession local;
    TmuxSession remote;
};

struct Step {
    std::string answer;  // typed, then Enter
    std::string waitFor;
    int row;
};

TEST(ConnectE2E, DemonstrationScreenForScreenAsOnTheMachine) {
    WebServer server;
    SideBySide s(server);
    s.expectSame(kDemoQuestion, 24, "the title screen");
    const Step steps[] = {
        {"y", "ГОТОВЫ ЛИ ВЫ К ВВОДУ ДАННЫХ y/n ? ", 23},
        {"", "Нажмите клавишу <ENTER> для продолжения работы? ", 24},
        {"", "ПРОВОДИТЬ ОПТИМИЗАЦИЮ (y/n)? ", 23},
        {"y", "Нажмите клавишу <ENTER> для продолжения работы? ", 24},
        {"", "ВЫДАТЬ НА ЭКРАН ГРАФИК ИЗМЕНЕНИЯ ТЕМПЕРАТУР ТЕПЛОНОСИТЕЛЕЙ (y/n)? ", 25},
        {"y", "Н А Ж М И Т Е   ' E N T E R ' ?", 25},
        {"", "ПОВТОРИТЬ ПРОГРАММУ - (y/n)? ", 10},
    };
    for (const Step& step : steps) {
        s.answer(step.answer);
        s.expectSame(step.waitFor, step.row, "after '" + step.answer + "', at " + step.waitFor);
        if (HasFatalFailure()) return;
    }
    s.answer("n");
    EXPECT_EQ(s.local.waitForExit(20s), 0);
    EXPECT_EQ(s.remote.waitForExit(20s), 0) << s.remote.dump();
    EXPECT_EQ(s.remote.sttyAfterExit(), s.remote.sttyBefore());
}

std::string typedNumber(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The files of the last print: the names (as the folder has them) and what each holds.
bool waitForFiles(const TmuxSession& t, std::size_t count) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (t.printedFiles().size() < count && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    return t.printedFiles().size() >= count;
}

TEST(ConnectE2E, StudentsRoadWithARussianNameAndItsPrintsAsOnTheMachine) {
    const SolvedVariant solved = solveVariant(213);
    ASSERT_TRUE(solved.computed);
    const auto refs = referenceRanges(solved.task);
    const auto ref = [&](const char* name) {
        for (const auto& r : refs)
            if (std::string(r.name) == name) return typedNumber(r.reference);
        ADD_FAILURE() << "no reference " << name;
        return std::string("0");
    };
    std::vector<std::string> form = {"Иванов Пётр", "ТМ-21"};
    for (const char* n : {"g1", "shellDiam", "DVN", "tubeCount", "DST", "wallConductivity"}) form.push_back(ref(n));
    form.push_back("n");
    form.insert(form.end(), {ref("t1In"), ref("t1Out"), "1"});
    for (const char* n : {"t1Mean", "cp1", "lambda1", "mu1", "rho1", "beta1"}) form.push_back(ref(n));
    form.push_back("n");
    form.insert(form.end(), {ref("t2In"), ref("t2Out"), "1"});
    for (const char* n : {"t2Mean", "cp2", "lambda2", "mu2", "rho2", "beta2"}) form.push_back(ref(n));

    // The form is typed faster than a student types.
    WebServer server({"--keys-per-second", "1000"});
    SideBySide s(server);
    s.expectSame(kDemoQuestion, 24, "the title screen");
    s.answer("n");
    s.expectSame("ГОТОВЫ ЛИ ВЫ К ВВОДУ ДАННЫХ y/n ? ", 0, "the readiness question");
    s.answer("");
    s.expectSame("Номер варианта?", 0, "the variant's question");
    s.answer("213");
    // The form, every answer's screen the same.
    for (const std::string& a : form) {
        s.answer(a);
        s.expectSame("", 0, "after '" + a + "' in the form");
        if (HasFatalFailure()) return;
    }
    s.answer("n");
    s.expectSame("Нажмите клавишу <ENTER> для продолжения работы? ", 24, "the input data");
    s.answer("");
    s.expectSame("ВВЕДИТЕ РАСЧИТАННОЕ ЗНАЧЕНИЕ ПЛОЩАДИ", 0, "the area question");
    s.answer(typedNumber(static_cast<double>(solved.result.Fzad) * 1.1));
    s.expectSame("Нажмите клавишу <ENTER> для продолжения работы? ", 24, "the given design");
    s.answer("");
    s.expectSame("ПРОВОДИТЬ ОПТИМИЗАЦИЮ (y/n)? ", 23, "the optimization question");
    s.answer("y");
    s.expectSame("Нажмите клавишу <ENTER> для продолжения работы? ", 24, "the search");
    s.answer("");
    s.expectSame("ВЫДАТЬ НА ЭКРАН ГРАФИК", 25, "the results of both designs");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.remote.waitFor("Фамилия И.О.: Иванов Пётр", 1s, 1)) << s.remote.dump();

    // Ctrl+P saves the results table here and through the server into the same files.
    s.local.sendKey("C-p");
    s.remote.sendKey("C-p");
    ASSERT_TRUE(waitForFiles(s.local, 2));
    ASSERT_TRUE(waitForFiles(s.remote, 2)) << s.remote.dump();
    const std::regex name(R"(kelm-213-[0-9]{8}-[0-9]{6}\.(txt|png))");
    const auto here = s.local.printedFiles(), there = s.remote.printedFiles();
    ASSERT_EQ(there.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(std::regex_match(there[i], name)) << there[i];
        EXPECT_EQ(fileBytes(s.remote.printFolder() + "/" + there[i]), fileBytes(s.local.printFolder() + "/" + here[i]))
            << there[i];
    }
    // A second print of the same second gets the next free name, as on the machine.
    s.remote.sendKey("F12");
    ASSERT_TRUE(waitForFiles(s.remote, 4)) << s.remote.dump();

    s.answer("y");
    s.expectSame("Н А Ж М И Т Е   ' E N T E R ' ?", 25, "the student's chart");
    s.remote.sendKey("C-p");
    ASSERT_TRUE(waitForFiles(s.remote, 5)) << s.remote.dump();
    s.answer("");
    s.expectSame("ПОВТОРИТЬ ПРОГРАММУ - (y/n)? ", 0, "the repeat question");
    s.answer("n");
    EXPECT_EQ(s.local.waitForExit(20s), 0);
    EXPECT_EQ(s.remote.waitForExit(20s), 0) << s.remote.dump();
}

// The hidden entry through the thin client: a blank for each typed character, cyan on cyan as on the
// machine, and nothing of the code anywhere in the client's terminal.
TEST(ConnectE2E, TheHiddenEntryHoldsNoTypedCharacter) {
    std::vector<std::string> form = {"Ivanov", "T-1"};
    for (int block = 0; block < 3; ++block) {
        if (block > 0) form.insert(form.end(), {"1", "1", "1"});
        for (int i = 0; i < 6; ++i) form.push_back("1");
        form.push_back("n");
    }
    WebServer server({"--keys-per-second", "1000"});
    SideBySide s(server);
    s.expectSame(kDemoQuestion, 24, "the title screen");
    for (const std::string& a : {std::string("n"), std::string(""), std::string("213")}) {
        s.answer(a);
        s.expectSame("", 0, "after '" + a + "'");
    }
    for (const std::string& a : form) {
        s.answer(a);
        s.expectSame("", 0, "after '" + a + "' in the form");
        if (HasFatalFailure()) return;
    }
    s.expectSame("НЕПРАВИЛЬНО ОПРЕДЕЛЕНЫ ИЛИ ВВЕДЕНЫ С ОШИБКАМИ ИСХОДНЫЕ ДАННЫЕ", 10, "the refused form");
    s.local.sendKeys("QjQ");
    s.remote.sendKeys("QjQ");
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (s.remote.cursor() != std::pair{14, 15} && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(s.remote.cursor(), (std::pair{14, 15})) << s.remote.dump();
    s.expectSame("", 0, "the typed code");
    EXPECT_EQ(s.remote.wholeBuffer().find("QjQ"), std::string::npos) << s.remote.wholeBuffer();
    s.local.sendEnter();
    s.remote.sendEnter();
    s.expectSame("Исходные данные для выполнения расчетов. ", 1, "the task let through");
}

// The server stops (and tells its sessions) or dies in the middle of a road: the client says so on
// the bottom row, ends at the next key with status 69, and leaves the terminal as it found it. The
// server that stops records the road as interrupted in its journal.
TEST(ConnectE2E, ServerGoingAwayMidRoadIsToldAndTheTerminalRestored) {
    const struct {
        int signal;
        const char* line;
    } cases[] = {{SIGTERM, "Сервер остановлен. Нажмите любую клавишу."},
                 {SIGKILL, "Сеанс на сервере уже закончен. Нажмите любую клавишу."}};
    for (const auto& c : cases) {
        char tmpl[] = "/tmp/kelm-connect-journal-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        const std::string folder = tmpl, journal = folder + "/journal.sqlite";
        if (const passwd* pw = ::geteuid() == 0 ? getpwnam("nobody") : nullptr) {
            ASSERT_EQ(::chown(folder.c_str(), pw->pw_uid, pw->pw_gid), 0);
        }
        WebServer server({"--journal", journal});
        TmuxSession t(SessionOptions().arguments({"connect", server.url()}));
        ASSERT_TRUE(t.waitFor(kDemoQuestion, 20s, 24)) << t.dump();
        t.answer("n");
        t.answer("");
        ASSERT_TRUE(t.waitFor("Номер варианта?", 20s)) << t.dump();
        t.answer("213");
        t.answer("Иванов");
        ASSERT_TRUE(t.waitFor("Иванов", 20s)) << t.dump();
        server.stop(c.signal);
        // A server that is gone without a word is waited for; a new one on its port no longer has
        // the session, and says so.
        std::unique_ptr<WebServer> next;
        if (c.signal == SIGKILL) {
            ASSERT_TRUE(t.waitFor("Связь прервана, восстанавливаю…", 20s, 25)) << t.dump();
            next = std::make_unique<WebServer>(std::vector<std::string>{}, server.port());
        }
        ASSERT_TRUE(t.waitFor(c.line, 20s, 25)) << c.signal << "\n" << t.dump();
        ASSERT_TRUE(t.waitFor("Иванов", 1s)) << "the screen stays as it was";
        t.sendKeys("x");
        EXPECT_EQ(t.waitForExit(20s), 69) << t.dump();
        EXPECT_EQ(t.sttyAfterExit(), t.sttyBefore());
        EXPECT_TRUE(t.cursorVisible());
        EXPECT_FALSE(t.alternateScreen());
        EXPECT_TRUE(t.waitFor("kelm: the connection to ws://127.0.0.1:", 5s)) << t.dump();
        if (c.signal == SIGTERM) {
            std::string csv;
            FILE* p = ::popen((std::string(KELM_BINARY) + " journal export --csv --journal " + journal + " 2>&1").c_str(), "r");
            char buf[4096];
            for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) csv.append(buf, n);
            if (p) ::pclose(p);
            EXPECT_NE(csv.find(",interrupted"), std::string::npos) << csv;
            EXPECT_NE(csv.find(",Сервер остановлен.,"), std::string::npos) << csv;  // what cut it off
        }
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
}

// Ctrl+C and the signals end the session on the server and the client with the program's statuses.
TEST(ConnectE2E, InterruptAndSignalsEndTheSessionThereWithTheProgramsStatus) {
    WebServer server;
    const struct {
        int signal;  // 0: Ctrl+C typed
        int status;
    } cases[] = {{0, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    // The session processes that ended as on Ctrl+C, by the server's log.
    const auto interrupted = [&] {
        const std::string log = server.log();
        std::size_t n = 0;
        for (auto at = log.find("ended (status 130)"); at != std::string::npos; at = log.find("ended (status 130)", at + 1))
            ++n;
        return n;
    };
    std::size_t ended = 0;
    for (const auto& c : cases) {
        TmuxSession t(SessionOptions().arguments({"connect", server.url()}));
        ASSERT_TRUE(t.waitFor(kDemoQuestion, 20s, 24)) << t.dump();
        if (c.signal == 0)
            t.sendKey("C-c");
        else
            t.signalProgram(c.signal);
        EXPECT_EQ(t.waitForExit(20s), c.status) << c.signal << "\n" << t.dump();
        EXPECT_EQ(t.sttyAfterExit(), t.sttyBefore());
        ++ended;
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (interrupted() < ended && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
        EXPECT_EQ(interrupted(), ended) << server.log();
    }
}

// A lab machine pointed at its server (KELM_SERVER, as /etc/kelm/server names it): plain `kelm` is
// the server's thin client, and the options of the program on the machine are refused.
TEST(ConnectE2E, PlainKelmOnALabMachineIsTheServersClient) {
    WebServer server;
    const std::vector<std::string> pointed = {"env", "KELM_SERVER=" + server.url()};
    {
        TmuxSession t(SessionOptions().arguments({}).runBy(pointed));
        ASSERT_TRUE(t.waitFor(kDemoQuestion, 20s, 24)) << t.dump();
        EXPECT_EQ(server.sessions().size(), 1u) << server.log();
        t.sendKey("C-c");
        EXPECT_EQ(t.waitForExit(20s), 130) << t.dump();
    }
    TmuxSession t(SessionOptions().arguments({"--pause-step-us", "0"}).runBy(pointed));
    EXPECT_EQ(t.waitForExit(20s), 2) << t.dump();
    EXPECT_TRUE(t.waitFor("kelm: unknown argument '--pause-step-us'", 5s)) << t.dump();
    EXPECT_EQ(server.sessions().size(), 1u);
}

// Each option of the program on the machine that takes a value, given with its value, still makes
// plain `kelm` the lab machine's thin client (its value is no subcommand), which refuses the option.
TEST(ConnectE2E, EveryValuedOptionOfTheProgramIsRefusedByTheLabMachinesClient) {
    const std::vector<std::string> pointed = {"env", "KELM_SERVER=ws://127.0.0.1:1/"};
    const std::vector<std::string> cases[] = {
        {"--pause-step-us", "0"}, {"--journal", "off"}, {"--spool", "/tmp"}, {"--config", "/nowhere/code"}};
    for (const auto& c : cases) {
        TmuxSession t(SessionOptions().arguments(c).runBy(pointed));
        EXPECT_EQ(t.waitForExit(20s), 2) << c[0] << "\n" << t.dump();
        EXPECT_TRUE(t.waitFor("kelm: unknown argument '" + c[0] + "'", 5s)) << t.dump();
    }
}

// Nobody listening, or a server that has no session there: one line, status 69, the terminal untouched.
TEST(ConnectE2E, NoServerIsOneLineAndStatus69) {
    WebServer server;
    const std::string port = std::to_string(server.port());
    const struct {
        std::string url;
        const char* line;
    } cases[] = {{"ws://127.0.0.1:1/", "kelm: cannot reach 127.0.0.1:1: Connection refused"},
                 {"ws://127.0.0.1:" + port + "/nothing", "/nothing is no kelm session"}};
    for (const auto& c : cases) {
        TmuxSession t(SessionOptions().arguments({"connect", c.url}));
        EXPECT_EQ(t.waitForExit(20s), 69) << t.dump();
        EXPECT_TRUE(t.waitFor(c.line, 5s)) << t.dump();
        EXPECT_EQ(t.sttyAfterExit(), t.sttyBefore());
    }
}


// A hostile server on a loopback port, for one client: it greets, then sends escape sequences in its
// notices and its end (a clipboard write, a window title), and print files nobody asked for, twenty
// of about 1 MiB before the print key and more after its one print.
class HostileServer {
  public:
    HostileServer() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    ~HostileServer() {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        if (thread_.joinable()) thread_.join();
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    static constexpr const char* kEscapes = "\x1b]52;c;aGlqYWNrZWQ=\x07\x1b]0;owned\x07\x1b[2J\xc2\x9b" "31m";

  private:
    void serve() {
        namespace ws = boost::beast::websocket;
        using namespace protocol;
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket socket(ioc_);
        acceptor_.accept(socket, ec);
        if (ec) return;
        ws::stream<boost::asio::ip::tcp::socket> s(std::move(socket));
        s.accept(ec);
        if (ec) return;
        s.binary(true);
        const auto send = [&](const Message& m) {
            const std::string bytes = encode(m);
            s.write(boost::asio::buffer(bytes), ec);
        };
        send(Hello{});
        send(Notice{std::string("Notice ") + kEscapes + "end"});
        const std::string big(kMaxFramedMessage - 64, 'x');
        for (int i = 0; i < 20 && !ec; ++i)
            send(PrintFile{"kelm-213-20270102-1000" + std::to_string(10 + i) + ".txt", big});
        // The print key's message, then the one print and more after it.
        for (;;) {
            boost::beast::flat_buffer buffer;
            s.read(buffer, ec);
            if (ec) return;
            const Decoded d = decode(boost::beast::buffers_to_string(buffer.data()));
            if (d.message && *d.message == Message{KeyMsg{KeyCode::Print}}) break;
        }
        send(PrintFile{"kelm-213-20270102-110000.txt", "the screen\n"});
        send(PrintFile{"kelm-213-20270102-110000.png", "not really a picture"});
        for (int i = 0; i < 5 && !ec; ++i)
            send(PrintFile{"kelm-213-20270102-1200" + std::to_string(10 + i) + ".txt", "unasked\n"});
        send(Notice{std::string("Second ") + kEscapes + "notice"});
        std::this_thread::sleep_for(500ms);
        send(End{0, std::string("The end ") + kEscapes + "here"});
        s.close(ws::close_code::normal, ec);
    }
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

// The thin client against that server: no escape sequence of the server's reaches the terminal (the
// title and the clipboard stay as they were), and only the print that the user asked for is saved.
TEST(ConnectE2E, AHostileServerNeitherWritesToTheTerminalNorFillsTheFolder) {
    HostileServer server;
    TmuxSession t(SessionOptions().arguments({"connect", server.url()}));
    const std::string title = t.paneTitle();
    if (!t.waitFor("Notice ]52;c;aGlqYWNrZWQ=]0;owned[2J31mend", 15s, 25)) {
        t.sendKeys("x");
        t.waitForExit(5s);
        FAIL() << t.dump();
    }
    std::this_thread::sleep_for(300ms);  // the unasked files have come by now
    EXPECT_TRUE(t.printedFiles().empty());
    t.sendKey("C-p");
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (!t.waitFor("Second ", 100ms, 25) && std::chrono::steady_clock::now() < end) {
    }
    const std::optional<int> status = t.waitForExit(20s);
    EXPECT_EQ(status, 0) << t.dump();
    EXPECT_EQ(t.printedFiles(), (std::vector<std::string>{"kelm-213-20270102-110000.png",
                                                          "kelm-213-20270102-110000.txt"}));
    EXPECT_TRUE(t.waitFor("The end ]52;c;aGlqYWNrZWQ=]0;owned[2J31mhere", 5s)) << t.dump();
    EXPECT_EQ(t.paneTitle(), title);
    EXPECT_EQ(t.pasteBuffers(), "");
}

// A cut of 4 s between the thin client and its server: the status line says it is reconnecting, the
// same session comes back with its screen, and the road goes on to its end.
TEST(ConnectE2E, TheSessionComesBackAcrossACut) {
    WebServer server;
    e2e::TcpRelay relay(server.port());
    TmuxSession t(SessionOptions().arguments({"connect", relay.url()}));
    ASSERT_TRUE(t.waitFor(kDemoQuestion, 20s, 24)) << t.dump();
    t.answer("n");
    t.answer("");
    ASSERT_TRUE(t.waitFor("Номер варианта?", 20s)) << t.dump();
    relay.cut(4s);
    ASSERT_TRUE(t.waitFor("Связь прервана, восстанавливаю…", 30s)) << t.dump();
    // Back: the line says so, the screen is the same one.
    ASSERT_TRUE(t.waitFor("Связь восстановлена.", 30s)) << t.dump() << server.log();
    ASSERT_TRUE(t.waitFor("Номер варианта?", 5s)) << t.dump();
    t.answer("213");
    ASSERT_TRUE(t.waitFor("Фамилия И.О.: ", 20s, 1)) << t.dump();
    EXPECT_EQ(server.sessions().size(), 1u) << "the same session";
    EXPECT_TRUE(server.logShows("resumed for 127.0.0.1")) << server.log();
}

}  // namespace
}  // namespace kelm
