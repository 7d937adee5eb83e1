// The load benchmark of `kelm serve`: N WebSocket sessions on loopback, each playing the
// demonstration road with pauses at 0, against kelm serve and, in the same run, against a generic web
// terminal that bridges a pty per WebSocket to the terminal program (bench/peer, installed into the
// build folder by tools/bench-peer). It starts each server itself on a free loopback port, one after
// the other, with no journal on either side (kelm serve --journal off, and the terminal program under
// the peer too), opens all N sessions (each held until its title screen stands), optionally leaves
// them idle for a while, then plays every road at once (each started within the first half second),
// and reports for each N and server: the sessions held (opened and played to the dialog's end), the
// latency from a key to the first message after it (mostly its echo: echo p50, p99) and to the last
// message of its answer (the answer complete: the last message before the screen stood still for
// --quiet-ms, timed at that message's arrival; answer p50, p99), the memory of the server and all
// its processes per session (PSS, at its highest while the roads run), the processor time of the
// server and its processes per road (their start included), and the bytes on the wire per road (TCP
// payload both ways); with --idle-seconds also the processor time of the server and all its
// processes per idle session and minute, and their memory per idle session.
//
//   build/serve_load_bench [--sessions 50,200,500,1000] [--side both|kelm|peer] [--quiet-ms 200]
//                          [--max-seconds 300] [--idle-seconds 0] [--open-at-once 32] [--kelm BINARY]
//                          [--peer DIR] [--kelm-before BINARY] [--require-all] [--benchmark_...]
//
// A session types the road's next key once its screen has been still for --quiet-ms after the last
// message that answered the key before. --kelm-before runs the server of another build as a third
// side, to compare two builds in one run. The sessions run on a few client threads, from loopback
// addresses 127.0.1.1–250, at most --open-at-once handshakes at a time while they open. The
// descriptor limit is raised as far as it goes; a count of sessions that the descriptors, the
// kernel's task limit or the memory of this machine cannot hold is refused (status 2) before anything
// starts, and no more sessions open once less than 1 GiB of memory is left. Every run is bounded:
// sessions that have not opened within a minute (and 15 ms more a session), or not finished within
// --max-seconds, count as not held; --require-all makes that a failure (status 1), and the servers'
// logs are then kept. Only 127.0.0.1 is ever contacted.
#include <utility>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include <benchmark/benchmark.h>

#include "../tests/e2e/ws_client.h"
#include "protocol/protocol.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The demonstration road: its answers, each typed and then Enter.
const std::vector<std::string> kRoad = {"y", "", "", "y", "", "y", "", "n"};
// The terminal's last words on a normal end (UTF-8), which the peer's sessions must show.
constexpr std::string_view kEndText = "ЗАКОНЧЕНА";

// kelm serve, the peer, and kelm serve of another build (to compare two builds in one run).
enum class Side { Kelm, Peer, Before };

struct Options {
    std::vector<int> counts = {50, 200, 500, 1000};
    bool kelm = true, peer = true;
    int quietMs = 200;
    int maxSeconds = 300;
    int idleSeconds = 0;
    int openAtOnce = 32;  // handshakes in progress at once while the sessions open
    std::string kelmBinary, peerDir, beforeBinary;
};

// One key of the road as each side gets it.
struct RoadKey {
    std::string kelmMessage;  // a protocol message
    std::string peerText;     // what a terminal sends
};
std::vector<RoadKey> roadKeys() {
    std::vector<RoadKey> keys;
    for (const std::string& a : kRoad) {
        if (!a.empty()) keys.push_back({kelm::protocol::encode(kelm::protocol::TypedText{a}), a});
        keys.push_back({kelm::protocol::encode(kelm::protocol::KeyMsg{kelm::protocol::KeyCode::Enter}), "\r"});
    }
    return keys;
}

// ---- processes -------------------------------------------------------------------------------------

struct Tree {
    long pssKb = 0;
    long cpuTicks = 0;  // utime + stime + cutime + cstime
    long rootTicks = 0;  // utime + stime of the root alone (the server's own thread or threads)
    int processes = 0;
};

