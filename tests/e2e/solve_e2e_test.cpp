// `kelm solve` from the outside: the instructor code on standard input, the JSON line of a variant.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct SolveRun {
    int status = -1;
    std::string output;
};

// Runs the binary through the shell with the code piped in; the default code applies because the
// config file does not exist.
SolveRun solve(const std::string& code, const std::string& args, bool stderrOnly = false) {
    const std::string cmd = "printf '%s\\n' '" + code +
                            "' | KELM_CONFIG=/nonexistent/kelm-e2e/override-code " + KELM_BINARY + " solve " +
                            args + (stderrOnly ? " 2>&1 >/dev/null" : " 2>/dev/null");
    SolveRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

TEST(SolveCommand, RightCodeGivesOneJsonLine) {
    const SolveRun r = solve("QjQ", "213 --json");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.rfind("{\"variant\":213,\"status\":\"ok\"", 0), 0u) << r.output;
    EXPECT_EQ(count(r.output, "\n"), 1u);
    EXPECT_EQ(r.output.back(), '\n');
    EXPECT_EQ(count(r.output, "{\"name\":"), 22u);
    for (const char* key : {"\"Fzad\":", "\"Fopt\":", "\"kGiven\":", "\"re1Given\":", "\"DF\":",
                            "\"calcNo\":", "\"evaluations\":", "\"gridRestarts\":", "\"fullRestarts\":",
                            "\"gridSize\":", "\"references\":[{\"name\":\"g1\",\"reference\":2.1,"})
        EXPECT_NE(r.output.find(key), std::string::npos) << key;
    EXPECT_NE(r.output.find("БЕНЗОЛ"), std::string::npos) << "texts in UTF-8";
}

TEST(SolveCommand, AllGivesEveryTaskAndTheDemonstration) {
    const SolveRun r = solve("QjQ", "all --json");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(count(r.output, "\n"), 385u);
    EXPECT_EQ(count(r.output, "\"status\":\"ok\""), 385u);
    EXPECT_EQ(r.output.rfind("{\"variant\":101,", 0), 0u);
    EXPECT_NE(r.output.find("\n{\"variant\":849,"), std::string::npos);
}

TEST(SolveCommand, WrongCodeIsRefused) {
    for (const char* code : {"qjq", "QJQ", "", "QjQ "}) {
        const SolveRun out = solve(code, "213 --json");
        EXPECT_EQ(out.status, 1) << code;
        EXPECT_EQ(out.output, "") << code;
        const SolveRun err = solve(code, "213 --json", true);
        EXPECT_NE(err.output.find("wrong instructor code"), std::string::npos) << code;
    }
}

