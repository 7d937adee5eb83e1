// kelm: the command line. Starts the interactive dialog on a terminal, or runs a subcommand.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fault.h"
#include "base/output.h"
#include "console/console.h"
#include "dialog/dialog.h"
#include "frontend/terminal/terminal.h"
#include "frontend/window/window.h"
#include "solve/solve.h"
#include "state/design_state.h"
#include "verify/code_checker.h"
#include "verify/override_code.h"

namespace {

using namespace kelm;

// One pause step: 550 steps (one value of the animated input-data screen) take about 0.1 s.
constexpr long kDefaultPauseStepUs = 182;

enum ExitStatus : int {
    kExitOk = 0,
    kExitNoTerminal = 1,
    kExitWriteError = 1,  // standard output did not take the text
    kExitUsage = 2,
    kExitNumericFault = 3,
    kExitInternal = 70,
    kExitHangUp = 129,       // 128 + SIGHUP: also when the terminal went away without the signal
    kExitInterrupted = 130,  // 128 + SIGINT; SIGTERM and SIGHUP give 128 + their number
};

const char* const kUsage =
    "Usage: kelm [--window] [--pause-step-us N] [--graphics MODE]\n"
    "       kelm solve VARIANT|all [--json] [--chart FILE.png [--scale N]]\n"
    "       kelm set-code\n"
    "\n"
    "Interactive teaching program: thermal and hydraulic design and optimization of a shell-and-tube\n"
    "heat exchanger, on an 80x25 colour terminal.\n"
    "\n"
    "Options:\n"
    "  --pause-step-us N  duration of one pause step in microseconds (default 182: one value of the\n"
    "                     animated input-data screen takes about 0.1 s); 0 makes pauses take no time\n"
    "  --graphics MODE    how the chart is drawn: auto, symbols, blocks, sixel or kitty (default auto)\n"
    "  --window           in a window of its own (the default when standard input is not a terminal\n"
    "                     and a display is there)\n"
    "  --help             this text\n"
    "  --version          the program's version\n"
    "\n"
    "Ctrl+P or F12 saves the screen as kelm-VARIANT-YYYYMMDD-HHMMSS.txt and .png (the chart as .png)\n"
    "in the working folder, or in the folder that the environment variable KELM_PRINT_DIR names.\n"
    "\n"
    "Subcommands:\n"
    "  solve              the instructor's answer key for one variant (101-848, 849 the demonstration)\n"
    "                     or for all of them; asks for the instructor code first\n"
    "  set-code           sets the instructor override code (stored as a hash in the config file)\n"
    "\n"
    "Exit status: 0 normal end, 1 no terminal, 2 wrong command line, 3 numeric fault,\n"
    "130 Ctrl+C, 131 Ctrl+\\, 129 SIGHUP or the terminal or the window closed, 143 SIGTERM.\n";

struct Options {
    long pauseStepUs = kDefaultPauseStepUs;
    GraphicsProtocol graphics = GraphicsProtocol::Auto;
    bool window = false;
};

int usageError(const std::string& what) {
    std::fprintf(stderr, "kelm: %s\nTry 'kelm --help'.\n", what.c_str());
    return kExitUsage;
}

bool parseCount(std::string_view text, long& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && value >= 0;
}

// Parses the options of the interactive program; returns an exit status when the program must end.
std::optional<int> parseOptions(const std::vector<std::string>& args, Options& options) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const auto takeValue = [&]() -> std::optional<std::string> {
            if (value) return value;
            if (i + 1 < args.size()) return args[++i];
            return std::nullopt;
        };
        if (name == "--help" || name == "-h") {
            std::fputs(kUsage, stdout);
            return finishStandardOutput("kelm") ? kExitOk : kExitWriteError;
        }
        if (name == "--version") {
            std::printf("kelm %s\n", KELM_VERSION);
            return finishStandardOutput("kelm") ? kExitOk : kExitWriteError;
        }
        if (name == "--pause-step-us") {
            const auto v = takeValue();
            if (!v || !parseCount(*v, options.pauseStepUs) || options.pauseStepUs > 10'000'000)
                return usageError("--pause-step-us needs a number of microseconds (0 to 10000000)");
            continue;
        }
        if (name == "--window" && !value) {
            options.window = true;
            continue;
        }
        if (name == "--graphics") {
            const auto v = takeValue();
            const auto protocol = v ? parseGraphicsProtocol(*v) : std::nullopt;
            if (!protocol) return usageError("--graphics needs one of auto, symbols, blocks, sixel, kitty");
            options.graphics = *protocol;
            continue;
        }
        return usageError("unknown argument '" + args[i] + "'");
    }
    return std::nullopt;
}

