// The command line of the real kelm outside a terminal: help, version, wrong options.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Runs the kelm binary through the shell with no terminal on its standard input and checks exit
// statuses and messages. A table of argument strings goes through one helper, which returns the
// status and the merged output in this struct. Two further tests build their own shell commands,
// because they need other redirections or quoting: one makes standard output unwritable, the other
// replays kept argument lists from a folder. The cases share no state, so their order does not
// matter.
struct KelmRun {
    // Stays -1 when the shell cannot be started or does not exit normally; a real exit status is 0
    // to 255, so it matches no expected value.
    int status = -1;
    std::string output;  // standard output and standard error
};

// The arguments reach the shell unquoted, so "solve --help" becomes two words, and an empty string
// runs the program with none.
KelmRun kelm(const std::string& args) {
    const std::string cmd = std::string(KELM_BINARY) + " " + args + " 2>&1 </dev/null";
    KelmRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    // Reads to the end of the pipe before pclose, so the program never blocks on a full pipe or
    // loses its reader; appending by length also keeps zero bytes.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(CommandLine, OptionsAndTheirErrors) {
    const struct {
        const char* args;
        int status;
        const char* shown;
    } cases[] = {
        {"--version", 0, "kelm 0."},
        {"--help", 0, "--pause-step-us N"},
        {"--help", 0, "--graphics MODE"},
        {"--pause-step-us 0 --graphics blocks --version", 0, "kelm 0."},
        {"--pause-step-us=5 --graphics=kitty --version", 0, "kelm 0."},
        {"--pause-step-us", 2, "--pause-step-us needs a number"},
        {"--pause-step-us -1", 2, "--pause-step-us needs a number"},
        {"--pause-step-us 12x", 2, "--pause-step-us needs a number"},
        {"--graphics ascii", 2, "--graphics needs one of auto, symbols, blocks, sixel, kitty"},
        {"--colour", 2, "kelm: unknown argument '--colour'\nTry 'kelm --help'.\n"},
        {"--graphics", 2, "kelm: --graphics needs one of"},
        {"--config=", 2, "kelm: --config needs a file name\nTry 'kelm --help'.\n"},
        {"--help", 0, "--print-dir DIR (Env:KELM_PRINT_DIR)"},
        {"--help", 0, "--config FILE (Env:KELM_CONFIG)"},
        {"--help", 0, "\n  solve "},
        {"solve --help", 0, "Usage: kelm solve [OPTIONS] VARIANT"},
        {"solve --help", 0, "--chart FILE.png"},
        {"set-code -h", 0, "Usage: kelm set-code [OPTIONS]"},
        {"solve", 2, "kelm solve: VARIANT is required\nTry 'kelm solve --help'.\n"},
        {"solve 213 --json --window", 2, "kelm solve: unknown argument '--window'\nTry 'kelm solve --help'.\n"},
        {"--window solve 213", 2, "kelm solve: --window is an option of the interactive program only"},
        {"--pause-step-us 0 set-code", 2, "kelm set-code: --pause-step-us is an option of the interactive"},
        {"set-code x", 2, "kelm set-code: unknown argument 'x'\nTry 'kelm set-code --help'.\n"},
        {"", 1, "kelm: needs a terminal for its standard input and output\n"},
        {"--pause-step-us 0", 1, "needs a terminal"},
    };
    for (const auto& c : cases) {
        const KelmRun r = kelm(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.shown), std::string::npos) << c.args << "\n" << r.output;
        // A wrong command line is said in one line and the way to the help.
        if (c.status == 2) {
            // Two newlines mean exactly two lines, as in "kelm: unknown argument '--colour'"
            // followed by "Try 'kelm --help'."; a full usage text here would fail.
            EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 2) << r.output;
        }
    }
}

}  // namespace

namespace {

// Help and version that cannot be written (a full disk) are a failure, said on standard error.
TEST(CommandLine, OutputThatCannotBeWrittenFails) {
    for (const char* args : {"--help", "--version", "solve --help", "set-code --help"}) {
        // Only standard output goes to /dev/full, where every write fails with ENOSPC. Standard
        // error leaves the braces through the outer 2>&1, so the message still reaches the pipe.
        const std::string cmd =
            "{ " + std::string(KELM_BINARY) + " " + args + " >/dev/full </dev/null; } 2>&1";
        KelmRun r;
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
        const int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_NE(r.output.find("cannot write the output: No space left on device"), std::string::npos)
            << args << "\n"
            << r.output;
    }
}

// The command lines kept from fuzzing (one argument a line), each through the real binary with no
// terminal: it ends at once with a documented status.
TEST(CommandLine, KeptFuzzInputsEndWithADocumentedStatus) {
    const std::filesystem::path dir =
        std::filesystem::path(KELM_SOURCE_DIR) / "tests/fuzz/regressions/command_line";
    // Counts the inputs run, since an empty folder would otherwise pass without checking anything.
    int count = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::string args, arg;
        // An empty line still becomes an argument, the empty word ''.
        while (std::getline(in, arg)) {
            std::string quoted = "'";
            // A single quote cannot stand inside single quotes, so it closes them, adds an escaped
            // quote and reopens them: it's becomes 'it'\''s'.
            for (const char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
            args += " " + quoted + "'";
        }
        // A run that hangs is ended after 20 seconds and timeout then returns 124, which fails the
        // status check below.
        const std::string cmd = "KELM_CONFIG=/nonexistent/kelm-e2e/code timeout 20 " +
                                std::string(KELM_BINARY) + args + " </dev/null >/dev/null 2>&1";
        const int st = std::system(cmd.c_str());
        const int status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        EXPECT_TRUE(status == 0 || status == 1 || status == 2) << e.path().filename() << ": " << status;
        ++count;
    }
    EXPECT_GT(count, 0);
}

}  // namespace
