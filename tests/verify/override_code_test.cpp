#include "verify/override_code.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "solve/solve.h"

namespace kelm {
namespace {

// A private config directory for one test; KELM_CONFIG points into it.
class ConfigDir : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kelm-code-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = dir_ + "/sub/dir/override-code";
        setenv("KELM_CONFIG", file_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KELM_CONFIG");
        std::filesystem::remove_all(dir_);
    }
    std::string contents() const {
        std::ifstream in(file_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Runs `kelm set-code` with the given standard input.
    static int setCode(const std::string& input) {
        std::istringstream in(input);
        std::streambuf* old = std::cin.rdbuf(in.rdbuf());
        const int rc = setCodeCommand({});
        std::cin.rdbuf(old);
        std::cin.clear();
        return rc;
    }
    std::string dir_, file_;
};

TEST_F(ConfigDir, WithoutAConfigTheDefaultCodeMatchesExactly) {
    const OverrideCode code = OverrideCode::load();
    EXPECT_TRUE(code.matches("QjQ"));
    for (const char* wrong : {"qjq", "QJQ", "", "QjQ ", " QjQ", "QjQQ", "Qj"}) {
        EXPECT_FALSE(code.matches(wrong)) << '"' << wrong << '"';
    }
    EXPECT_FALSE(code.matches(std::string_view("QjQ\0x", 5)));
    EXPECT_EQ(code.hash().rfind("$y$", 0), 0u);
}

TEST_F(ConfigDir, AStoredCodeRoundTripsAndIsNeverWrittenInTheClear) {
    ASSERT_EQ(storeOverrideCode("Teacher-42"), std::nullopt);
    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = contents();
    EXPECT_EQ(text.find("Teacher-42"), std::string::npos);
    EXPECT_EQ(text.rfind("$y$", 0), 0u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

    const OverrideCode code = OverrideCode::load();
    EXPECT_TRUE(code.matches("Teacher-42"));
    EXPECT_FALSE(code.matches("teacher-42"));
    EXPECT_FALSE(code.matches("QjQ"));  // the default no longer applies

    // A second code replaces the first; each hash has its own salt.
    ASSERT_EQ(storeOverrideCode("other"), std::nullopt);
    EXPECT_NE(contents(), text);
    EXPECT_TRUE(OverrideCode::load().matches("other"));
    EXPECT_FALSE(OverrideCode::load().matches("Teacher-42"));
    // Codes the hidden entry could not reproduce are refused.
    for (const char* untypeable :
         {"", " lead", "trail ", "a,b", "say \"x\"", "\xD0\x9A\xD0\x9E\xD0\x94", "tab\there"}) {
        EXPECT_NE(storeOverrideCode(untypeable), std::nullopt) << untypeable;
    }
    EXPECT_NE(storeOverrideCode(std::string(256, 'x')), std::nullopt);
    EXPECT_TRUE(OverrideCode::load().matches("other"));
}

TEST_F(ConfigDir, AConfigWithoutAHashLetsNoCodeThrough) {
    std::filesystem::create_directories(std::filesystem::path(file_).parent_path());
    std::ofstream(file_) << "\n";
    const OverrideCode code = OverrideCode::load();
    EXPECT_FALSE(code.matches("QjQ"));
    EXPECT_FALSE(code.matches(""));
    EXPECT_FALSE(OverrideCode::fromHash("garbage").matches("garbage"));
}

TEST_F(ConfigDir, SetCodeAsksTwiceAndRefusesEmptyOrDifferingEntries) {
    if (isatty(STDIN_FILENO)) GTEST_SKIP() << "standard input is a terminal";
    struct Case {
        const char* input;
        int status;
        const char* matching;
    };
    const Case cases[] = {
        {"\n\n", 1, "QjQ"},                     // empty: refused, the default still applies
        {"abc\nabd\n", 1, "QjQ"},               // mismatch
        {"abc\n", 1, "QjQ"},                    // the second line is missing
        {"", 1, "QjQ"},                         // nothing at all
        {"Code 7\r\nCode 7\r\n", 0, "Code 7"},  // stored; a carriage return is no part of the code
        {"x\ny\n", 1, "Code 7"},                // a refusal keeps the stored code
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(setCode(c.input), c.status) << c.input;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(err.empty());
        EXPECT_EQ(err.find("Code 7"), std::string::npos) << "the code is never printed";
        EXPECT_TRUE(OverrideCode::load().matches(c.matching)) << c.input;
    }
}

TEST(OverrideCodePath, KelmConfigElseTheInstallationFile) {
    const char* v = std::getenv("KELM_CONFIG");
    const std::optional<std::string> saved = v ? std::optional<std::string>(v) : std::nullopt;
    const struct {
        const char* kelm;
        const char* path;
    } cases[] = {{"/srv/kelm.code", "/srv/kelm.code"},
                 {"", "/etc/kelm/override-code"},
                 {nullptr, "/etc/kelm/override-code"}};
    for (const auto& c : cases) {
        c.kelm ? setenv("KELM_CONFIG", c.kelm, 1) : unsetenv("KELM_CONFIG");
        EXPECT_EQ(overrideCodeConfigPath(), c.path);
    }
    saved ? setenv("KELM_CONFIG", saved->c_str(), 1) : unsetenv("KELM_CONFIG");
}

}  // namespace
}  // namespace kelm
