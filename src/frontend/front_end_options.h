// The options of the front-end that the program on the machine (`kelm`) and the thin client (`kelm
// connect`, or plain `kelm` with the installation's server) both take, each declared here once.
#pragma once

#include <string>

#include "base/command_line.h"
#include "frontend/terminal/graphics_view.h"

namespace kelm {

struct FrontEndOptions {
    bool window = false;                                 // --window
    GraphicsProtocol graphics = GraphicsProtocol::Auto;  // --graphics
    std::string printDir;  // --print-dir or KELM_PRINT_DIR; empty: the working folder
};

// Whose help text an option is in: the thin client draws the chart in the terminal only.
enum class OptionsOf { Program, ThinClient };

// --window: in a window of its own.
CLI::Option* addWindowOption(CLI::App& app, FrontEndOptions& options);
// --graphics MODE: how the chart is drawn (auto, symbols, blocks, sixel, kitty).
CLI::Option* addGraphicsOption(CLI::App& app, FrontEndOptions& options, OptionsOf of);
// --print-dir DIR (or KELM_PRINT_DIR): where the print keys save the screen.
CLI::Option* addPrintDirOption(CLI::App& app, FrontEndOptions& options);

}  // namespace kelm
