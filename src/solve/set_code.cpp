// `kelm set-code`: stores a new instructor override code as a hash in the config file.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "solve/hidden_entry.h"
#include "solve/solve.h"
#include "verify/override_code.h"

namespace kelm {

// Replaces the instructor code after two matching entries read without echo on a terminal. The
// checks run in a fixed order, and storeOverrideCode comes last, so a missing, empty or differing
// entry ends with 1 before anything is written. Prompts are left to readHiddenLine, and every
// message goes to standard error.
int setCodeCommand(const std::vector<std::string>& args, const OverrideCode& current) {
    if (!args.empty()) {
        std::fputs(
            "usage: kelm set-code\n"
            "Asks for the new instructor code twice (hidden on a terminal, otherwise two lines of\n"
            "standard input) and stores its hash in the config file.\n",
            stderr);
        // Any argument stops the command: a code given as an argument prints the usage and ends
        // with 2, and only a leading --help or -h gives 0.
        return args.front() == "--help" || args.front() == "-h" ? 0 : 2;
    }
    // Only a warning: an unusable config file must not keep a new code from being entered.
    if (!current.problem().empty())
        std::fprintf(stderr, "kelm set-code: every code is refused until a new one is stored: %s\n",
                     current.problem().c_str());
    const std::optional<std::string> first = readHiddenLine("New instructor code: ");
    if (!first) {
        std::fputs("kelm set-code: no code given\n", stderr);
        return 1;
    }
    if (first->empty()) {
        std::fputs("kelm set-code: the code must not be empty; nothing changed\n", stderr);
        return 1;
    }
    const std::optional<std::string> second = readHiddenLine("Repeat the new code: ");
    if (!second) {
        std::fputs("kelm set-code: the second entry of the code is missing; nothing changed\n", stderr);
        return 1;
    }
    if (*second != *first) {
        std::fputs("kelm set-code: the two entries differ; nothing changed\n", stderr);
        return 1;
    }
    if (const std::optional<std::string> err = storeOverrideCode(*first)) {
        std::fprintf(stderr, "kelm set-code: %s; nothing changed\n", err->c_str());
        return 1;
    }
    std::fprintf(stderr, "kelm set-code: the new code is stored (as a hash) in %s\n",
                 overrideCodeConfigPath().c_str());
    return 0;
}

}  // namespace kelm
