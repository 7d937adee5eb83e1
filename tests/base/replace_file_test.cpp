/*
 * Runs replaceFile on real files in a temporary folder that is made afresh for each test. An empty
 * optional means success, otherwise it holds the error text. Two tests also count the folder's
 * entries, so a leftover fresh file shows as a second one.
 */
#include "base/replace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelm {
namespace {

namespace fs = std::filesystem;

class ReplaceFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kelm-replace-" + std::to_string(::getpid()));
        // A folder left by an earlier process with the same id would upset the entry counts.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // With an error_code remove_all reports a failed cleanup there instead of throwing.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir_;
};

TEST_F(ReplaceFileTest, ReplacesTheWholeFileWithItsModeAndLeavesNoFreshFileBehind) {
    const fs::path file = dir_ / "code";
    ASSERT_EQ(replaceFile(file, "first\n", 0600), std::nullopt);
    ASSERT_EQ(replaceFile(file, "second, longer\n", 0640), std::nullopt);
    EXPECT_EQ(read(file), "second, longer\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so these must be
    // clear too.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ReplaceFileTest, AFailedReplaceSaysWhyAndLeavesNoFreshFileBehind) {
    // A folder in the way: the rename fails (as root too).
    const fs::path file = dir_ / "accounts";
    fs::create_directories(file / "inside");
    const auto err = replaceFile(file, "new\n", 0640);
    ASSERT_TRUE(err.has_value());
    // rfind from position 0 can match only at the start: a prefix test that leaves the reason
    // after it open.
    EXPECT_EQ(err->rfind("cannot replace " + file.string() + ": ", 0), 0u) << *err;
    EXPECT_TRUE(fs::is_directory(file / "inside"));
    // The iterator does not descend, so "inside" is not counted.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ReplaceFileTest, AMissingFolderIsToldNotCreated) {
    const auto err = replaceFile(dir_ / "none" / "file", "x", 0600);
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find("cannot write in"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "none"));
}

}  // namespace
}  // namespace kelm
