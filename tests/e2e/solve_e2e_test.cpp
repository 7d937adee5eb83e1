// `kelm solve` from the outside: the instructor code on standard input, the JSON line of a variant.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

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
                            "\"gridSize\":", "\"references\":[{\"name\":\"g1\",\"reference\":2.0999999"})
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

}  // namespace
