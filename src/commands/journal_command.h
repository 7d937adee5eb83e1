// `kelm journal …`: the instructor's commands on the journal, as a subcommand of kelm.
#pragma once

#include <optional>
#include <string>

#include "base/command_line.h"

namespace kelm {

// Registers `journal` with its subcommands on `app`; the chosen one is set into `run`. `location` is
// the program's --journal (or KELM_JOURNAL), read when the command runs; `spool`, its --spool (list
// marks the roads of which more waits in the spool).
void addJournalCommand(CLI::App& app, CommandAction& run, const std::optional<std::string>& location,
                       const std::string* spool = nullptr);

}  // namespace kelm
