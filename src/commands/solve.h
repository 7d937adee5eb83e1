// The instructor's answer key and the override-code setting, as subcommands of kelm.
#pragma once

#include <string>
#include <vector>

#include "base/command_line.h"
#include "verify/code_checker.h"
#include "verify/override_code.h"

namespace kelm {

// `kelm solve VARIANT|all [--json] [--chart FILE.png [--scale N]]`: the answer key behind the
// instructor code, which `code` checks when the command runs.
void addSolveCommand(CLI::App& app, CommandAction& run, CodeChecker& code);
// `kelm set-code`: asks for the new code twice and stores its hash in the config file `path`;
// `current` is the code in force (a config file that refuses every code is named on standard error).
// Run by anyone but root for the installation's file it refuses with kSetCodeNotRoot.
void addSetCodeCommand(CLI::App& app, CommandAction& run, const OverrideCode& current, const std::string& path);
constexpr int kSetCodeNotRoot = 4;

}  // namespace kelm