// Sets the effective and the saved group to the real one, so that a setgid kelm keeps no trace of its
// group; checked, as a failure here must stop the program.
std::optional<std::string> giveUpSetgidGroup() {
    const gid_t real = getgid();
    if (setresgid(real, real, real) != 0)
        return std::string("cannot give up the program's group: ") + std::strerror(errno);
    gid_t r = 0, e = 0, saved = 0;
    if (getresgid(&r, &e, &saved) != 0 || r != real || e != real || saved != real)
        return std::string("the program's group is still held after giving it up");
    return std::nullopt;
}

// The dialog on one front-end: the exit status, and the one-line message of a numeric fault, which is
// printed once the front-end has given the screen back.
template <class InterruptStatus>
int playDialog(Display& display, Keyboard& keys, const Options& options, CodeChecker& code,
               std::string& message, InterruptStatus interruptStatus) {
    Console con(display, keys, std::chrono::microseconds(options.pauseStepUs));
    try {
        DesignState s;
        runDialog(s, con, code, journal::nullRoadLog());
        return kExitOk;
    } catch (const NumericFault& fault) {
        message = showFaultStop(con, fault);
        return kExitNumericFault;
    } catch (const ProgramInterrupted&) {
        return interruptStatus();
    }
}

// Runs a front-end: an exception that escapes it is told in one line on standard error.
template <class FrontEnd>
int runFrontEnd(FrontEnd frontEnd) {
    std::string message;
    int status = kExitOk;
    try {
        status = frontEnd(message);
    } catch (const ProgramInterrupted&) {
        status = terminationSignal() ? 128 + terminationSignal() : kExitInterrupted;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelm: %s\n", e.what());
        return kExitInternal;
    } catch (...) {
        std::fputs("kelm: internal error\n", stderr);
        return kExitInternal;
    }
    if (!message.empty()) std::printf("%s\n", message.c_str());
    return status;
}

int runInteractive(const Options& options, CodeChecker& code) {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        std::fputs("kelm: needs a terminal for its standard input and output\n", stderr);
        return kExitNoTerminal;
    }
    return runFrontEnd([&](std::string& message) {
        TerminalDisplay display(options.graphics);
        TerminalKeyboard keys(display);
        const int status = playDialog(display, keys, options, code, message, [&] {
            return terminationSignal()    ? 128 + terminationSignal()
                   : display.inputEnded() ? kExitHangUp
                                          : kExitInterrupted;
        });
        display.close();
        return status;
    });
}

// The dialog in a window of its own.
int runWindow(const Options& options, CodeChecker& code) {
    return runFrontEnd([&](std::string& message) {
        WindowDisplay display;
        WindowKeyboard keys(display);
        const int status = playDialog(display, keys, options, code, message, [&] {
            const int sig = WindowDisplay::terminationSignal();
            return display.closedByUser() ? kExitHangUp : sig ? 128 + sig : kExitInterrupted;
        });
        display.close(status == kExitOk || status == kExitNumericFault);
        return status;
    });
}

}  // namespace

int main(int argc, char** argv) {
    // The override code's config file is opened and read first of all, before the command line, the
    // terminal or any other file: every command that checks a code uses this one reading.
    const OverrideCode code = OverrideCode::load();
    // The lab installation's binary is setgid kelm for that reading alone: the group is given up for
    // good before anything else happens.
    if (const auto err = giveUpSetgidGroup()) {
        std::fprintf(stderr, "kelm: %s\n", err->c_str());
        return kExitInternal;
    }
    InProcessCodeChecker checker(code);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "solve") return solveCommand({args.begin() + 1, args.end()}, checker);
    if (!args.empty() && args[0] == "set-code") return setCodeCommand({args.begin() + 1, args.end()}, code);
    Options options;
    if (const auto done = parseOptions(args, options)) return *done;
    if (options.window ||
        windowWanted(isatty(STDIN_FILENO) != 0, std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY")))
        return runWindow(options, checker);
    return runInteractive(options, checker);
}
