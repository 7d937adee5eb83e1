// `kelm solve all --json` as a user runs it: a whole process, the default instructor code on its
// standard input, its report read through a pipe. Each kelm binary named in KELM_BENCH_BINARIES
// (separated by colons; default the binary of this build) is measured in the same run, so that an
// older build can be compared with this one:
//   KELM_BENCH_BINARIES=/tmp/old/kelm:build/kelm build/solve_command_bench --benchmark_repetitions=5
// Real time per run; the counter child_cpu_ms is the process's own CPU time (user + system).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Run {
    std::size_t bytes = 0;
    double cpuMs = 0;
};

Run solveAll(const std::string& binary) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string solve = "solve", all = "all", json = "--json";
    std::string path = binary;
    char* argv[] = {path.data(), solve.data(), all.data(), json.data(), nullptr};
    pid_t pid = 0;
    const int err = posix_spawn(&pid, binary.c_str(), &files, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    close(in[0]);
    close(out[1]);
    if (err != 0) throw std::runtime_error("cannot start " + binary);
    if (write(in[1], "QjQ\n", 4) != 4) throw std::runtime_error("cannot type the code");
    close(in[1]);
    Run run;
    char buf[65536];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) run.bytes += static_cast<std::size_t>(n);
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(binary + " failed");
    run.cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    return run;
}

void BM_SolveAllJson(benchmark::State& state, const std::string& binary) {
    double cpuMs = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const Run run = solveAll(binary);
        cpuMs += run.cpuMs;
        bytes = run.bytes;
    }
    state.counters["child_cpu_ms"] = benchmark::Counter(cpuMs, benchmark::Counter::kAvgIterations);
    state.counters["report_bytes"] = static_cast<double>(bytes);
}

}  // namespace

int main(int argc, char** argv) {
    // No config file: the default code applies whatever is installed on the machine.
    setenv("KELM_CONFIG", "/nonexistent/kelm-bench/override-code", 1);
    const char* list = std::getenv("KELM_BENCH_BINARIES");
    std::string binaries = list && *list ? list : KELM_BINARY;
    for (std::size_t start = 0; start <= binaries.size();) {
        std::size_t end = binaries.find(':', start);
        if (end == std::string::npos) end = binaries.size();
        const std::string binary = binaries.substr(start, end - start);
        if (!binary.empty())
            benchmark::RegisterBenchmark(("solve all --json/" + binary).c_str(), BM_SolveAllJson, binary)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        start = end + 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