// The process and all its descendants: their PSS and processor time (the children they have reaped
// included).
Tree treeOf(pid_t root, bool withMemory) {
    std::multimap<pid_t, pid_t> children;
    std::map<pid_t, long> cpu, own;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long ppid = 0, skip = 0, utime = 0, stime = 0, cutime = 0, cstime = 0;
        fields >> state >> ppid;
        for (int i = 0; i < 9; ++i) fields >> skip;
        fields >> utime >> stime >> cutime >> cstime;
        const pid_t pid = std::stoi(name);
        children.emplace(static_cast<pid_t>(ppid), pid);
        cpu[pid] = utime + stime + cutime + cstime;
        own[pid] = utime + stime;
    }
    Tree t;
    t.rootTicks = own.count(root) ? own[root] : 0;
    std::vector<pid_t> todo = {root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        if (!cpu.count(p)) continue;
        ++t.processes;
        t.cpuTicks += cpu[p];
        if (withMemory) {
            std::ifstream in("/proc/" + std::to_string(p) + "/smaps_rollup");
            for (std::string line; std::getline(in, line);)
                if (line.rfind("Pss:", 0) == 0) t.pssKb += std::atol(line.c_str() + 4);
        }
        const auto [a, b] = children.equal_range(p);
        for (auto it = a; it != b; ++it) todo.push_back(it->second);
    }
    return t;
}

// A figure of /proc/meminfo (kB), such as "MemAvailable:".
long memoryKb(const char* name) {
    std::ifstream in("/proc/meminfo");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::strlen(name));
    return 0;
}

// A server started for one run: its pid and port.
struct Server {
    pid_t pid = -1;
    int port = 0;
};

Server startServer(const std::vector<std::string>& args, const std::string& log) {
    int out[2];
    if (::pipe(out) != 0) return {};
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) ::dup2(err, 2);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        ::setpgid(0, 0);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    const auto end = Clock::now() + 30s;
    Server s;
    s.pid = pid;
    while (Clock::now() < end) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        const auto at = text.find("listening on 127.0.0.1:");
        if (at != std::string::npos && text.find_first_not_of("0123456789", at + 23) != std::string::npos) {
            s.port = std::atoi(text.c_str() + at + 23);
            break;
        }
    }
    ::close(out[0]);
    if (s.port == 0) {
        std::fprintf(stderr, "serve_load_bench: %s did not start (see %s)\n", args[0].c_str(), log.c_str());
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        s.pid = -1;
    }
    return s;
}

void stopServer(const Server& s) {
    if (s.pid <= 0) return;
    ::kill(s.pid, SIGTERM);
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
        if (::waitpid(s.pid, nullptr, WNOHANG) == s.pid) {
            ::kill(-s.pid, SIGKILL);
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    ::kill(-s.pid, SIGKILL);
    ::waitpid(s.pid, nullptr, 0);
}

// ---- the sessions ----------------------------------------------------------------------------------

// What the sessions of one run share: the server, the road, and the counts that tell the main thread
// how far they are (the sessions themselves run on several client threads, each with its own event
// loop, so that the client is not what a thousand roads wait for).
struct Run {
    Side side;
    int port = 0;
    int quietMs = 200;
    std::vector<RoadKey> keys = roadKeys();
    std::atomic<int> readyCount{0}, doneCount{0};
};

// The sessions of one client thread, and its handshakes in progress.
struct Shard {
    net::io_context ioc{1};
    int opening = 0;
};

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Run& run, Shard& shard, int index) : run_(run), shard_(shard), index_(index), ws_(shard.ioc), quiet_(shard.ioc) {}
    void open();
    void play();
    bool ready() const { return ready_; }
    bool held() const { return held_; }
    bool finished() const { return closed_ || failed_; }
    std::uint64_t wireBytes() const { return wire_; }
    std::uint64_t messages() const { return messages_; }
    const std::vector<double>& echoMs() const { return echoMs_; }
    const std::vector<double>& answerMs() const { return answerMs_; }
    void abort();

  private:
    void onMessage(error_code ec);
    void read();
    void armQuiet();
    void onQuiet();
    void sendNext();
    void answered();
    void fail();
    void countWire();

    Run& run_;
    Shard& shard_;
    int index_;
    websocket::stream<beast::tcp_stream> ws_;
    net::steady_timer quiet_;
    beast::flat_buffer buffer_;
    std::size_t next_ = 0;
    bool ready_ = false, playing_ = false, closed_ = false, failed_ = false, held_ = false;
    // After a key: no message yet (the echo still to come), and the answer not yet complete.
    bool awaitingEcho_ = false, awaitingAnswer_ = false;
    bool sawEnd_ = false;
    bool attached_ = false;
    int endStatus_ = -1;
    std::string tail_;
    Clock::time_point sent_, last_;
    std::vector<double> echoMs_, answerMs_;
    std::uint64_t wire_ = 0;
    std::uint64_t messages_ = 0;
};

