// A load client of `kelm serve`: N sessions at once on loopback, each playing the demonstration road
// (pauses at 0) over its own WebSocket, as a thin client does. It starts the server from the kelm
// binary of the build (or $KELM_BINARY), with room for the sessions, and reports for each N:
// the sessions held, the key-to-screen latency (from a key sent to the first screen message after
// it) at the median and the 99th percentile, the processor time of the server and its sessions per
// road, and the bytes on the wire per road. Bounded: at most 1000 sessions, every wait at most 60 s.
//
//   build/serve_load_bench [--benchmark_filter=...]   (N = 10, 50, 200 by default; KELM_LOAD_SESSIONS
//                                                       names others, up to 1000, such as "50,500")
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/e2e/ws_client.h"

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;
constexpr int kMaxSessions = 1000;

std::string kelmBinary() {
    if (const char* b = std::getenv("KELM_BINARY"); b && *b) return b;
    return KELM_BINARY;
}

// The server on a free loopback port, as nobody when run as root.
struct Server {
    pid_t pid = -1;
    int port = 0;
    explicit Server(int sessions) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            ::setenv("KELM_CONFIG", "/nonexistent/kelm-config", 1);
            const std::string bin = kelmBinary(), max = std::to_string(sessions + 10);
            std::vector<const char*> argv = {bin.c_str(), "serve", "--listen", "127.0.0.1:0", "--pause-step-us",
                                             "0", "--max-sessions", max.c_str(), "--keys-per-second", "100000"};
            if (::geteuid() == 0) argv.insert(argv.end(), {"--user", "nobody"});
            argv.push_back(nullptr);
            ::execv(argv[0], const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string text;
        char buf[256];
        pollfd p{out[0], POLLIN, 0};
        while (text.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        const auto at = text.find("127.0.0.1:");
        if (at != std::string::npos) port = std::atoi(text.c_str() + at + 10);
    }
    ~Server() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 200 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

// Processor time of the server and of its children that have been reaped, in seconds.
double serverCpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    std::vector<std::string> f;
    while (rest >> field) f.push_back(field);
    // utime, stime, cutime, cstime are fields 14–17 of the line, 12–15 after the name.
    if (f.size() < 16) return 0;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::stod(f[11]) + std::stod(f[12]) + std::stod(f[13]) + std::stod(f[14])) / tick;
}

// The proportional set size (kB) of the server and of each of its children now.
double pssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    double kb = 0;
    while (in >> key) {
        if (key == "Pss:") {
            in >> kb;
            return kb;
        }
        in.ignore(1 << 20, '\n');
    }
    return 0;
}
double treePssKb(pid_t server, int* processes) {
    double total = pssKb(server);
    std::ifstream in("/proc/" + std::to_string(server) + "/task/" + std::to_string(server) + "/children");
    pid_t child;
    *processes = 1;
    while (in >> child) total += pssKb(child), ++*processes;
    return total;
}

struct Road {
    bool done = false;
    std::vector<double> latenciesMs;
    std::size_t wire = 0;
};

// One demonstration road: each answer, and the time until the first screen message after it.
Road playRoad(kelm::e2e::WsClient& c) {
    using namespace kelm::remote;
    Road r;
    const auto screenMessage = [&] {
        const auto& m = c.messages.back();
        return std::holds_alternative<Cells>(m) || std::holds_alternative<GraphicsBand>(m) ||
               std::holds_alternative<CursorMsg>(m);
    };
    const auto waiting = [&] { return !c.messages.empty() && c.replica.cursor().shown; };
    if (!c.until(waiting)) return r;
    for (const char* a : {"y", "", "", "y", "", "y", "", "n"}) {
        if (*a) {  // the letter, and its echo on the screen
            const std::size_t typed = c.messages.size();
            c.send(TypedText{a});
            if (!c.until([&] { return c.messages.size() > typed && std::holds_alternative<Cells>(c.messages.back()); }))
                return r;
        }
        const std::size_t before = c.messages.size();
        const auto t0 = clk::now();
        c.send(KeyMsg{KeyCode::Enter});
        if (!c.until([&] { return c.messages.size() > before && screenMessage(); })) return r;
        r.latenciesMs.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
        if (std::string(a) == "n") break;
        if (!c.until([&] { return c.replica.cursor().shown || std::holds_alternative<End>(c.messages.back()); }))
            return r;
    }
    r.done = c.until([&] { return std::holds_alternative<End>(c.messages.back()); });
    r.wire = c.wireBytesReceived();
    return r;
}

void ServeLoad(benchmark::State& state) {
    const int n = std::min(static_cast<int>(state.range(0)), kMaxSessions);
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &files);
    for (auto _ : state) {
        state.PauseTiming();
        Server server(n);
        if (server.port == 0) {
            state.SkipWithError("the server did not start");
            return;
        }
        // All sessions open first (held at once), then every road plays at the same time.
        std::vector<std::unique_ptr<kelm::e2e::WsClient>> clients;
        for (int i = 0; i < n; ++i) clients.push_back(std::make_unique<kelm::e2e::WsClient>(server.port));
        const int held = static_cast<int>(std::count_if(clients.begin(), clients.end(), [](auto& c) { return c->open(); }));
        const double cpu0 = serverCpu(server.pid);
        int processes = 0;
        std::this_thread::sleep_for(200ms);  // every session at its first key wait
        const double pss = treePssKb(server.pid, &processes);
        state.ResumeTiming();
        std::vector<Road> roads(static_cast<std::size_t>(n));
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i)
            threads.emplace_back([&, i] {
                if (clients[static_cast<std::size_t>(i)]->open()) roads[static_cast<std::size_t>(i)] = playRoad(*clients[static_cast<std::size_t>(i)]);
            });
        for (auto& t : threads) t.join();
        state.PauseTiming();
        clients.clear();
        // The sessions' processor time counts once the server has reaped them.
        std::this_thread::sleep_for(500ms);
        const double cpu = serverCpu(server.pid) - cpu0;
        std::vector<double> lat;
        std::size_t wire = 0;
        int done = 0;
        for (const Road& r : roads) {
            lat.insert(lat.end(), r.latenciesMs.begin(), r.latenciesMs.end());
            wire += r.wire;
            done += r.done;
        }
        std::sort(lat.begin(), lat.end());
        const auto pct = [&](double p) {
            return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, static_cast<std::size_t>(p * static_cast<double>(lat.size())))];
        };
        state.counters["held"] = held;
        state.counters["pss_kb_per_session"] = held ? pss / held : 0;
        state.counters["roads_done"] = done;
        state.counters["p50_ms"] = pct(0.50);
        state.counters["p99_ms"] = pct(0.99);
        state.counters["cpu_ms_per_road"] = done ? 1000.0 * cpu / done : 0;
        state.counters["wire_bytes_per_road"] = done ? static_cast<double>(wire) / done : 0;
        state.ResumeTiming();
    }
}

void sessionCounts(benchmark::internal::Benchmark* b) {
    std::string list = std::getenv("KELM_LOAD_SESSIONS") ? std::getenv("KELM_LOAD_SESSIONS") : "10,50,200";
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, ','))
        if (const int n = std::atoi(item.c_str()); n > 0) b->Arg(std::min(n, kMaxSessions));
}

BENCHMARK(ServeLoad)->Apply(sessionCounts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
