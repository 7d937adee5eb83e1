// kelm: the command line. Starts the interactive dialog on a terminal, or runs a subcommand.
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_line.h"
#include "base/fault.h"
#include "console/console.h"
#include "dialog/dialog.h"
#include "dialog/fault_stop.h"
#include "frontend/connect/connect.h"
#include "frontend/front_end_options.h"
#include "frontend/print/print.h"
#include "frontend/run_dialog.h"
#include "frontend/terminal/terminal.h"
#include "frontend/window/window.h"
#include "journal/location.h"
#include "journal/session.h"
#include "serve/serve_command.h"
#include "serve/server.h"
#include "serve/starter.h"
#include "serve/instructor/instructor_command.h"
#include "commands/journal_command.h"
#include "commands/solve.h"
#include "state/design_state.h"
#include "verify/code_checker.h"
#include "verify/override_code.h"

namespace {

using namespace kelm;

// One pause step: 550 steps (one value of the animated input-data screen) take about 0.1 s.
constexpr long kDefaultPauseStepUs = 182;

const char* const kDescription =
    "Interactive teaching program: thermal and hydraulic design and optimization of a shell-and-tube\n"
    "heat exchanger, on an 80x25 colour terminal.";

const char* const kFooter =
    "Ctrl+P or F12 saves the screen as kelm-VARIANT-YYYYMMDD-HHMMSS.txt and .png (the chart as .png)\n"
    "in the working folder, or in the folder that --print-dir or KELM_PRINT_DIR names.\n"
    "\n"
    "Exit status: 0 normal end, 1 no terminal (or the journal or its spool cannot be written),\n"
    "2 wrong command line, 3 numeric fault,\n"
    "130 Ctrl+C, 131 Ctrl+\\, 129 SIGHUP or the terminal or the window closed, 143 SIGTERM.";

struct Options : FrontEndOptions {
    long pauseStepUs = kDefaultPauseStepUs;
    std::string config;  // --config or KELM_CONFIG: the override code's config file
    std::optional<std::string> journal;  // --journal or KELM_JOURNAL
    std::string spool;                   // --spool: the folder of the journal's spool
};

// The options of the interactive program; a subcommand takes none of them.
void addProgramOptions(CLI::App& app, Options& options) {
    const std::vector<CLI::Option*> own = {
        addValueOption(app, "--pause-step-us", "N",
                   "duration of one pause step in microseconds (default 182: one value of the animated "
                   "input-data screen takes about 0.1 s); 0 makes pauses take no time",
                   "a number of microseconds (0 to 10000000)", [&options](const std::string& v) {
                       const char* end = v.data() + v.size();
                       const auto [ptr, ec] = std::from_chars(v.data(), end, options.pauseStepUs);
                       return ec == std::errc() && ptr == end && options.pauseStepUs >= 0 &&
                              options.pauseStepUs <= 10'000'000;
                   }),
        addGraphicsOption(app, options, OptionsOf::Program), addWindowOption(app, options)};
    app.callback([&app, own] {
        if (app.get_subcommands().empty()) return;
        for (const CLI::Option* o : own)
            if (o->count() > 0) usageError(o->get_name() + " is an option of the interactive program only");
    });
    app.add_option("--journal", options.journal,
                   "where the roads are recorded: a file, a postgresql:// URI (the password from "
                   "~/.pgpass, never here) or off (default $XDG_DATA_HOME/kelm/journal.sqlite)")
        ->type_name("LOCATION")
        ->envname("KELM_JOURNAL");
    app.add_option("--spool", options.spool,
                   "the folder where the events that the journal cannot take wait for it (default "
                   "$STATE_DIRECTORY, else $XDG_DATA_HOME/kelm)")
        ->type_name("DIR");
    addPrintDirOption(app, options);
}

// The config file of the override code. A setuid or setgid kelm (the lab installation's) reads the
// installation's file only: there the environment is not looked at and the option is refused.
void addConfigOption(CLI::App& app, Options& options) {
    const bool privileged = getauxval(AT_SECURE) != 0;
    CLI::Option* config = addValueOption(
        app, "--config", "FILE",
        std::string("the config file of the instructor code (default ") + installationCodeFile() +
            "; not for a setgid kelm)",
        "a file name", [&options, privileged](const std::string& v) {
            if (privileged)
                usageError(std::string("--config is refused by a setuid or setgid kelm, which reads ") +
                           installationCodeFile() + " only");
            options.config = v;
            return !v.empty();
        });
    if (!privileged) config->envname("KELM_CONFIG");
}

// The checker of this run, chosen again when the command line names another config file.
class CheckerOfTheRun final : public CodeChecker {
  public:
    explicit CheckerOfTheRun(std::unique_ptr<CodeChecker> chosen) : chosen_(std::move(chosen)) {}
    void use(std::unique_ptr<CodeChecker> chosen) { chosen_ = std::move(chosen); }
    CodeVerdict check(std::string_view typedCp866) override { return chosen_->check(typedCp866); }
    std::string problem() const override { return chosen_->problem(); }