void Session::open() {
    ++shard_.opening;
    auto self = shared_from_this();
    // As a browser does: the WebSocket's compression offered, whatever the server makes of it.
    websocket::permessage_deflate deflate;
    deflate.client_enable = true;
    ws_.set_option(deflate);
    beast::get_lowest_layer(ws_).expires_after(60s);
    // Each student from a loopback address of its own (as many as a course has), so that no
    // server's limit per client address counts them as one. The port is chosen at the connect, for
    // the whole address pair, so that thousands of sessions do not use up the ports of an address.
    error_code bound;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.open(tcp::v4(), bound);
    if (!bound) {
        const int one = 1;
        ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        socket.bind(tcp::endpoint(net::ip::make_address("127.0.1." + std::to_string(1 + index_ % 250)), 0), bound);
    }
    beast::get_lowest_layer(ws_).async_connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(run_.port)),
        [self](error_code ec) {
            if (ec) {
                --self->shard_.opening;
                return self->fail();
            }
            beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true));
            self->ws_.async_handshake("127.0.0.1:" + std::to_string(self->run_.port), "/session", [self](error_code e) {
                --self->shard_.opening;
                beast::get_lowest_layer(self->ws_).expires_never();
                if (e) return self->fail();
                self->ws_.binary(self->run_.side != Side::Peer);
                self->read();
            });
        });
}

void Session::read() {
    ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) { self->onMessage(ec); });
}

// The answer to the last key is complete: its last message came at last_.
void Session::answered() {
    if (!awaitingAnswer_ || awaitingEcho_) return;
    awaitingAnswer_ = false;
    answerMs_.push_back(std::chrono::duration<double, std::milli>(last_ - sent_).count());
}

void Session::onMessage(error_code ec) {
    if (ec) {
        countWire();
        quiet_.cancel();
        if (failed_ || closed_) return;
        closed_ = true;
        answered();
        ++run_.doneCount;
        const bool normal = ec == websocket::error::closed;
        held_ = normal && next_ == run_.keys.size() && !awaitingEcho_ &&
                (run_.side != Side::Peer ? endStatus_ == 0 : sawEnd_);
        if (!ready_) {
            ready_ = true;
            ++run_.readyCount;
        }
        return;
    }
    const auto now = Clock::now();
    const std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    ++messages_;
    countWire();
    if (awaitingEcho_) {
        awaitingEcho_ = false;
        echoMs_.push_back(std::chrono::duration<double, std::milli>(now - sent_).count());
    }
    last_ = now;
    if (run_.side != Side::Peer) {
        // An update of the protocol's fourth version comes as one Batch of its messages.
        for (const std::string& m : kelm::protocol::batchParts(data))
            if (m.size() >= 2 && static_cast<unsigned char>(m[0]) == 0x08) endStatus_ = static_cast<unsigned char>(m[1]);
        // A server of the protocol's third version or later greets first and waits for the viewer's
        // Attach (a new session) of its version; an older one sends its session's screen at once.
        if (!attached_ && data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x01 &&
            static_cast<unsigned char>(data[1]) >= 3) {
            attached_ = true;
            auto attach = std::make_shared<std::string>("\x85", 1);
            attach->push_back(data[1]);
            ws_.async_write(net::buffer(*attach), [attach](error_code, std::size_t) {});
        }
    } else {
        tail_.append(data);
        if (tail_.find(kEndText) != std::string::npos) sawEnd_ = true;
        if (tail_.size() > 64) tail_.erase(0, tail_.size() - 64);
    }
    buffer_.consume(buffer_.size());
    armQuiet();
    read();
}

void Session::armQuiet() {
    quiet_.expires_after(std::chrono::milliseconds(run_.quietMs));
    quiet_.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec) self->onQuiet();
    });
}

// The screen has been still for --quiet-ms: the answer is complete, and the next key goes.
void Session::onQuiet() {
    if (closed_ || failed_) return;
    if (!ready_) {
        ready_ = true;
        ++run_.readyCount;
        return;
    }
    answered();
    if (playing_ && !awaitingEcho_) sendNext();
}

