// `kelm set-code`: stores a new instructor override code as a hash in the config file.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "base/command_line.h"
#include "base/utf8_decoder.h"
#include "commands/hidden_entry.h"
#include "commands/solve.h"
#include "verify/override_code.h"

namespace kelm {
namespace {

// Codes shorter than this are easy to guess by trying them at the hidden entry.
constexpr std::size_t kShortCode = 8;

// The group that may read the installation's code file: the lab package's group kelm, when it exists.
std::optional<gid_t> readerGroup() {
    if (const group* g = ::getgrnam("kelm")) return g->gr_gid;
    return std::nullopt;
}

// Asks for the new code and stores its hash in the config file `path`.
int setCode(const OverrideCode& current, const std::string& path, bool allowShort) {
    const bool installation = path == installationCodeFile();
    const bool root = ::getuid() == 0 && ::geteuid() == 0;
    // The installation's code is the administrator's: anyone else is refused before a code is asked.
    if (installation && !root) {
        std::fprintf(stderr,
                     "kelm set-code: only root may set the instructor code of the installation (%s); "
                     "run it as root, e.g. sudo kelm set-code; nothing changed\n",
                     path.c_str());
        return kSetCodeNotRoot;
    }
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
    if (const std::size_t length = decodeUtf8(*first).size(); length < kShortCode) {
        if (!allowShort) {
            std::fprintf(stderr,
                         "kelm set-code: the new code has only %zu characters: a code shorter than %zu is "
                         "guessed by trying codes at the hidden entry, so it is refused (--short stores it "
                         "all the same); nothing changed\n",
                         length, kShortCode);
            return 1;
        }
        std::fprintf(stderr,
                     "kelm set-code: warning: the new code has only %zu characters and is easy to guess; "
                     "%zu or more are much safer\n",
                     length, kShortCode);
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
    // The installation's file is root:kelm 0640: the setgid kelm of every user reads it, and no user.
    const std::optional<gid_t> readers = installation ? readerGroup() : std::nullopt;
    if (const std::optional<std::string> err = storeOverrideCode(*first, readers, path)) {
        std::fprintf(stderr, "kelm set-code: %s; nothing changed\n", err->c_str());
        return 1;
    }
    std::fprintf(stderr, "kelm set-code: the new code is stored (as a hash) in %s%s\n", path.c_str(),
                 readers ? ", readable by the group kelm" : "");
    if (installation && !readers)
        std::fputs(
            "kelm set-code: warning: there is no group kelm, so that the file is root's only and a "
            "user's kelm refuses every code; install the package, which makes the group\n",
            stderr);
    return 0;
}

}  // namespace

void addSetCodeCommand(CLI::App& app, CommandAction& run, const OverrideCode& current, const std::string& path) {
    CLI::App* cmd = app.add_subcommand("set-code", "sets the instructor override code (stored as a hash in the config file)");
    cmd->footer(
        "Asks for the new instructor code twice (hidden on a terminal, otherwise two lines of\n"
        "standard input) and stores its hash in the config file. Only root sets the\n"
        "installation's file, /etc/kelm/override-code (root:kelm, mode 0640).\n"
        "Exit status: 0 stored, 1 nothing changed, 2 wrong command line, 4 the installation's file and\n"
        "not run by root.");
    auto allowShort = std::make_shared<bool>(false);
    cmd->add_flag("--short", *allowShort,
                  "store a code shorter than 8 characters all the same (it is easy to guess)");
    cmd->callback([&run, &current, &path, allowShort] {
        run = [&current, &path, allowShort] { return setCode(current, path, *allowShort); };
    });
}

}  // namespace kelm