  private:
    std::unique_ptr<CodeChecker> chosen_;
};

// Sets the effective and the saved group to the real one, so that a kelm made setgid keeps no trace of
// its group; checked, as a failure here must stop the program.
std::optional<std::string> giveUpSetgidGroup() {
    const gid_t real = getgid();
    if (setresgid(real, real, real) != 0)
        return std::string("cannot give up the program's group: ") + std::strerror(errno);
    gid_t r = 0, e = 0, saved = 0;
    if (getresgid(&r, &e, &saved) != 0 || r != real || e != real || saved != real)
        return std::string("the program's group is still held after giving it up");
    return std::nullopt;
}

int runInteractive(const Options& options, CodeChecker& code, const journal::Location& where) {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        std::fputs("kelm: needs a terminal for its standard input and output\n", stderr);
        return kExitNoTerminal;
    }
    return runLocalDialog({"terminal", where, options.spool, code, std::chrono::microseconds(options.pauseStepUs)},
                          [&] { return std::make_unique<TerminalDisplay>(options.graphics); });
}

// The dialog in a window of its own.
int runWindow(const Options& options, CodeChecker& code, const journal::Location& where) {
    return runLocalDialog({"window", where, options.spool, code, std::chrono::microseconds(options.pauseStepUs)},
                          [] { return std::make_unique<WindowDisplay>(); });
}

// The program's parser with what every command line of it has: help, version, the subcommands' list.
void setUpParser(CLI::App& app) {
    app.formatter(helpFormatter());
    app.set_help_flag("-h,--help", "this text");
    app.set_version_flag("--version", std::string("kelm ") + KELM_VERSION, "the program's version");
    app.allow_extras();
    app.footer(kFooter);
}

// Whether the arguments name no subcommand and no help or version: with a server named for the
// installation, such a `kelm` is that server's thin client (which refuses the options of the program
// on the machine that it has not: KELM_SERVER= runs that program instead). The options that take a
// value are the program's parser's own.
bool interactiveArguments(int argc, char** argv) {
    CLI::App program(kDescription, "kelm");
    setUpParser(program);
    Options unused;
    addProgramOptions(program, unused);
    addConfigOption(program, unused);
    return onlyOptionsOf(program, argc, argv);
}

// `kelm connect …`, or plain `kelm [--window] [--graphics MODE] [--print-dir DIR]` with the
// installation's server: a thin client, which reads nothing of the instructor code (the server's).
int runThinClient(int argc, char** argv, const std::optional<std::string>& labUrl) {
    CLI::App app(kDescription, "kelm");
    setUpParser(app);
    CommandAction run;
    addConnectCommand(app, run);
    ConnectOptions options;
    if (labUrl) addClientOptions(app, options);
    if (const auto done = parseCommandLine(app, argc, argv)) return *done;
    if (run) return run();
    options.url = labUrl.value_or("");
    return runConnect(options);
}

