// `kelm serve` under one greedy or hostile client: half-open request heads and sessions bounded per
// client address, heads that time out, and the descriptor limit of a service (a soft limit of 1024)
// met with a "server full" page instead of a hang or a spinning processor.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "web_session.h"
#include "ws_client.h"

namespace kelm {
namespace {

using namespace std::chrono_literals;
using e2e::WebServer;
using e2e::WsClient;

// The test's own descriptors raised to its hard limit; false when that is below `needed`.
bool descriptorsFor(long needed) {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_max < static_cast<rlim_t>(needed)) return false;
    r.rlim_cur = r.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
}

// A TCP connection to 127.0.0.1:port from the loopback address `from`; −1 when it cannot be made.
int connectFrom(const std::string& from, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<unsigned short>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connections from `from` that each send the start of a request head and never its end.
std::vector<int> halfOpenHeads(const std::string& from, int port, int count) {
    const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = connectFrom(from, port);
        if (fd < 0) break;
        if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) {
            ::close(fd);
            break;
        }
        fds.push_back(fd);
    }
    return fds;
}

void closeAll(std::vector<int>& fds) {
    for (const int fd : fds) ::close(fd);
    fds.clear();
}

// How many of the connections the server has closed, waiting at most `timeout` for `atLeast`.
std::size_t closedByServer(const std::vector<int>& fds, std::size_t atLeast, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::vector<bool> closed(fds.size(), false);
    std::size_t n = 0;
    for (;;) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (closed[i]) continue;
            char buf[256];
            const ssize_t got = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed[i] = true, ++n;
        }
        if (n >= atLeast || std::chrono::steady_clock::now() > end) return n;
        std::this_thread::sleep_for(100ms);
    }
}

// The answer to one GET of the page from `from`: its status line and body ("" when none came).
std::string pageFrom(const std::string& from, int port) {
    const int fd = connectFrom(from, port);
    if (fd < 0) return {};
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

// The status line of the answer to a WebSocket handshake from `from`.
std::string upgradeFrom(const std::string& from, int port) {
    const int fd = connectFrom(from, port);
    if (fd < 0) return {};
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string req =
        "GET /session HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    const std::string answer = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    return answer.substr(0, answer.find('\r'));
}

// The processor time the process has used (user and system), from /proc.
std::chrono::milliseconds cpuTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    std::size_t at = stat.rfind(')') + 2;
    for (int field = 3; field < 14; ++field) at = stat.find(' ', at) + 1;
    const long utime = std::atol(stat.c_str() + at);
    const long stime = std::atol(stat.c_str() + stat.find(' ', at) + 1);
    return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

TEST(ServeLimitsE2E, HalfOpenHeadsFromOneAddressLockNoOtherStudentOut) {
    if (!descriptorsFor(2000)) GTEST_SKIP() << "fewer than 2000 descriptors for the test";
    WebServer server;
    std::vector<int> heads = halfOpenHeads("127.0.0.1", server.port(), 1500);
    ASSERT_EQ(heads.size(), 1500u);
    // Beyond its share the address's connections are closed at once.
    EXPECT_GE(closedByServer(heads, 1500 - 256, 20s), 1500u - 256) << server.log();
    WsClient student(server.port(), std::nullopt, "127.0.0.2");
    ASSERT_TRUE(student.open()) << student.error();
    EXPECT_TRUE(student.until([&] { return student.replica.cursor().shown; }));
    EXPECT_NE(pageFrom("127.0.0.3", server.port()).find("HTTP/1.1 200"), std::string::npos);
    // The heads it keeps time out well before the half minute they once had.
    EXPECT_EQ(closedByServer(heads, heads.size(), 15s), heads.size());
    closeAll(heads);
}

TEST(ServeLimitsE2E, OneAddressHoldsNoMoreSessionsThanItMay) {
    WebServer server({"--max-sessions-per-address", "2"});
    EXPECT_NE(server.startLine().find("2 from one address"), std::string::npos) << server.startLine();
    WsClient a(server.port(), std::nullopt, "127.0.0.5"), b(server.port(), std::nullopt, "127.0.0.5");
    ASSERT_TRUE(a.open()) << a.error();
    ASSERT_TRUE(b.open()) << b.error();
    ASSERT_TRUE(a.until([&] { return a.replica.cursor().shown; }));
    ASSERT_TRUE(b.until([&] { return b.replica.cursor().shown; }));
    WsClient c(server.port(), std::nullopt, "127.0.0.5");
    EXPECT_FALSE(c.open());
    EXPECT_EQ(upgradeFrom("127.0.0.5", server.port()), "HTTP/1.1 503 Service Unavailable") << server.log();
    EXPECT_NE(pageFrom("127.0.0.5", server.port()).find("HTTP/1.1 503"), std::string::npos);
    EXPECT_TRUE(server.logShows("--max-sessions-per-address")) << server.log();
    WsClient other(server.port(), std::nullopt, "127.0.0.6");
    ASSERT_TRUE(other.open()) << "another address: " << other.error();
    EXPECT_TRUE(other.until([&] { return other.replica.cursor().shown; }));
    EXPECT_EQ(server.sessions().size(), 3u) << server.log();
    // A session that ends gives its address's place back.
    a.close();
    bool reopened = false;
    for (int i = 0; i < 50 && !reopened; ++i) {
        WsClient again(server.port(), std::nullopt, "127.0.0.5");
        reopened = again.open();
        if (!reopened) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(reopened);
}

TEST(ServeLimitsE2E, ASoftLimitOf1024DescriptorsSizesTheServerAndAFloodGetsServerFull) {
    if (!descriptorsFor(2000)) GTEST_SKIP() << "fewer than 2000 descriptors for the test";
    WebServer server({}, 0, 1024);
    const int expected = (1024 - 64) / 3;
    EXPECT_NE(server.startLine().find("at most " + std::to_string(expected) + " sessions"), std::string::npos)
        << server.startLine();
    EXPECT_NE(server.startLine().find("1024 descriptors"), std::string::npos) << server.startLine();
    // Eight addresses of 200 heads each: more connections than the descriptors leave room for.
    std::vector<int> flood;
    for (int i = 1; i <= 8; ++i) {
        std::vector<int> more = halfOpenHeads("127.0.1." + std::to_string(i), server.port(), 200);
        flood.insert(flood.end(), more.begin(), more.end());
    }
    ASSERT_EQ(flood.size(), 1600u);
    const auto busyBefore = cpuTime(server.pid());
    const auto began = std::chrono::steady_clock::now();
    const std::string full = pageFrom("127.0.0.9", server.port());
    EXPECT_NE(full.find("HTTP/1.1 503"), std::string::npos) << full.substr(0, 200);
    EXPECT_NE(full.find("Сервер занят"), std::string::npos);
    std::this_thread::sleep_until(began + 3s);
    const auto busy = cpuTime(server.pid()) - busyBefore;
    std::cout << "[ measured ] the server at its connection limit: " << busy.count() << " ms of processor in 3 s\n";
    EXPECT_LT(busy, 1000ms) << "the server spins at its limit";
    closeAll(flood);
    bool opened = false;
    for (int i = 0; i < 50 && !opened; ++i) {
        WsClient student(server.port(), std::nullopt, "127.0.0.9");
        opened = student.open() && student.until([&] { return student.replica.cursor().shown; });
        if (!opened) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(opened) << "a student gets a session once the flood is gone";
}

}  // namespace
}  // namespace kelm
