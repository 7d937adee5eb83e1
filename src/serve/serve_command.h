// The command lines of `kelm serve` and of the hidden session subcommand that the server starts.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "base/command_line.h"
#include "verify/code_checker.h"

namespace kelm::serve {

// Registers `kelm serve [options]` on the program's parser; its action runs the server, which checks
// the instructor code of the config file `configPath` (as it stands when the action runs: --config
// may name another) with makeOwnCodeChecker: in the server wherever it may read the file, through the
// installation's helper only where it may not.
void addServeCommand(CLI::App& app, CommandAction& run, const std::string& configPath);

// The session process: `kelm __session [--pause-step-us N]`, its socket on descriptor 3. main runs
// it before it reads the instructor code, which a session never holds; its arguments come after
// the subcommand's name.
int sessionCommand(const std::vector<std::string>& args);

}  // namespace kelm::serve