void Session::play() {
    if (closed_ || failed_) return;
    playing_ = true;
    sendNext();
}

void Session::sendNext() {
    if (next_ >= run_.keys.size()) return;
    const RoadKey& k = run_.keys[next_++];
    auto message = std::make_shared<std::string>(run_.side != Side::Peer ? k.kelmMessage : k.peerText);
    awaitingEcho_ = awaitingAnswer_ = true;
    sent_ = Clock::now();
    ws_.async_write(net::buffer(*message), [self = shared_from_this(), message](error_code ec, std::size_t) {
        if (ec && !self->closed_) self->fail();
    });
}

void Session::fail() {
    if (failed_ || closed_) return;
    failed_ = true;
    ++run_.doneCount;
    if (!ready_) {
        ready_ = true;
        ++run_.readyCount;
    }
    quiet_.cancel();
    countWire();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
}

void Session::abort() { fail(); }

// The TCP payload that went both ways on the session's connection, from the kernel's count.
void Session::countWire() {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    if (!socket.is_open()) return;
    const int fd = socket.native_handle();
    wire_ = kelm::e2e::tcpBytesReceived(fd) + kelm::e2e::tcpBytesSent(fd);
}

// ---- one run: N sessions against one server ---------------------------------------------------------

struct Result {
    Side side;
    int sessions = 0, held = 0;
    double echoP50 = 0, echoP99 = 0;      // key to its first message (mostly the echo)
    double answerP50 = 0, answerP99 = 0;  // key to the last message of its answer
    double memoryMbPerSession = 0;
    double cpuMsPerRoad = 0;
    double kBPerRoad = 0;
    double messagesPerRoad = 0;
    double serverCpuMsPerRoad = 0;  // of that, the server process's own
    int idleSessions = 0;           // open through the idle time (--idle-seconds)
    double idleCpuMsPerSessionMinute = 0;
    double idleMemoryMbPerSession = 0;
    double seconds = 0;  // the roads, from the first key to the last session's end
    bool ran = false;
};

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
    return v[i];
}

// The client threads: a few, as the machine has processors to spare.
int clientThreads(int n) {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::clamp(std::min(cores / 4, n / 100), 1, 4);
}

