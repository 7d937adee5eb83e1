// The instructor's answer key and the override-code setting, as subcommands of kelm.
#pragma once

#include <string>
#include <vector>

namespace kelm {

// `kelm solve VARIANT|all [--json] [--chart FILE.png [--scale N]]`; returns the exit status.
int solveCommand(const std::vector<std::string>& args);
// `kelm set-code`: asks for the new code twice and stores its hash; returns the exit status.
int setCodeCommand(const std::vector<std::string>& args);

}  // namespace kelm
