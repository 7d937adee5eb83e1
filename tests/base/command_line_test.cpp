// The command line's look-ups before the program's parser runs: which arguments are the program's
// options alone, and which early command the first argument names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/command_line.h"

namespace kelm {
namespace {

// argv of the words, the program's name first.
struct Argv {
    explicit Argv(std::vector<std::string> words) : words_(std::move(words)) {
        pointers_.push_back(const_cast<char*>("kelm"));
        for (auto& w : words_) pointers_.push_back(w.data());
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(pointers_.size()) - 1; }
    char** argv() { return pointers_.data(); }

  private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

TEST(OnlyOptionsOf, TheValuesOfEveryValuedOptionAndNothingElse) {
    CLI::App app("test", "kelm");
    app.set_help_flag("-h,--help", "help");
    app.set_version_flag("--version", "kelm 0", "version");
    std::string text, other;
    bool flag = false;
    addValueOption(app, "--mode", "MODE", "a value option", "a mode", [](const std::string&) { return true; });
    app.add_option("--dir", text, "a plain option")->envname("KELM_DIR");
    app.add_flag("--flag", flag, "a flag");
    app.add_subcommand("solve", "a subcommand");
    const struct {
        std::vector<std::string> words;
        bool onlyOptions;
    } cases[] = {
        {{}, true},
        {{"--flag"}, true},
        {{"--mode", "kitty", "--dir", "/tmp", "--flag"}, true},
        {{"--mode=kitty", "--dir=/tmp"}, true},
        {{"--flag", "solve"}, false},  // a flag takes no value: a subcommand
        {{"solve"}, false},
        {{"--mode=kitty", "x"}, false},  // the value was given already
        {{"--unknown", "x"}, false},
        {{"KELM_DIR", "x"}, false},  // an environment variable's name is no option
        {{"-", "x"}, false},
        {{"--help"}, false},
        {{"-h"}, false},
        {{"--mode", "kitty", "--version"}, false},
        {{"--dir", "--help"}, false},
    };
    for (const auto& c : cases) {
        Argv a(c.words);
        std::string shown;
        for (const auto& w : c.words) shown += w + " ";
        EXPECT_EQ(onlyOptionsOf(app, a.argc(), a.argv()), c.onlyOptions) << shown;
    }
}

int first(int, char**) { return 1; }
int second(int, char**) { return 2; }

TEST(EarlyCommandOf, TheFirstArgumentNamesItAloneOrWithArguments) {
    const EarlyCommand table[] = {{"__with", true, first}, {"__alone", false, second}};
    const struct {
        std::vector<std::string> words;
        int found;  // the status of the command found, 0 for none
    } cases[] = {
        {{"__with"}, 1},         {{"__with", "--pause-step-us", "0"}, 1},
        {{"__alone"}, 2},        {{"__alone", "x"}, 0},
        {{}, 0},                 {{"--window", "__with"}, 0},
        {{"__WITH"}, 0},         {{"__with_more"}, 0},
    };
    for (const auto& c : cases) {
        Argv a(c.words);
        const EarlyCommand* found = earlyCommandOf(table, a.argc(), a.argv());
        EXPECT_EQ(found ? found->run(a.argc(), a.argv()) : 0, c.found) << (c.words.empty() ? "" : c.words[0]);
    }
}

}  // namespace
}  // namespace kelm