Result runOne(Side side, int n, const Options& o, const std::string& tmp) {
    Result r;
    r.side = side;
    r.sessions = n;
    std::vector<std::string> args;
    if (side != Side::Peer) {
        // No journal (the server would otherwise record every road, as root nowhere and as another
        // user in that user's own file), no limit per client address, room for every session.
        args = {side == Side::Kelm ? o.kelmBinary : o.beforeBinary, "serve", "--listen", "127.0.0.1:0",
                "--max-sessions", std::to_string(n + 16), "--max-sessions-per-address", "0",
                "--journal", "off", "--pause-step-us", "0", "--keys-per-second", "1000"};
        if (::geteuid() == 0) args.insert(args.end(), {"--user", "nobody"});
    } else {
        // The terminal program under the peer records no journal either.
        args = {"node", o.peerDir + "/peer.mjs", "0", o.kelmBinary, "--graphics", "sixel", "--pause-step-us", "0",
                "--journal", "off"};
    }
    const Server server =
        startServer(args, tmp + "/" + (side == Side::Kelm ? "kelm" : side == Side::Peer ? "peer" : "before") + ".log");
    if (server.pid <= 0) return r;
    r.ran = true;
    const Tree atStart = treeOf(server.pid, false);
    const double msPerTick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));

    Run run;
    run.side = side;
    run.port = server.port;
    run.quietMs = o.quietMs;
    const int threads = clientThreads(n);
    std::vector<std::unique_ptr<Shard>> shards;
    for (int t = 0; t < threads; ++t) shards.push_back(std::make_unique<Shard>());
    std::vector<std::shared_ptr<Session>> sessions;
    std::vector<std::vector<std::shared_ptr<Session>>> byShard(threads);
    for (int i = 0; i < n; ++i) {
        sessions.push_back(std::make_shared<Session>(run, *shards[i % threads], i));
        byShard[i % threads].push_back(sessions.back());
    }

    // The phases, each run by every client thread on its own sessions: opening (at most
    // --open-at-once handshakes at a time in all, each session ready once its title screen stands), the idle time,
    // and the roads. Between them the threads wait for the main thread.
    std::atomic<int> phase{0}, parked{0};
    // The machine is shared: no more sessions open once less than 1 GiB of its memory is left.
    std::atomic<bool> memoryLow{false};
    const auto openDeadline = Clock::now() + 60s + std::chrono::milliseconds(15L * n);
    Clock::time_point playDeadline;
    const auto waitFor = [&](Shard& shard, int want) {
        ++parked;
        while (phase < want) shard.ioc.run_for(20ms);  // pings and the like still answered
    };
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t)
        clients.emplace_back([&, t] {
            Shard& shard = *shards[t];
            auto& mine = byShard[t];
            const int handshakes = std::max(1, o.openAtOnce / threads);
            std::size_t opened = 0;
            const auto allReady = [&] {
                return std::all_of(mine.begin(), mine.end(), [](const auto& s) { return s->ready(); });
            };
            while (Clock::now() < openDeadline && !(opened == mine.size() && allReady())) {
                while (opened < mine.size() && shard.opening < handshakes && !memoryLow) mine[opened++]->open();
                if (memoryLow && shard.opening == 0 && allReady()) break;
                shard.ioc.run_for(5ms);
            }
            for (auto& s : mine)
                if (!s->ready()) s->abort();
            waitFor(shard, 1);  // the idle time
            waitFor(shard, 2);
            // The roads, all at once (each started within the first half second).
            std::mt19937 random(12345 + t);
            std::vector<std::unique_ptr<net::steady_timer>> starts;
            for (auto& s : mine) {
                auto timer = std::make_unique<net::steady_timer>(shard.ioc, std::chrono::milliseconds(random() % 500));
                timer->async_wait([s](error_code ec) {
                    if (!ec) s->play();
                });
                starts.push_back(std::move(timer));
            }
            while (Clock::now() < playDeadline &&
                   !std::all_of(mine.begin(), mine.end(), [](const auto& s) { return s->finished(); }))
                shard.ioc.run_for(20ms);
            for (auto& s : mine)
                if (!s->finished()) s->abort();
            shard.ioc.run_for(100ms);
            ++parked;
        });
    const auto waitParked = [&](int count) {
        while (parked < count) std::this_thread::sleep_for(10ms);
    };
    while (parked < threads) {
        const long available = memoryKb("MemAvailable:");
        if (available > 0 && available < 1024 * 1024 && !memoryLow) {
            memoryLow = true;
            std::fprintf(stderr, "serve_load_bench: less than 1 GiB of memory left: no more sessions open\n");
        }
        std::this_thread::sleep_for(100ms);
    }

    // The idle time: every open session at its title screen, nothing typed; its processor time is
    // not the roads'.
    long idleTicks = 0, idleRootTicks = 0;
    if (o.idleSeconds > 0) {
        const Tree before = treeOf(server.pid, false);
        const auto idleStart = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
        const Tree after = treeOf(server.pid, true);
        const double minutes = std::chrono::duration<double>(Clock::now() - idleStart).count() / 60.0;
        idleTicks = after.cpuTicks - before.cpuTicks;
        idleRootTicks = after.rootTicks - before.rootTicks;
        r.idleSessions = run.readyCount - run.doneCount;
        if (r.idleSessions > 0) {
            r.idleCpuMsPerSessionMinute = static_cast<double>(idleTicks) * msPerTick / r.idleSessions / minutes;
            r.idleMemoryMbPerSession = static_cast<double>(after.pssKb) / 1024.0 / r.idleSessions;
        }
    }
    phase = 1;
    waitParked(2 * threads);

    // The roads, while the memory of the server's processes is sampled from this thread.
    long peakKb = 0;
    const auto playStart = Clock::now();
    playDeadline = playStart + std::chrono::seconds(o.maxSeconds);
    phase = 2;
    while (parked < 3 * threads) {
        const long kb = treeOf(server.pid, true).pssKb;
        peakKb = std::max(peakKb, kb);
        for (int i = 0; i < 10 && parked < 3 * threads; ++i) std::this_thread::sleep_for(50ms);
        if (run.doneCount >= n && r.seconds == 0)
            r.seconds = std::chrono::duration<double>(Clock::now() - playStart).count();
    }
    for (auto& c : clients) c.join();
    if (r.seconds == 0) r.seconds = std::chrono::duration<double>(Clock::now() - playStart).count();

    // The processes of the roads end and are reaped; then the processor time of the whole tree.
    const auto reapDeadline = Clock::now() + 20s;
    Tree after = treeOf(server.pid, false);
    while (after.processes > 2 && Clock::now() < reapDeadline) {
        std::this_thread::sleep_for(100ms);
        after = treeOf(server.pid, false);
    }
    stopServer(server);

    std::uint64_t wire = 0, messages = 0;
    std::vector<double> echo, answer;
    for (auto& s : sessions) {
        echo.insert(echo.end(), s->echoMs().begin(), s->echoMs().end());
        answer.insert(answer.end(), s->answerMs().begin(), s->answerMs().end());
        if (!s->held()) continue;
        ++r.held;
        wire += s->wireBytes();
        messages += s->messages();
    }
    r.echoP50 = percentile(echo, 0.50);
    r.echoP99 = percentile(echo, 0.99);
    r.answerP50 = percentile(answer, 0.50);
    r.answerP99 = percentile(answer, 0.99);
    const double perRoad = r.held > 0 ? 1.0 / r.held : 0;
    r.memoryMbPerSession = r.held > 0 ? static_cast<double>(peakKb) / 1024.0 / n : 0;
    r.cpuMsPerRoad = static_cast<double>(after.cpuTicks - atStart.cpuTicks - idleTicks) * msPerTick * perRoad;
    r.serverCpuMsPerRoad = static_cast<double>(after.rootTicks - atStart.rootTicks - idleRootTicks) * msPerTick * perRoad;
    r.kBPerRoad = static_cast<double>(wire) / 1000.0 * perRoad;
    r.messagesPerRoad = static_cast<double>(messages) * perRoad;
    return r;
}