// Runs `run` once the program's group is given up, or ends at once when it cannot be.
template <class Run>
int withoutTheGroup(Run run) {
    if (const auto err = giveUpSetgidGroup()) {
        std::fprintf(stderr, "kelm: %s\n", err->c_str());
        return kExitInternal;
    }
    return run();
}

// The commands that run before anything else is read, without the program's group: the session
// process of `kelm serve` and its session starter (whose sessions are forked from it), which never
// read the instructor code (the server checks it), and the thin client, which reads nothing of it
// (the server's).
constexpr EarlyCommand kEarlyCommands[] = {
    {serve::kSessionCommand, true, [](int argc, char** argv) { return serve::sessionCommand({argv + 2, argv + argc}); }},
    {serve::kStarterCommand, false, [](int, char**) { return serve::starterCommand(); }},
    {"connect", true, [](int argc, char** argv) { return runThinClient(argc, argv, std::nullopt); }},
};

}  // namespace

int main(int argc, char** argv) {
#ifdef KELM_CHECK_CODE_HELPER_FOR_TESTS
    // A test build of the program (never the installed one) checks through the tests' own helper.
    useCheckCodeHelperForTests(KELM_CHECK_CODE_HELPER_FOR_TESTS);
#endif
    if (const EarlyCommand* early = earlyCommandOf(kEarlyCommands, argc, argv))
        return withoutTheGroup([&] { return early->run(argc, argv); });
    if (interactiveArguments(argc, argv))
        if (const auto server = labServer())
            return withoutTheGroup([&] { return runThinClient(argc, argv, server); });
    // kelm holds no privilege: the installation's setgid helper alone reads the code file. A kelm that
    // was made setgid all the same gives its group up for good before anything else happens.
    if (const auto err = giveUpSetgidGroup()) {
        std::fprintf(stderr, "kelm: %s\n", err->c_str());
        return kExitInternal;
    }
    // Where no helper checks the code, its config file is read first of all, before the command line,
    // the terminal or any other file: every check of this run uses this one reading (another file
    // named with --config is read after the command line).
    std::string configPath = overrideCodeConfigPath();
    CheckerOfTheRun checker(makeCodeChecker(configPath));
    CLI::App app(kDescription, "kelm");
    setUpParser(app);
    Options options;
    addProgramOptions(app, options);
    addConfigOption(app, options);
    // The code in force, read by this process for set-code (which names a file that refuses every code)
    // only; the server checks its sessions' codes through a checker of its own for each.
    OverrideCode code;
    CommandAction run;
    addSolveCommand(app, run, checker);
    addSetCodeCommand(app, run, code, configPath);
    serve::addServeCommand(app, run, configPath);
    addConnectCommand(app, run);
    addJournalCommand(app, run, options.journal, &options.spool);
    addInstructorCommand(app, run);
    if (const auto done = parseCommandLine(app, argc, argv)) return *done;
    if (!options.config.empty() && options.config != configPath) {
        configPath = options.config;
        checker.use(makeCodeChecker(configPath));
    }
    // Where the installation's helper is there, it alone checks the code: another code file is refused
    // for every command that checks one (set-code still writes the file it is told).
    if (!app.got_subcommand("set-code") && !app.got_subcommand("journal") && !app.got_subcommand("connect"))
        if (const std::string refused = refusedCodeFile(configPath); !refused.empty()) {
            std::fprintf(stderr, "kelm: %s\n", refused.c_str());
            return kExitUsage;
        }
    if (app.got_subcommand("set-code")) code = OverrideCode::load(configPath);
    if (app.got_subcommand("solve")) warnOfTheDefaultCode("kelm solve", configPath);
    if (run) return run();
    setPrintFolder(options.printDir);
    const journal::Resolved journalAt = journal::resolveLocation(options.journal);
    if (!journalAt.location) {
        std::fprintf(stderr, "kelm: %s\nTry 'kelm --help'.\n", journalAt.error.c_str());
        return kExitUsage;
    }
    if (options.window ||
        windowWanted(isatty(STDIN_FILENO) != 0, std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY")))
        return runWindow(options, checker, *journalAt.location);
    return runInteractive(options, checker, *journalAt.location);
}