// A shell command's status and its standard error (the output goes where the command says).
SolveRun shell(const std::string& cmd) {
    SolveRun r;
    FILE* p = popen(("{ " + cmd + "; } 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// A private folder, world-readable, removed at the end.
struct Folder {
    Folder() {
        char tmpl[] = "/tmp/kelm-solve-XXXXXX";
        path = mkdtemp(tmpl);
        chmod(path.c_str(), 0755);
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::string path;
};

TEST(SolveCommand, RangeAndOutputErrorsGiveTheirStatus) {
    const struct {
        const char* args;
        int status;
        const char* said;
    } cases[] = {
        {"429496729713", 2, "no variant 429496729713"},
        {"99999999999999999999999", 2, "no variant"},
        {"+213", 2, "no variant"},
        {"' 213'", 2, "no variant"},
        {"213 --chart ''", 2, "--chart needs a file name"},
        {"213 --scale 17", 2, "kelm solve: --scale needs a whole number from 1 to 16"},
        {"all --chart x.png", 2, "kelm solve: --chart takes one variant"},
        {"all >/dev/full", 1, "cannot write the output"},
        {"213 --json >/dev/full", 1, "cannot write the output"},
        {"--help >/dev/full", 1, "cannot write the output"},
    };
    for (const auto& c : cases) {
        const SolveRun r = shell("echo QjQ | KELM_CONFIG=/nonexistent/kelm-e2e/code " +
                                 std::string(KELM_BINARY) + " solve " + c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.said), std::string::npos) << c.args << "\n" << r.output;
        // A wrong command line adds the way to the help on a line of its own.
        EXPECT_EQ(count(r.output, "\n"), c.status == 2 ? 2u : 1u) << c.args << "\n" << r.output;
        if (c.status == 2) {
            EXPECT_NE(r.output.find("\nTry 'kelm solve --help'.\n"), std::string::npos);
        }
    }
}

// A config file that is there but cannot be used lets no code through, the default one included.
TEST(SolveCommand, AnUnusableConfigRefusesTheDefault) {
    Folder dir;
    std::filesystem::create_directory(dir.path + "/code");
    for (const std::string& config : {dir.path + "/code", std::string("/dev/zero")}) {
        const SolveRun r =
            shell("echo QjQ | KELM_CONFIG=" + config + " " + KELM_BINARY + " solve 213 >/dev/null");
        EXPECT_EQ(r.status, 1) << config;
        EXPECT_NE(r.output.find("kelm solve: every instructor code is refused: " + config), std::string::npos)
            << r.output;
        EXPECT_EQ(count(r.output, "\n"), 1u) << r.output;
    }
}

// When yescrypt does not get its memory (an address space of 52 MB, of which the program and its
// libraries, the journal's database clients among them, take some 44 MB), the right code is not called a
// wrong one: it could not be checked.
TEST(SolveCommand, ACodeThatCannotBeCheckedIsNotCalledWrong) {
#ifdef KELM_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than the limit";
#endif
    Folder dir;
    const std::string env = "KELM_CONFIG=" + dir.path + "/code ";
    ASSERT_EQ(shell("printf 'Mem-code-1\\nMem-code-1\\n' | " + env + KELM_BINARY + " set-code").status, 0);
    const std::string solve = std::string(KELM_BINARY) + " solve 849 >/dev/null";
    EXPECT_EQ(shell("echo Mem-code-1 | " + env + solve).status, 0);
    for (const char* code : {"Mem-code-1", "wrong"}) {
        const SolveRun r = shell("echo " + std::string(code) + " | " + env + "prlimit --as=52000000 " + solve);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("kelm solve: the instructor code could not be checked: its hash could not be "
                                "computed (not enough memory for it, or the stored hash is damaged)"),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(r.output.find("wrong"), std::string::npos) << r.output;
    }
}

// Until a code is set for the installation, every answer key says so, with the command that sets one;
// a file of one's own (KELM_CONFIG) is not the installation's.
TEST(SolveCommand, TheInstallationsDefaultCodeIsToldOf) {
    if (std::filesystem::exists("/etc/kelm/override-code")) GTEST_SKIP() << "a code is set on this machine";
    const std::string warning =
        "kelm solve: warning: no instructor code has been set, so that the default code, which every copy "
        "of kelm knows, is in force; set one as root: sudo kelm set-code\n";
    const SolveRun installation =
        shell("echo QjQ | env -u KELM_CONFIG -u KELM_CHECK_CODE " + std::string(KELM_BINARY) + " solve 849 >/dev/null");
    EXPECT_EQ(installation.status, 0) << installation.output;
    EXPECT_EQ(installation.output, warning);
    const SolveRun own = shell("echo QjQ | KELM_CONFIG=/nonexistent/kelm-e2e/code " + std::string(KELM_BINARY) +
                               " solve 849 >/dev/null");
    EXPECT_EQ(own.output, "");
}

// The code file that `set-code` writes as root cannot be read by a student; his `solve` refuses every
// code then, the default one included.
TEST(SolveCommand, AStudentWhoCannotReadTheCodeFileGetsNoCodeThrough) {
    if (geteuid() != 0 || system("command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "needs root and setpriv to play the student";
    Folder dir;
    const std::string env = "KELM_CONFIG=" + dir.path + "/code ";
    ASSERT_EQ(shell("printf 'Xk9\\nXk9\\n' | " + env + KELM_BINARY + " set-code --short").status, 0);
    const std::string student = "setpriv --reuid=65534 --regid=65534 --clear-groups env " + env + KELM_BINARY;
    for (const char* code : {"QjQ", "Xk9"}) {
        const SolveRun r = shell("echo " + std::string(code) + " | " + student + " solve 213 >/dev/null");
        EXPECT_EQ(r.status, 1) << code << r.output;
        EXPECT_NE(r.output.find("every instructor code is refused"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("Permission denied"), std::string::npos) << r.output;
    }
    EXPECT_EQ(shell("echo Xk9 | " + env + KELM_BINARY + " solve 213 >/dev/null").status, 0);
}

// In a setgid program the environment does not choose the config file: the installation's applies.
TEST(SolveCommand, ASetgidProgramIgnoresKelmConfig) {
    Folder dir;
    const std::string env = "KELM_CONFIG=" + dir.path + "/code ";
    ASSERT_EQ(shell("printf 'Mine7\\nMine7\\n' | " + env + KELM_BINARY + " set-code --short").status, 0);
    const std::string copy = dir.path + "/kelm";
    std::filesystem::copy_file(KELM_BINARY, copy);
    // A group of the caller's other than the real one makes the program setgid for real.
    std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)) + 1);
    groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    gid_t other = getgid();
    if (geteuid() == 0) other = 65534;
    for (const gid_t g : groups) other = g != getgid() ? g : other;
    if (other == getgid() || chown(copy.c_str(), static_cast<uid_t>(-1), other) != 0 ||
        chmod(copy.c_str(), 02755) != 0)
        GTEST_SKIP() << "no second group to make a setgid copy with";
    if (std::filesystem::exists("/etc/kelm/override-code"))
        GTEST_SKIP() << "an installed code file would decide";
    EXPECT_EQ(shell("echo Mine7 | " + env + copy + " solve 213 >/dev/null").status, 1);
    EXPECT_EQ(shell("echo Mine7 | " + env + KELM_BINARY + " solve 213 >/dev/null").status, 0);
}

// A Russian code set with `kelm set-code` opens `kelm solve` typed the same way; a character that code
// page 866 lacks matches nothing, not even a code of question marks.
TEST(SolveCommand, ARussianCodeFromSetCode) {
    char dir[] = "/tmp/kelm-solve-code-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string config = std::string(dir) + "/override-code";
    const auto run = [&](const std::string& input, const std::string& args) {
        const std::string cmd = "printf '" + input + "' | KELM_CONFIG=" + config + " " + KELM_BINARY + " " +
                                args + " >/dev/null 2>&1";
        const int st = std::system(cmd.c_str());
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    };
    ASSERT_EQ(run("Ключ-5\\nКлюч-5\\n", "set-code --short"), 0);
    EXPECT_EQ(run("Ключ-5\\n", "solve 213"), 0);
    EXPECT_EQ(run("ключ-5\\n", "solve 213"), 1);
    ASSERT_EQ(run("??\\n??\\n", "set-code --short"), 0);
    EXPECT_EQ(run("€€\\n", "solve 213"), 1);
    EXPECT_EQ(run("??\\n", "solve 213"), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