// Raises the descriptors this process (and so the servers it starts) may have: as many as root may
// give, else the soft limit to the hard one. The limit then.
long raiseFileLimit() {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    rlimit want{std::max<rlim_t>(r.rlim_max, 65536), std::max<rlim_t>(r.rlim_max, 65536)};
    if (::setrlimit(RLIMIT_NOFILE, &want) != 0) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
    ::getrlimit(RLIMIT_NOFILE, &r);
    return r.rlim_cur == RLIM_INFINITY ? (1L << 30) : static_cast<long>(r.rlim_cur);
}

long readNumber(const char* path) {
    std::ifstream in(path);
    long v = 0;
    in >> v;
    return v;
}

// The tasks (processes and threads) that run on the machine now.
long tasksNow() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c, running;
    in >> a >> b >> c >> running;
    const auto slash = running.find('/');
    return slash == std::string::npos ? 0 : std::atol(running.c_str() + slash + 1);
}

// The most sessions one run can hold here, and what bounds it: the descriptors (a server holds two a
// session, kelm serve the WebSocket and the channel to the session process, the peer the WebSocket
// and the pty; this client one; the servers inherit this process's limit), the tasks the kernel may
// still start (a session process each), and the machine's memory.
struct Capacity {
    long sessions;
    std::string bound;
};
Capacity capacity(long descriptors) {
    constexpr long kReserved = 64, kDescriptorsPerSession = 2, kTasksPerSession = 1, kMemoryPerSessionKb = 1536;
    const long byDescriptors = (descriptors - kReserved) / kDescriptorsPerSession;
    const long taskLimit = std::min(readNumber("/proc/sys/kernel/pid_max"), readNumber("/proc/sys/kernel/threads-max"));
    const long byTasks = taskLimit > 0 ? (taskLimit - tasksNow() - 512) / kTasksPerSession : byDescriptors;
    const long totalKb = memoryKb("MemTotal:");
    const long byMemory = totalKb > 0 ? totalKb / kMemoryPerSessionKb : byDescriptors;
    Capacity c{byDescriptors, "descriptors (" + std::to_string(descriptors) +
                                  " for this process and its servers, the hard limit: raising it needs CAP_SYS_RESOURCE)"};
    if (byTasks < c.sessions)
        c = {byTasks, "tasks (kernel.pid_max / threads-max " + std::to_string(taskLimit) + ", " +
                          std::to_string(tasksNow()) + " running)"};
    if (byMemory < c.sessions) c = {byMemory, "memory (" + std::to_string(totalKb / 1024) + " MiB)"};
    c.sessions = std::max(0L, c.sessions);
    return c;
}

