// The command lines of `kelm serve` and of the hidden session subcommand that the server starts.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "base/command_line.h"
#include "verify/override_code.h"

namespace kelm::serve {

// Registers `kelm serve [options]` on the program's parser; its action runs the server with `code`
// (read by main before anything else, and again when --config names another file).
void addServeCommand(CLI::App& app, CommandAction& run, const OverrideCode& code);

// The session process: `kelm __session [--pause-step-us N]`, its socket on descriptor 3. main runs
// it before it reads the instructor code, which a session never holds; its arguments come after
// the subcommand's name.
int sessionCommand(const std::vector<std::string>& args);

}  // namespace kelm::serve
