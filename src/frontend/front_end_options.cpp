/*
 * Declares front-end options on a CLI11 app and binds them to the caller's FrontEndOptions by
 * reference, so that object must live until parsing is over.
 */
#include "frontend/front_end_options.h"

namespace kelm {

CLI::Option* addWindowOption(CLI::App& app, FrontEndOptions& options) {
    return app.add_flag("--window", options.window,
                        "in a window of its own (the default when standard input is not a terminal and a "
                        "display is there)");
}

// `of` changes the help text alone; both kinds of program accept the same modes.
CLI::Option* addGraphicsOption(CLI::App& app, FrontEndOptions& options, OptionsOf of) {
    return addValueOption(app, "--graphics", "MODE",
                          std::string("how the chart is drawn") + (of == OptionsOf::ThinClient ? " in the terminal" : "") +
                              ": auto, symbols, blocks, sixel or kitty (default auto)",
                          "one of auto, symbols, blocks, sixel, kitty", [&options](const std::string& v) {
                              const auto protocol = parseGraphicsProtocol(v);
                              // An unknown mode leaves the earlier value in place, and the false
                              // returned below reports it.
                              if (protocol) options.graphics = *protocol;
                              return protocol.has_value();
                          });
}

// CLI11 reads the environment variable only when the option is not on the command line.
CLI::Option* addPrintDirOption(CLI::App& app, FrontEndOptions& options) {
    return app.add_option("--print-dir", options.printDir,
                          "the folder where Ctrl+P and F12 save the screen (default: the working folder)")
        ->type_name("DIR")
        ->envname("KELM_PRINT_DIR");
}

}  // namespace kelm