// The counts of --sessions: positive whole numbers separated by commas; nothing for anything else.
std::optional<std::vector<int>> parseCounts(const std::string& text) {
    std::vector<int> v;
    std::stringstream ss(text);
    for (std::string item; std::getline(ss, item, ',');) {
        char* end = nullptr;
        const long n = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || n <= 0 || n > 1000000) return std::nullopt;
        v.push_back(static_cast<int>(n));
    }
    if (v.empty()) return std::nullopt;
    return v;
}

std::map<std::pair<int, Side>, Result> results;

void ServeLoad(benchmark::State& state, Side side, int n, const Options& o, const std::string& tmp) {
    Result r;
    for (auto _ : state) {
        r = runOne(side, n, o, tmp);
        if (!r.ran) {
            state.SkipWithError("the server did not start");
            return;
        }
        state.SetIterationTime(r.seconds);
    }
    results[{n, side}] = r;
    state.counters["held"] = r.held;
    state.counters["echo_p50_ms"] = r.echoP50;
    state.counters["echo_p99_ms"] = r.echoP99;
    state.counters["answer_p50_ms"] = r.answerP50;
    state.counters["answer_p99_ms"] = r.answerP99;
    state.counters["MB_per_session"] = r.memoryMbPerSession;
    state.counters["CPU_ms_per_road"] = r.cpuMsPerRoad;
    state.counters["server_CPU_ms_per_road"] = r.serverCpuMsPerRoad;
    state.counters["kB_per_road"] = r.kBPerRoad;
    state.counters["msgs_per_road"] = r.messagesPerRoad;
    if (o.idleSeconds > 0) {
        state.counters["idle_sessions"] = r.idleSessions;
        state.counters["idle_CPU_ms_per_session_min"] = r.idleCpuMsPerSessionMinute;
        state.counters["idle_MB_per_session"] = r.idleMemoryMbPerSession;
    }
}

