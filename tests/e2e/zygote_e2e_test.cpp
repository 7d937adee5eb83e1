// The session starter of `kelm serve`: the built binary's zygote forks sessions that speak the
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

#include <fstream>

#include "../dialog_model.h"
#include "frontend/remote/protocol.h"
#include "serve/zygote.h"
#include "web_session.h"
#include "ws_client.h"

namespace kelm {
namespace {

using namespace std::chrono_literals;
using serve::Zygote;
using serve::ZygoteReport;

// The next whole message from the session's socket, waiting at most `timeout`.
std::optional<std::string> nextMessage(int fd, remote::FrameReader& reader, std::chrono::milliseconds timeout) {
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

// The Ended reports of these sessions by pid, waiting at most `timeout` for all of them.
std::map<pid_t, int> endedReports(Zygote& z, const std::vector<pid_t>& pids, std::chrono::milliseconds timeout) {
    std::map<pid_t, int> ended;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (ended.size() < pids.size() && std::chrono::steady_clock::now() < end) {
        while (auto r = z.takeEnded()) ended[r->pid] = r->status;
        while (auto r = z.readReport())
            if (r->kind == ZygoteReport::Ended) ended[r->pid] = r->status;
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

TEST(ZygoteE2E, ForksSessionsThatPlayOnTheirSocketAndTellsHowTheyEnded) {
    Zygote z;
    ASSERT_TRUE(z.start(KELM_BINARY));
    std::vector<pid_t> pids;
    std::vector<int> sockets;
    for (int i = 0; i < 3; ++i) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        const pid_t pid = z.spawn(sv[1], {0, kMemoryLimit, 60});
        ::close(sv[1]);
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
        sockets.push_back(sv[0]);
    }
    // Each session starts with Hello and the title screen, and its limits are its own.
    for (std::size_t i = 0; i < pids.size(); ++i) {
        remote::FrameReader reader;
        const auto hello = nextMessage(sockets[i], reader, 20s);
        ASSERT_TRUE(hello.has_value());
        EXPECT_EQ(static_cast<remote::Type>(static_cast<unsigned char>((*hello)[0])), remote::Type::Hello);
        const auto screen = nextMessage(sockets[i], reader, 20s);
        ASSERT_TRUE(screen.has_value());
        rlimit r{};
        ASSERT_EQ(::prlimit(pids[i], RLIMIT_CPU, nullptr, &r), 0);
        EXPECT_EQ(r.rlim_cur, 60u);
        ASSERT_EQ(::prlimit(pids[i], RLIMIT_AS, nullptr, &r), 0);
        EXPECT_EQ(r.rlim_cur, kMemoryLimit > 0 ? static_cast<rlim_t>(kMemoryLimit) : RLIM_INFINITY);
    }
    // Ctrl+C from the viewer: status 130; the socket's end: 129; a kill: the signal.
    const std::string ctrlC = remote::frame(remote::encode(remote::KeyMsg{remote::KeyCode::Interrupt}));
    ASSERT_EQ(::send(sockets[0], ctrlC.data(), ctrlC.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ctrlC.size()));
    ::close(sockets[1]);
    ::kill(pids[2], SIGKILL);
    const auto ended = endedReports(z, pids, 20s);
    ASSERT_EQ(ended.size(), 3u);
    const int a = ended.at(pids[0]), b = ended.at(pids[1]), c = ended.at(pids[2]);
    EXPECT_TRUE(WIFEXITED(a) && WEXITSTATUS(a) == 130) << a;
    EXPECT_TRUE(WIFEXITED(b) && WEXITSTATUS(b) == 129) << b;
    EXPECT_TRUE(WIFSIGNALED(c) && WTERMSIG(c) == SIGKILL) << c;
    ::close(sockets[0]);
    ::close(sockets[2]);

    // A zygote that is gone starts nothing, and says so at once.
    ::kill(z.pid(), SIGKILL);
    ASSERT_EQ(::waitpid(z.pid(), nullptr, 0), z.pid());
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    EXPECT_EQ(z.spawn(sv[1], {0, 0, 0}), -1);
    EXPECT_TRUE(z.gone());
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST(ZygoteE2E, EndsWithItsSocketAndTakesItsSessionsWithIt) {
    pid_t zygote = -1, session = -1;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    {
        Zygote z;
        ASSERT_TRUE(z.start(KELM_BINARY));
        zygote = z.pid();
        session = z.spawn(sv[1], {0, 0, 0});
        ASSERT_GT(session, 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(zygote, &status, 0), zygote);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The session's process is gone: its socket ends (the zygote and the session held its other end).
    ::close(sv[1]);
    remote::FrameReader reader;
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

bool showsTitle(e2e::WsClient& c) {
    setenv("KELM_CONFIG", "/nonexistent/kelm-config", 1);
    const testing_model::DialogModel title({}, "", OverrideCode::load());
    unsetenv("KELM_CONFIG");
    return c.until([&] { return c.replica.text() == title.con.textScreen() && c.replica.cursor().shown; });
}

TEST(ZygoteE2E, TheServerStartsSessionsOfItsOwnWhenItsStarterIsGone) {
    e2e::WebServer server;
    e2e::WsClient first(server.port());
    ASSERT_TRUE(first.open()) << first.error();
    ASSERT_TRUE(showsTitle(first));
    ASSERT_EQ(server.sessions().size(), 1u);
    const pid_t starter = parentOf(server.sessions()[0]);
    ASSERT_GT(starter, 1);
    ASSERT_NE(starter, server.pid()) << "the session is the starter's child";
    ::kill(starter, SIGKILL);
    // Its session goes with it, and the server says so.
    EXPECT_TRUE(server.logShows("the session starter ended")) << server.log();
    EXPECT_TRUE(server.logShows("session " + std::to_string(server.sessions()[0]) + " ended (signal 9)"))
        << server.log();
    e2e::WsClient second(server.port());
    ASSERT_TRUE(second.open()) << second.error();
    ASSERT_TRUE(showsTitle(second));
    ASSERT_EQ(server.sessions().size(), 2u);
    EXPECT_EQ(parentOf(server.sessions()[1]), server.pid()) << "a program of its own, the server's child";
}

}  // namespace
}  // namespace kelm
