#include "serve/serve_command.h"

#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>

#include "frontend/remote/remote.h"
#include "serve/server.h"

namespace kelm::serve {
namespace {

template <class T>
bool parseNumber(std::string_view text, T& value, T low, T high) {
    T v{};
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v < low || v > high) return false;
    value = v;
    return true;
}

template <class T>
CLI::Option* addNumber(CLI::App& cmd, const std::string& name, const std::string& description, T& value, T low, T high) {
    return addValueOption(cmd, name, "N", description,
                   "a whole number from " + std::to_string(low) + " to " + std::to_string(high),
                   [&value, low, high](const std::string& v) { return parseNumber(std::string_view(v), value, low, high); });
}

}  // namespace

void addServeCommand(CLI::App& app, CommandAction& run, const std::string& configPath) {
    auto o = std::make_shared<ServeOptions>();
    CLI::App* cmd = app.add_subcommand(
        "serve", "serves the program to browsers: one page, and a session process of its own for each visitor");
    cmd->footer(
        "Each visitor of the page gets the whole dialog in a session process of its own. The server\n"
        "checks the instructor code itself and records the roads in the journal. Started by root it\n"
        "needs --user, the unprivileged user it becomes once it listens. It runs until SIGINT or\n"
        "SIGTERM. Exit status: 0 stopped, 1 it cannot listen or become the user, 2 wrong command line.");
    addValueOption(*cmd, "--listen", "ADDR:PORT", "where to listen (default 127.0.0.1:8080; port 0: any free port)",
                   "an address and a port (127.0.0.1:8080, [::1]:8080, 0.0.0.0:80)", [o](const std::string& v) {
                       const auto l = parseListen(v);
                       if (l) o->listen = *l;
                       return l.has_value();
                   });
    addNumber(*cmd, "--max-sessions",
              "sessions at once; beyond them a \"server full\" page (default: sized for the machine's memory, at "
              "most 1000)",
              o->maxSessions, 1, 100000);
    addNumber(*cmd, "--idle-minutes", "a session without a key for so many minutes ends (default 30)", o->idleMinutes,
              1, 24 * 60);
    addNumber(*cmd, "--max-session-minutes", "every session ends after so many minutes (default 240)",
              o->maxSessionMinutes, 1, 7 * 24 * 60);
    addNumber(*cmd, "--session-memory-mb", "address space of a session process in MiB (default 512; 0: no limit)",
              o->sessionMemoryMb, 0L, 1L << 20);
    addNumber(*cmd, "--session-cpu-seconds", "processor time of a session process (default 300; 0: no limit)",
              o->sessionCpuSeconds, 0L, 1L << 30);
    addNumber(*cmd, "--keys-per-second", "keys a page may send a second, on average (default 50)", o->keysPerSecond,
              1, 100000);
    addNumber(*cmd, "--pause-step-us", "one pause step of the sessions in microseconds (default 182)", o->pauseStepUs,
              0L, 10'000'000L);
    addValueOption(*cmd, "--allow-origin", "ORIGIN",
                   "another origin whose pages may open sessions, as scheme://host[:port] (repeatable)",
                   "an origin such as https://kelm.example.edu", [o](const std::string& v) {
                       o->allowedOrigins.push_back(v);
                       return v.find("://") != std::string::npos;
                   })
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    addValueOption(*cmd, "--user", "NAME", "the unprivileged user to run as when started by root", "a user name",
                   [o](const std::string& v) {
                       o->user = v;
                       return !v.empty();
                   });
    addValueOption(*cmd, "--journal", "LOCATION", "where the server records the roads", "a journal location",
                   [o](const std::string& v) {
                       o->journal = v;
                       return !v.empty();
                   });
    addNumber(*cmd, "--idle-seconds-for-tests", "", o->idleSecondsForTests, 1, 3600)->group("");
    cmd->callback([o, &run, &configPath] {
        run = [o, &configPath] {
            warnOfTheDefaultCode("kelm serve", configPath);
            const std::string path = configPath;
            return runServer(*o, [path] { return makeCodeChecker(path); });
        };
    });
}

int sessionCommand(const std::vector<std::string>& args) {
    long pauseStepUs = 182;
    CLI::App app("a session process of kelm serve", std::string("kelm ") + std::string(kSessionCommand));
    app.set_help_flag();
    addNumber(app, "--pause-step-us", "", pauseStepUs, 0L, 10'000'000L);
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const std::exception&) {
        std::fputs("kelm: a session process is started by kelm serve only\n", stderr);
        return kExitUsage;
    }
    return runRemoteSession(kSessionFd, std::chrono::microseconds(pauseStepUs));
}

}  // namespace kelm::serve
