#include "verify/code_checker.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "check_code/code_check.h"

namespace kelm {
namespace {

// A request is valid when it ends in its only line feed, has no NUL and holds at most 255 bytes
// before the feed. The result is the code's length without the feed, or -1. An empty code is still
// a valid request of length 0.
TEST(CodeRequest, OneCodeAndALineFeed) {
    const struct {
        // A std::string with an explicit length carries the embedded NUL; a plain literal would be
        // cut off there.
        std::string input;
        long length;
    } cases[] = {
        {"QjQ\n", 3},
        {"\n", 0},
        {std::string(255, 'x') + "\n", 255},
        {"\x8a\xae\xa4-7\n", 5},
        {"", -1},
        {"QjQ", -1},
        {"Qj\nQ\n", -1},
        {"QjQ\n\n", -1},
        {std::string("Qj\0Q\n", 5), -1},
        {std::string(256, 'x') + "\n", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(kelm_code_request(c.input.data(), c.input.size()), c.length) << c.input;
}

// A code object without a usable hash gives Wrong with no explanation, while one that refuses
// everything for a known reason gives Unchecked and passes that reason on.
TEST(InProcessCodeChecker, AnswersAndSaysWhyItCouldNotCheck) {
    const OverrideCode defaultCode = OverrideCode::fromHash(KELM_DEFAULT_CODE_HASH);
    const struct {
        OverrideCode code;
        std::string typed;
        CodeVerdict verdict;
        std::string problem;
    } cases[] = {
        {defaultCode, "QjQ", CodeVerdict::Accepted, ""},
        {defaultCode, "qjq", CodeVerdict::Wrong, ""},
        {defaultCode, std::string("QjQ\0", 4), CodeVerdict::Wrong, ""},
        {OverrideCode{}, "QjQ", CodeVerdict::Wrong, ""},
        {OverrideCode::fromHash("garbage"), "garbage", CodeVerdict::Wrong, ""},  // a hash of another kind
        {OverrideCode::refuseAll("F is not a regular file"), "QjQ", CodeVerdict::Unchecked,
         "every instructor code is refused: F is not a regular file"},
        // A hash that cannot be computed, as when yescrypt does not get its memory: not a wrong code.
        {OverrideCode::fromHash("$y$j9T$$$"), "QjQ", CodeVerdict::Unchecked, KELM_NO_HASH_COMPUTED},
    };
    for (const auto& c : cases) {
        InProcessCodeChecker checker(c.code);
        EXPECT_EQ(checker.check(c.typed), c.verdict) << c.typed;
        EXPECT_EQ(checker.problem(), c.problem) << c.typed;
    }
}

// The helper's answers as the checker reads them, from stand-ins that answer as the helper does.
class HelperStandIn : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so the template must be a writable array.
        char tmpl[] = "/tmp/kelm-helper-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // A shell script that keeps its standard input and its environment, then runs `body`.
    std::string standIn(const std::string& body) {
        // The counter gives every script its own name, but all of them write to the same input and
        // env files, which each run truncates.
        const std::string path = dir_ + "/helper-" + std::to_string(++count_);
        // cat returns only at end of input, so the checker must close its side of the pipe before
        // the script can answer. The temporary stream closes at the end of this statement, leaving
        // the script complete before it is run.
        std::ofstream(path) << "#!/bin/sh\ncat > " << dir_ << "/input\n/usr/bin/env > " << dir_ << "/env\n"
                            << body << "\n";
        chmod(path.c_str(), 0755);
        return path;
    }
    // A file that does not exist reads as an empty string.
    std::string read(const std::string& name) const {
        std::ifstream in(dir_ + "/" + name);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::string dir_;
    int count_ = 0;
};

// Status 0 accepts and 1 rejects. Status 2 needs a message, whose program name is stripped;
// without one it counts as no answer, like a death by signal. Status 3 reports a refused request.
// Control characters in the message become '?', so the escape byte before "[2J" cannot reach a
// terminal.
TEST_F(HelperStandIn, ItsStatusIsTheAnswer) {
    const struct {
        std::string body;
        CodeVerdict verdict;
        std::string problem;
    } cases[] = {
        {"exit 0", CodeVerdict::Accepted, ""},
        {"exit 1", CodeVerdict::Wrong, ""},
        {"echo 'kelm-check-code: every instructor code is refused: F: Permission denied' >&2; exit 2",
         CodeVerdict::Unchecked, "every instructor code is refused: F: Permission denied"},
        {"printf 'kelm-check-code: the instructor code could not be checked: \\033[2J\\n' >&2; exit 2",
         CodeVerdict::Unchecked, "the instructor code could not be checked: ?[2J"},
        {"echo 'kelm-check-code: takes no arguments' >&2; exit 3", CodeVerdict::Unchecked,
         "the instructor code could not be checked: HELPER refused the request: takes no arguments"},
        {"kill -9 $$", CodeVerdict::Unchecked, "the instructor code could not be checked: HELPER ended without an answer"},
        {"exit 2", CodeVerdict::Unchecked, "the instructor code could not be checked: HELPER ended without an answer"},
    };
    // Set in the caller to show that the helper does not inherit the environment.
    setenv("KELM_SECRET_OF_THE_CALLER", "1", 1);
    for (const auto& c : cases) {
        const std::string helper = standIn(c.body);
        HelperCodeChecker checker(helper);
        EXPECT_EQ(checker.check("Qj\x8aQ"), c.verdict) << c.body;
        std::string problem = c.problem;
        // The path is known only at run time, so the six letters of the placeholder are replaced
        // by it here.
        if (const auto at = problem.find("HELPER"); at != std::string::npos) problem.replace(at, 6, helper);
        EXPECT_EQ(checker.problem(), problem) << c.body;
        // The byte above 127 arrives unchanged, followed by the line feed that ends a request.
        EXPECT_EQ(read("input"), "Qj\x8aQ\n");
        EXPECT_EQ(read("env").find("KELM_SECRET_OF_THE_CALLER"), std::string::npos) << read("env");
    }
    unsetenv("KELM_SECRET_OF_THE_CALLER");
}

TEST_F(HelperStandIn, WhatItCouldNotTakeIsWrongWithoutAsking) {
    // This helper would accept anything, so a Wrong verdict and a missing input file together
    // prove that it was never started.
    const std::string helper = standIn("exit 0");
    HelperCodeChecker checker(helper);
    for (const std::string& typed : {std::string(256, 'x'), std::string("Qj\nQ"), std::string("Qj\0Q", 4)}) {
        EXPECT_EQ(checker.check(typed), CodeVerdict::Wrong);
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/input"));
    }
    // A helper that cannot be started is Unchecked, not Wrong: nothing was compared.
    HelperCodeChecker missing(dir_ + "/none");
    EXPECT_EQ(missing.check("QjQ"), CodeVerdict::Unchecked);
    EXPECT_EQ(missing.problem(), "the instructor code could not be checked: cannot run " + dir_ +
                                     "/none: No such file or directory");
}

// A helper "installed" for one test: an executable file in a fresh folder, named as the built one.
struct InstalledHelper {
    InstalledHelper() {
        path = testing::TempDir() + "kelm-helper-" + std::to_string(::getpid());
        std::ofstream(path) << "#!/bin/false\n";
        ::chmod(path.c_str(), 0755);
        useCheckCodeHelperForTests(path);
    }
    ~InstalledHelper() {
        useCheckCodeHelperForTests("/nonexistent/kelm-check-code");
        std::filesystem::remove(path);
    }
    std::string path;
};

// The installation's file and its helper go together: where the helper is installed, it checks the
// installation's file and any other file is refused for checking, in the program and in the server;
// where it is not, the process reads the file itself.
TEST(CodeCheckerChoice, TheHelperChecksTheInstallationsFileAndRefusesEveryOther) {
    const std::string own = "/nonexistent/kelm-test/override-code";
    {
        InstalledHelper helper;
        EXPECT_EQ(codeCheckHelper(), helper.path);
        EXPECT_NE(dynamic_cast<HelperCodeChecker*>(makeCodeChecker(installationCodeFile()).get()), nullptr);
        EXPECT_EQ(refusedCodeFile(installationCodeFile()), "");
        const std::string refused = refusedCodeFile(own);
        EXPECT_EQ(refused,
                  "--config and KELM_CONFIG are refused for checking the instructor code here: this installation "
                  "checks every code through its helper " + helper.path + ", against " + installationCodeFile() +
                  " alone");
        std::unique_ptr<CodeChecker> checkers[] = {makeCodeChecker(own), makeOwnCodeChecker(own)};
        for (auto& checker : checkers) {
            ASSERT_NE(dynamic_cast<RefusingCodeChecker*>(checker.get()), nullptr);
            EXPECT_EQ(checker->check("QjQ"), CodeVerdict::Unchecked);
            EXPECT_EQ(checker->problem(), refused);
        }
    }
    EXPECT_EQ(codeCheckHelper(), "");
    EXPECT_EQ(refusedCodeFile(own), "");
    EXPECT_NE(dynamic_cast<InProcessCodeChecker*>(makeCodeChecker(own).get()), nullptr);
    EXPECT_NE(dynamic_cast<InProcessCodeChecker*>(makeCodeChecker(installationCodeFile()).get()), nullptr);
}

// No variable of the environment names another helper: KELM_CHECK_CODE is not looked at.
TEST(CodeCheckerChoice, TheEnvironmentNamesNoHelper) {
    InstalledHelper helper;
    setenv("KELM_CHECK_CODE", "/bin/true", 1);
    EXPECT_EQ(codeCheckHelper(), helper.path);
    useCheckCodeHelperForTests("/nonexistent/kelm-check-code");
    EXPECT_EQ(codeCheckHelper(), "");
    EXPECT_NE(dynamic_cast<InProcessCodeChecker*>(makeCodeChecker(installationCodeFile()).get()), nullptr);
    unsetenv("KELM_CHECK_CODE");
}

// A process that may read the installation's file (the server, given its group) checks in itself:
// the helper's wait per user never stands between its clients.
TEST(CodeCheckerChoice, AReaderOfTheInstallationsFileChecksInItself) {
    const int fd = ::open(installationCodeFile(), O_RDONLY);
    const bool refused = fd < 0 && errno == EACCES;
    if (fd >= 0) ::close(fd);
    if (refused) GTEST_SKIP() << installationCodeFile() << " is not readable here";
    InstalledHelper helper;
    EXPECT_NE(dynamic_cast<InProcessCodeChecker*>(makeOwnCodeChecker(installationCodeFile()).get()), nullptr);
}

}  // namespace
}  // namespace kelm
