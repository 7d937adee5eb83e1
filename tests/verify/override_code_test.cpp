#include "verify/override_code.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/cp866.h"
#include "commands/solve.h"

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
    static int setCode(const std::string& input, bool allowShort = false) {
        std::istringstream in(input);
        std::streambuf* old = std::cin.rdbuf(in.rdbuf());
        // Through the program's command line, as `kelm set-code`.
        CLI::App app("", "kelm");
        CommandAction run;
        const OverrideCode current = OverrideCode::load();
        const std::string path = overrideCodeConfigPath();
        addSetCodeCommand(app, run, current, path);
        const char* const argv[] = {"kelm", "set-code", "--short"};
        const std::optional<int> ended = parseCommandLine(app, allowShort ? 3 : 2, argv);
        const int rc = ended ? *ended : run();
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
    for (const char* untypeable : {"", " lead", "trail ", "a,b", "say \"x\"", "tab\there", "€uro", "\xD0"}) {
        EXPECT_NE(storeOverrideCode(untypeable), std::nullopt) << untypeable;
    }
    EXPECT_NE(storeOverrideCode(std::string(256, 'x')), std::nullopt);
    EXPECT_TRUE(OverrideCode::load().matches("other"));

    // A Russian code is taken as the hidden entry holds it: in code page 866.
    ASSERT_EQ(storeOverrideCode("КОД-7"), std::nullopt);
    EXPECT_TRUE(OverrideCode::load().matches(cp866("КОД-7")));
    EXPECT_FALSE(OverrideCode::load().matches("КОД-7"));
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
        bool allowShort = true;  // --short
        const char* said = "";   // in what set-code says
    };
    const Case cases[] = {
        {"\n\n", 1, "QjQ"},                     // empty: refused, the default still applies
        {"abc\nabd\n", 1, "QjQ"},               // mismatch
        {"abc\n", 1, "QjQ"},                    // the second line is missing (said so below)
        {"", 1, "QjQ"},                         // nothing at all
        // Shorter than 8 characters: refused, and why, unless told --short (a warning then).
        {"Code 7\r\nCode 7\r\n", 1, "QjQ", false,
         "the new code has only 6 characters: a code shorter than 8 is guessed by trying codes at the hidden "
         "entry, so it is refused (--short stores it all the same); nothing changed"},
        {"Code 7\r\nCode 7\r\n", 0, "Code 7", true, "warning: the new code has only 6 characters"},
        {"x\ny\n", 1, "Code 7"},                // a refusal keeps the stored code
        {"Code 8 ok\nCode 8 ok\n", 0, "Code 8 ok", false},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(setCode(c.input, c.allowShort), c.status) << c.input;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(err.empty());
        EXPECT_EQ(err.find("Code 7"), std::string::npos) << "the code is never printed";
        EXPECT_TRUE(OverrideCode::load().matches(c.matching)) << c.input;
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        if (std::string(c.input) == "abc\n") {
            EXPECT_NE(err.find("the second entry of the code is missing"), std::string::npos) << err;
            EXPECT_EQ(err.find("differ"), std::string::npos) << err;
        }
    }
}

// A config file that refuses every code is named in one line by set-code, which then replaces it.
TEST_F(ConfigDir, SetCodeNamesAnUnusableConfigAndReplacesIt) {
    if (isatty(STDIN_FILENO)) GTEST_SKIP() << "standard input is a terminal";
    std::filesystem::create_directories(std::filesystem::path(file_).parent_path());
    std::ofstream(file_) << "no hash here\nnor here\n";
    testing::internal::CaptureStderr();
    EXPECT_EQ(setCode("New-code-5\nNew-code-5\n"), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kelm set-code: every code is refused until a new one is stored: " + file_ +
                       " holds no code hash\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(OverrideCode::load().matches("New-code-5"));
}

// Whatever stands at the config path that is not a readable file holding a hash refuses every code,
// the default one included: only a path that does not exist at all gives the default.
TEST_F(ConfigDir, AConfigThatCannotBeReadRefusesEveryCode) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(file_).parent_path();
    ASSERT_EQ(storeOverrideCode("Stored-1"), std::nullopt);
    const std::string good = dir_ + "/good-code";
    fs::copy_file(file_, good);
    fs::remove(file_);
    const struct {
        const char* what;
        std::function<void()> make;
        std::string path;  // KELM_CONFIG for the case (the default file when empty)
    } cases[] = {
        {"a folder", [&] { fs::create_directory(file_); }, ""},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0); }, ""},
        {"a symbolic link to a good file", [&] { fs::create_symlink(good, file_); }, ""},
        {"a dangling symbolic link", [&] { fs::create_symlink(dir_ + "/none", file_); }, ""},
        {"a symbolic link loop", [&] { fs::create_symlink(file_, file_); }, ""},
        {"a path through a file", [&] { std::ofstream(dir_ + "/plain") << "x\n"; }, dir_ + "/plain/code"},
        {"an endless device", [] {}, "/dev/zero"},
        {"a long file without a line end", [&] { std::ofstream(file_) << std::string(5000, '$'); }, ""},
        {"a hash and more", [&] { fs::copy_file(good, file_), std::ofstream(file_, std::ios::app) << "x\n"; },
         ""},
        {"an empty file", [&] { std::ofstream{file_}; }, ""},
        {"a blank line", [&] { std::ofstream(file_) << " \r\n"; }, ""},
    };
    for (const auto& c : cases) {
        fs::remove_all(file_);
        fs::create_directories(folder);
        c.make();
        setenv("KELM_CONFIG", (c.path.empty() ? file_ : c.path).c_str(), 1);
        const OverrideCode code = OverrideCode::load();
        EXPECT_FALSE(code.problem().empty()) << c.what;
        for (const char* typed : {"QjQ", "Stored-1", ""})
            EXPECT_FALSE(code.matches(typed)) << c.what << " " << typed;
    }
    // The same file, read where it is, with blanks around the hash: the stored code.
    setenv("KELM_CONFIG", good.c_str(), 1);
    EXPECT_TRUE(OverrideCode::load().matches("Stored-1"));
    std::string hash;
    std::getline(std::ifstream(good), hash);
    std::ofstream(good) << "  " << hash << " \r\n\n";
    EXPECT_TRUE(OverrideCode::load().problem().empty());
    EXPECT_TRUE(OverrideCode::load().matches("Stored-1"));
}