// The figures of one side as the ratios to another's (held, echo p99, answer p50 and p99, memory,
// processor, bytes, idle processor).
void printRatios(const char* what, const Result& a, const Result& b) {
    if (!a.ran || !b.ran || a.held == 0 || b.held == 0) return;
    const auto q = [](double x, double y) { return y > 0 ? x / y : 0.0; };
    std::printf("%-12s %6d %6.2f %8.2f %8.2f %8.2f %10.2f %9.2f %8.2f %9.2f\n", what, a.sessions, q(a.held, b.held),
                q(a.echoP99, b.echoP99), q(a.answerP50, b.answerP50), q(a.answerP99, b.answerP99),
                q(a.memoryMbPerSession, b.memoryMbPerSession), q(a.cpuMsPerRoad, b.cpuMsPerRoad),
                q(a.kBPerRoad, b.kBPerRoad), q(a.idleCpuMsPerSessionMinute, b.idleCpuMsPerSessionMinute));
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    o.kelmBinary = KELM_BINARY;
    o.peerDir = (fs::path(KELM_BINARY).parent_path() / "peer").string();
    std::vector<char*> rest = {argv[0]};
    bool requireAll = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const std::string v = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--sessions" && !v.empty()) {
            const auto counts = parseCounts(v);
            if (!counts) {
                std::fprintf(stderr, "serve_load_bench: --sessions %s: not a list of positive counts (50,200,1000)\n",
                             v.c_str());
                return 2;
            }
            o.counts = *counts, ++i;
        }
        else if (a == "--side" && !v.empty()) o.kelm = v != "peer", o.peer = v != "kelm", ++i;
        else if (a == "--quiet-ms" && !v.empty()) o.quietMs = std::max(10, std::atoi(v.c_str())), ++i;
        else if (a == "--max-seconds" && !v.empty()) o.maxSeconds = std::clamp(std::atoi(v.c_str()), 10, 3600), ++i;
        else if (a == "--idle-seconds" && !v.empty()) o.idleSeconds = std::clamp(std::atoi(v.c_str()), 0, 3600), ++i;
        else if (a == "--open-at-once" && !v.empty()) o.openAtOnce = std::clamp(std::atoi(v.c_str()), 1, 1024), ++i;
        else if (a == "--kelm" && !v.empty()) o.kelmBinary = fs::absolute(v).string(), ++i;
        else if (a == "--peer" && !v.empty()) o.peerDir = fs::absolute(v).string(), ++i;
        else if (a == "--kelm-before" && !v.empty()) o.beforeBinary = fs::absolute(v).string(), ++i;
        else if (a == "--require-all") requireAll = true;
        else if (a.rfind("--benchmark_", 0) == 0) rest.push_back(argv[i]);
        else {
            std::fprintf(stderr,
                         "usage: serve_load_bench [--sessions N,N,...] [--side both|kelm|peer] [--quiet-ms MS]\n"
                         "         [--max-seconds S] [--idle-seconds S] [--open-at-once N]\n"
                         "         [--kelm BINARY] [--peer DIR] [--kelm-before BINARY]\n"
                         "         [--require-all] [--benchmark_...]\n");
            return 2;
        }
    }
    if (o.peer && !fs::exists(o.peerDir + "/node_modules/node-pty")) {
        std::fprintf(stderr, "serve_load_bench: no peer in %s (bash tools/bench-peer): kelm serve only\n",
                     o.peerDir.c_str());
        o.peer = false;
    }
    // A count that this machine cannot hold is refused before anything starts.
    const Capacity room = capacity(raiseFileLimit());
    for (const int n : o.counts)
        if (n > room.sessions) {
            std::fprintf(stderr, "serve_load_bench: --sessions %d: this machine holds at most %ld sessions, bounded by %s\n",
                         n, room.sessions, room.bound.c_str());
            return 2;
        }
    ::signal(SIGPIPE, SIG_IGN);
    std::string tmp = (fs::temp_directory_path() / "kelm-load-XXXXXX").string();
    if (!::mkdtemp(tmp.data())) return 1;
    ::chmod(tmp.c_str(), 0755);
    // Run as root, the server becomes nobody, who may not reach the build folder: it runs copies.
    if (::geteuid() == 0) {
        const auto copy = [&tmp](std::string& binary, const char* name) {
            if (binary.empty()) return;
            const std::string to = tmp + "/" + name;
            fs::copy_file(binary, to, fs::copy_options::overwrite_existing);
            ::chmod(to.c_str(), 0755);
            binary = to;
        };
        copy(o.kelmBinary, "kelm");
        copy(o.beforeBinary, "kelm-before");
    }
    for (const int n : o.counts) {
        std::vector<Side> sides;
        if (o.kelm) sides.push_back(Side::Kelm);
        if (o.peer) sides.push_back(Side::Peer);
        if (!o.beforeBinary.empty()) sides.push_back(Side::Before);
        for (const Side side : sides)
            benchmark::RegisterBenchmark(
                (std::string("ServeLoad/") + (side == Side::Kelm ? "kelm" : side == Side::Peer ? "peer" : "before") +
                 "/" + std::to_string(n))
                    .c_str(),
                [side, n, &o, &tmp](benchmark::State& state) { ServeLoad(state, side, n, o, tmp); })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    std::printf("demonstration road, pauses 0, each key after %d ms of a still screen\n", o.quietMs);
    std::fflush(stdout);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nratios       %6s %6s %8s %8s %8s %10s %9s %8s %9s\n", "N", "held", "echo99", "answ50", "answ99",
                "MB/sess", "CPU/road", "kB/road", "idle CPU");
    bool allHeld = true;
    for (const int n : o.counts) {
        const auto get = [&](Side s) { return results.count({n, s}) ? results[{n, s}] : Result{}; };
        printRatios("kelm/peer", get(Side::Kelm), get(Side::Peer));
        printRatios("kelm/before", get(Side::Kelm), get(Side::Before));
        for (const Side s : {Side::Kelm, Side::Peer, Side::Before})
            if (results.count({n, s}) && results[{n, s}].held < n) allHeld = false;
    }
    // The servers' logs are kept where a session was not held.
    std::error_code ignored;
    if (allHeld) {
        fs::remove_all(tmp, ignored);
    } else {
        fs::remove(tmp + "/kelm", ignored);
        fs::remove(tmp + "/kelm-before", ignored);
        std::printf("not every session was held: the servers' logs are in %s\n", tmp.c_str());
    }
    return requireAll && !allHeld ? 1 : 0;
}
