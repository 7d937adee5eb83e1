// kelm's command line: one CLI11 parser for the program and every subcommand. Each subcommand
// registers itself (its options, its help text and its action) on the program's CLI::App; main parses
// once and runs what was chosen.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/exit_status.h"

namespace kelm {

// What a parsed command line runs: set by the callback of the subcommand that was given; empty for the
// program itself. Returns the exit status.
using CommandAction = std::function<int()>;

// A wrong command line: `what` is said in one line after the command's name ("kelm solve: what"),
// followed by "Try '<command> --help'."; the status is kExitUsage.
[[noreturn]] void usageError(const std::string& what);

// An option with one value. `take` gets the value given (empty when none was) and returns whether it
// is right; a wrong or missing value is the usage error "NAME needs NEEDS". `typeName` is the value's
// name in the help text.
CLI::Option* addValueOption(CLI::App& app, const std::string& name, const std::string& typeName,
                            const std::string& description, const std::string& needs,
                            std::function<bool(const std::string&)> take);

// Parses argv with `app`. Returns the exit status when the program must end now: after --help or
// --version (0, or 1 when standard output did not take the text), or after a wrong command line (2,
// said on standard error). Returns nothing when the chosen command is to run.
std::optional<int> parseCommandLine(CLI::App& app, int argc, const char* const* argv);

// Whether the arguments (argv[1] on) name no subcommand and no help or version of `app`: each one that
// does not begin with '-' is the value of the option before it, which `app` declares with a value.
bool onlyOptionsOf(const CLI::App& app, int argc, const char* const* argv);

// A command that is found before the program's parser is made, by its name as the first argument:
// those of the program's own processes (`kelm __session …`), which no user types, and those that must
// not read what the program reads first.
struct EarlyCommand {
    std::string_view name;
    bool takesArguments = false;  // false: only `kelm NAME` alone
    int (*run)(int argc, char** argv) = nullptr;
};
// The command of the table that the arguments name, or nullptr.
const EarlyCommand* earlyCommandOf(std::span<const EarlyCommand> table, int argc, const char* const* argv);

// The text formatter of every help screen of the program.
std::shared_ptr<CLI::Formatter> helpFormatter();

}  // namespace kelm
