// kelm's command line: one CLI11 parser for the program and every subcommand. Each subcommand
// registers itself (its options, its help text and its action) on the program's CLI::App; main parses
// once and runs what was chosen.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <string>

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

// The text formatter of every help screen of the program.
std::shared_ptr<CLI::Formatter> helpFormatter();

}  // namespace kelm
