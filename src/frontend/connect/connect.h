// The thin client: `kelm connect [--window] URL` shows a session of a kelm server in the terminal or
// in the window, the same front-ends and the same screens as the program run on the machine itself.
// The server runs the dialog, checks the instructor code and keeps the journal; the client keeps a
// copy of the screen (ScreenReplica), presents it, sends the keys typed, saves the print files the
// server makes and sounds its beeps. It holds no code, no answer key and no journal.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "frontend/front_end_options.h"

namespace kelm {

struct ConnectOptions : FrontEndOptions {
    std::string url;
};

// Runs one session of the server: the dialog's own exit status (0 normal end, 3 numeric fault with
// its message on standard output), 130, 129, 143 … as the program on the machine ends, 69 when the
// server cannot be reached, refuses the session, or goes away during it (one line on standard error
// says why), 1 without a terminal, 70 when the window cannot be opened.
int runConnect(const ConnectOptions& options);

// `kelm connect [--window] [--graphics MODE] [--print-dir DIR] URL`: sets `run` when it is chosen.
void addConnectCommand(CLI::App& app, CommandAction& run);
// The front-end's options of a thin client (--window, --graphics, --print-dir) on `app`, for plain
// `kelm` with the installation's server; `options` takes them and the print folder is set at the run.
void addClientOptions(CLI::App& app, ConnectOptions& options);

// The installation's server, which plain `kelm` and `kelm --window` connect to: the environment
// variable KELM_SERVER when it is set (empty: none, the program runs on the machine), otherwise the
// first line of /etc/kelm/server that is neither blank nor a comment (#). Nothing when no server is
// named.
std::optional<std::string> labServer();
constexpr const char* kLabServerFile = "/etc/kelm/server";
// The same from the variable's value (nullptr: not set) and the file's text.
std::optional<std::string> labServerOf(const char* variable, const std::optional<std::string>& fileText);

}  // namespace kelm
