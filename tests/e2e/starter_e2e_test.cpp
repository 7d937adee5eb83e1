// The session starter of `kelm serve`: the built binary's starter forks sessions that speak the
// remote protocol on the socket they were given, tells how each ended, and is given up when it dies.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include <algorithm>
#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "../dialog_model.h"
#include "protocol/protocol.h"
#include "serve/starter.h"
#include "web_session.h"
#include "ws_client.h"

namespace kelm {
namespace {

using namespace std::chrono_literals;
using serve::Starter;
using serve::StarterReport;

// The next whole message from the session's socket, waiting at most `timeout`.
std::optional<std::string> nextMessage(int fd, protocol::FrameReader& reader, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto m = reader.next()) return m;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        reader.feed({buf, static_cast<std::size_t>(n)});
    }
}

// A session forked on `fd`: its pid from the Started report (−1 when the starter is gone or gave
// none within 20 s); Ended reports that come meanwhile go to `ended`.
pid_t spawn(Starter& z, int fd, const serve::SessionRequest& request, std::map<pid_t, int>& ended) {
    if (!z.request(fd, request)) return -1;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!z.gone() && std::chrono::steady_clock::now() < end) {
        while (auto r = z.readReport()) {
            if (r->kind == StarterReport::Started) return r->pid;
            ended[r->pid] = r->status;
        }
        pollfd p{z.socket(), POLLIN, 0};
        ::poll(&p, 1, 100);
    }
    return -1;
}

// The Ended reports of these sessions by pid, waiting at most `timeout` for all of them.
std::map<pid_t, int> endedReports(Starter& z, const std::vector<pid_t>& pids, std::chrono::milliseconds timeout,
                                  std::map<pid_t, int> ended = {}) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (ended.size() < pids.size() && std::chrono::steady_clock::now() < end) {
        while (auto r = z.readReport())
            if (r->kind == StarterReport::Ended) ended[r->pid] = r->status;
        pollfd p{z.socket(), POLLIN, 0};
        ::poll(&p, 1, 100);
    }
    return ended;
}

// The sanitizers' shadow memory needs more address space than a session is given.
#ifdef KELM_SANITIZED
constexpr std::int64_t kMemoryLimit = 0;
#else
constexpr std::int64_t kMemoryLimit = 512L << 20;
#endif

