// The instructor's answer key and the override-code setting, as subcommands of kelm.
#pragma once

#include <string>
#include <vector>

#include "verify/code_checker.h"
#include "verify/override_code.h"

namespace kelm {

// `kelm solve VARIANT|all [--json] [--chart FILE.png [--scale N]]` behind the instructor code, which
// `code` checks; returns the exit status.
int solveCommand(const std::vector<std::string>& args, CodeChecker& code);
// `kelm set-code`: asks for the new code twice and stores its hash; `current` is the code in force
// (a config file that refuses every code is named on standard error). Returns the exit status.
// Run by anyone but root for the installation's file it refuses with kSetCodeNotRoot.
int setCodeCommand(const std::vector<std::string>& args, const OverrideCode& current);
constexpr int kSetCodeNotRoot = 4;

}  // namespace kelm
