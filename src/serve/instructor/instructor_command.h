// `kelm instructor add|remove|list`: the instructors' accounts of the server's room.
#pragma once

#include "base/command_line.h"

namespace kelm {

void addInstructorCommand(CLI::App& app, CommandAction& run);

}  // namespace kelm