TEST(StarterE2E, ForksSessionsThatPlayOnTheirSocketAndTellsHowTheyEnded) {
    Starter z;
    ASSERT_TRUE(z.start(KELM_BINARY));
    std::vector<pid_t> pids;
    std::vector<int> sockets;
    std::map<pid_t, int> early;
    for (int i = 0; i < 3; ++i) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        const pid_t pid = spawn(z, sv[1], {0, kMemoryLimit, 60}, early);
        ::close(sv[1]);
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
        sockets.push_back(sv[0]);
    }
    // Each session starts with Hello and the title screen, and its limits are its own.
    for (std::size_t i = 0; i < pids.size(); ++i) {
        protocol::FrameReader reader;
        const auto hello = nextMessage(sockets[i], reader, 20s);
        ASSERT_TRUE(hello.has_value());
        EXPECT_EQ(static_cast<protocol::Type>(static_cast<unsigned char>((*hello)[0])), protocol::Type::Hello);
        const auto screen = nextMessage(sockets[i], reader, 20s);
        ASSERT_TRUE(screen.has_value());
        rlimit r{};
        ASSERT_EQ(::prlimit(pids[i], RLIMIT_CPU, nullptr, &r), 0);
        EXPECT_EQ(r.rlim_cur, 60u);
        ASSERT_EQ(::prlimit(pids[i], RLIMIT_AS, nullptr, &r), 0);
        EXPECT_EQ(r.rlim_cur, kMemoryLimit > 0 ? static_cast<rlim_t>(kMemoryLimit) : RLIM_INFINITY);
    }
    // Ctrl+C from the viewer: status 130; the socket's end: 129; a kill: the signal.
    const std::string ctrlC = protocol::frame(protocol::encode(protocol::KeyMsg{protocol::KeyCode::Interrupt}));
    ASSERT_EQ(::send(sockets[0], ctrlC.data(), ctrlC.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ctrlC.size()));
    ::close(sockets[1]);
    ::kill(pids[2], SIGKILL);
    const auto ended = endedReports(z, pids, 20s, early);
    ASSERT_EQ(ended.size(), 3u);
    const int a = ended.at(pids[0]), b = ended.at(pids[1]), c = ended.at(pids[2]);
    EXPECT_TRUE(WIFEXITED(a) && WEXITSTATUS(a) == 130) << a;
    EXPECT_TRUE(WIFEXITED(b) && WEXITSTATUS(b) == 129) << b;
    EXPECT_TRUE(WIFSIGNALED(c) && WTERMSIG(c) == SIGKILL) << c;
    ::close(sockets[0]);
    ::close(sockets[2]);

    // A starter that is gone starts nothing, and says so at once.
    ::kill(z.pid(), SIGKILL);
    ASSERT_EQ(::waitpid(z.pid(), nullptr, 0), z.pid());
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    EXPECT_EQ(spawn(z, sv[1], {0, 0, 0}, early), -1);
    EXPECT_TRUE(z.gone());
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST(StarterE2E, EndsWithItsSocketAndTakesItsSessionsWithIt) {
    pid_t starter = -1, session = -1;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    {
        Starter z;
        ASSERT_TRUE(z.start(KELM_BINARY));
        starter = z.pid();
        std::map<pid_t, int> ended;
        session = spawn(z, sv[1], {0, 0, 0}, ended);
        ASSERT_GT(session, 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The session's process is gone: its socket ends (the starter and the session held its other end).
    ::close(sv[1]);
    protocol::FrameReader reader;
    const auto end = std::chrono::steady_clock::now() + 20s;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < end) {
        char buf[4096];
        pollfd p{sv[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) ended = ::recv(sv[0], buf, sizeof buf, 0) <= 0;
    }
    EXPECT_TRUE(ended) << "session " << session << " still holds its socket";
    ::close(sv[0]);
}

pid_t parentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    return close == std::string::npos ? -1 : std::atoi(stat.c_str() + close + 4);
}

// Whether the client shows the dialog's screen after these answers (the default instructor code).
bool showsAfter(e2e::WsClient& c, const std::vector<std::string>& answers) {
    setenv("KELM_CONFIG", "/nonexistent/kelm-config", 1);
    const testing_model::DialogModel m(answers, "", OverrideCode::load());
    unsetenv("KELM_CONFIG");
    return c.until([&] { return c.replica.text() == m.con.textScreen() && c.replica.cursor().shown; });
}
bool showsTitle(e2e::WsClient& c) { return showsAfter(c, {}); }

// The descriptors a process holds, as "0 1 2 3".
std::string descriptorsOf(pid_t pid) {
    std::vector<int> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        fds.push_back(std::atoi(e.path().filename().c_str()));
    std::sort(fds.begin(), fds.end());
    std::string out;
    for (const int fd : fds) out += (out.empty() ? "" : " ") + std::to_string(fd);
    return out;
}

// One GET of the page on a connection of its own: its status, and how long the answer took.
std::pair<int, std::chrono::milliseconds> getPage(int port) {
    namespace net = boost::asio;
    const auto began = std::chrono::steady_clock::now();
    net::io_context ioc;
    net::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) return {0, {}};
    timeval tv{20, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    net::write(s, net::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")), ec);
    std::string answer(64, '\0');
    answer.resize(s.read_some(net::buffer(answer), ec));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    return {answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0, took};
}

TEST(StarterE2E, SessionsOutliveAKilledStarterAndNewOnesStartWithoutIt) {
    e2e::WebServer server;
    e2e::WsClient first(server.port());
    ASSERT_TRUE(first.open()) << first.error();
    ASSERT_TRUE(showsTitle(first));
    ASSERT_EQ(server.sessions().size(), 1u);
    const pid_t session = server.sessions()[0];
    const pid_t starter = parentOf(session);
    ASSERT_GT(starter, 1);
    ASSERT_NE(starter, server.pid()) << "the session is the starter's child";
    // Neither the starter nor its session holds anything of the server's (its listening socket).
    EXPECT_EQ(descriptorsOf(starter), "0 1 2 3 4") << "and its own signalfd";
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(starter) + "/fd/4").string(),
              "anon_inode:[signalfd]");
    EXPECT_EQ(descriptorsOf(session), "0 1 2 3");
    ::kill(starter, SIGKILL);
    EXPECT_TRUE(server.logShows("the session starter ended")) << server.log();
    // Its session goes on, adopted by the server, and plays on.
    first.answer("y");
    EXPECT_TRUE(showsAfter(first, {"y"}));
    EXPECT_EQ(parentOf(session), server.pid());
    e2e::WsClient second(server.port());
    ASSERT_TRUE(second.open()) << second.error();
    ASSERT_TRUE(showsTitle(second));
    ASSERT_EQ(server.sessions().size(), 2u);
    EXPECT_EQ(parentOf(server.sessions()[1]), server.pid()) << "a program of its own, the server's child";
    EXPECT_EQ(descriptorsOf(server.sessions()[1]), "0 1 2 3");
    // The adopted session's end is the server's to reap and tell.
    first.close();
    EXPECT_TRUE(server.logShows("session " + std::to_string(session) + " ended (signal 9)")) << server.log();
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(StarterE2E, AStalledStarterDelaysNoPageAndNoRunningSession) {
    e2e::WebServer server;
    e2e::WsClient first(server.port());
    ASSERT_TRUE(first.open()) << first.error();
    ASSERT_TRUE(showsTitle(first));
    const pid_t starter = parentOf(server.sessions()[0]);
    ASSERT_NE(starter, server.pid());
    const auto stalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(starter, SIGSTOP), 0);
    // A new student waits a moment for the starter, then gets a session of the server's own; the
    // page meanwhile answers at once.
    std::optional<e2e::WsClient> second;
    std::thread opener([&] { second.emplace(server.port()); });
    const auto [status, took] = getPage(server.port());
    opener.join();
    EXPECT_EQ(status, 200);
    std::cout << "[ measured ] the page with a stalled starter: " << took.count() << " ms\n";
    EXPECT_LT(took, 2000ms) << "the server waited for its starter";
    ASSERT_TRUE(second->open()) << second->error();
    ASSERT_TRUE(showsTitle(*second));
    EXPECT_EQ(parentOf(server.sessions().back()), server.pid());
    EXPECT_TRUE(server.logShows("the session starter has not answered")) << server.log();
    // The running session plays on while the starter stays stalled past any wait for it.
    std::this_thread::sleep_until(stalled + 8s);
    first.answer("y");
    EXPECT_TRUE(showsAfter(first, {"y"}));
    ASSERT_EQ(::kill(starter, SIGCONT), 0);
    // Once it has answered what it was asked, it starts sessions again.
    EXPECT_TRUE(server.logShows("the session starter answered late")) << server.log();
    bool fromStarter = false;
    std::vector<std::unique_ptr<e2e::WsClient>> more;
    for (int i = 0; i < 5 && !fromStarter; ++i) {
        more.push_back(std::make_unique<e2e::WsClient>(server.port()));
        ASSERT_TRUE(more.back()->open()) << more.back()->error();
        ASSERT_TRUE(showsTitle(*more.back()));
        fromStarter = parentOf(server.sessions().back()) == starter;
    }
    EXPECT_TRUE(fromStarter) << server.log();
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace kelm