// The code file is written under a name of its own making: a file or a link planted beside it under
// any name is neither written through nor taken over.
TEST_F(ConfigDir, StoringWritesAFreshFileAndNothingPlantedBesideIt) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(file_).parent_path();
    fs::create_directories(folder);
    const std::string victim = dir_ + "/victim";
    std::ofstream(victim) << "keep me\n";
    fs::create_symlink(victim, file_ + ".new");
    std::ofstream(file_ + ".tmp") << "planted\n";
    ASSERT_EQ(storeOverrideCode("Fresh-1"), std::nullopt);
    {
        std::ifstream in(victim);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, "keep me");
    }
    EXPECT_FALSE(fs::is_symlink(file_));
    EXPECT_TRUE(OverrideCode::load().matches("Fresh-1"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"override-code", "override-code.new", "override-code.tmp"}));

    // The group that could read the replaced file still can; nobody else ever.
    ASSERT_EQ(chmod(file_.c_str(), 0644), 0);
    ASSERT_EQ(storeOverrideCode("Fresh-2"), std::nullopt);
    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(chmod(file_.c_str(), 0604), 0);
    ASSERT_EQ(storeOverrideCode("Fresh-3"), std::nullopt);
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Runs that store at the same time each succeed, and the code in force is one of theirs.
TEST_F(ConfigDir, ConcurrentStoresEachSucceed) {
    constexpr int kRuns = 8;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::optional<std::string>> results(kRuns);
        std::vector<std::thread> threads;
        for (int i = 0; i < kRuns; ++i)
            threads.emplace_back(
                [&, i] { results[size_t(i)] = storeOverrideCode("Run-" + std::to_string(i)); });
        for (auto& t : threads) t.join();
        for (int i = 0; i < kRuns; ++i) EXPECT_EQ(results[size_t(i)], std::nullopt) << *results[size_t(i)];
        const OverrideCode code = OverrideCode::load();
        int matching = 0;
        for (int i = 0; i < kRuns; ++i) matching += code.matches("Run-" + std::to_string(i));
        EXPECT_EQ(matching, 1);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(file_).parent_path()),
                            std::filesystem::directory_iterator{}),
              1);
}

// For the lab installation's group the file is that group's to read and no one else's, whatever the
// file it replaces allowed.
TEST_F(ConfigDir, StoringForAReaderGroupGivesItReadingOnly) {
    // A group the process may give its file: its own, or as root any other.
    const gid_t readers = geteuid() == 0 ? 4242 : getegid();
    ASSERT_EQ(storeOverrideCode("Lab-code-1", readers), std::nullopt);
    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, readers);
    EXPECT_EQ(st.st_uid, geteuid());
    ASSERT_EQ(chmod(file_.c_str(), 0666), 0);
    ASSERT_EQ(storeOverrideCode("Lab-code-2", readers), std::nullopt);
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, readers);
    EXPECT_TRUE(OverrideCode::load().matches("Lab-code-2"));
}

// A short code is stored all the same, with a warning before it is asked again; a code of 8
// characters or more gets none.
// A code shorter than 8 characters (counted as characters, not bytes) is refused with the reason;
// told --short, set-code stores it with a warning.
TEST_F(ConfigDir, SetCodeRefusesAShortCodeUnlessToldShort) {
    if (isatty(STDIN_FILENO)) GTEST_SKIP() << "standard input is a terminal";
    const struct {
        const char* code;
        bool shortCode;
        std::size_t characters;
    } cases[] = {{"Q", true, 1},       {"Seven-7", true, 7},   {"Eight-88", false, 8},
                 {"Пароль7", true, 7}, {"Пароль78", false, 8}, {"A-much-longer-code", false, 18}};
    for (const auto& c : cases) {
        const std::string code = c.code;
        for (const bool allowShort : {false, true}) {
            ASSERT_EQ(storeOverrideCode("Before-1"), std::nullopt);
            testing::internal::CaptureStderr();
            const int status = setCode(code + "\n" + code + "\n", allowShort);
            const std::string err = testing::internal::GetCapturedStderr();
            const bool stored = !c.shortCode || allowShort;
            EXPECT_EQ(status, stored ? 0 : 1) << code << ": " << err;
            const std::string warning = "warning: the new code has only " + std::to_string(c.characters) +
                                        " characters and is easy to guess; 8 or more are much safer";
            const std::string refusal = "the new code has only " + std::to_string(c.characters) +
                                        " characters: a code shorter than 8 is guessed by trying codes at the "
                                        "hidden entry, so it is refused (--short stores it all the same); "
                                        "nothing changed";
            EXPECT_EQ(err.find(warning) != std::string::npos, c.shortCode && allowShort) << code << ": " << err;
            EXPECT_EQ(err.find(refusal) != std::string::npos, c.shortCode && !allowShort) << code << ": " << err;
            EXPECT_EQ(OverrideCode::load().matches(cp866(code)), stored) << code;
            EXPECT_EQ(OverrideCode::load().matches("Before-1"), !stored) << code;
        }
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
