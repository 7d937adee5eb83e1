// Every input kept from fuzzing (a crash once, or a case worth keeping) goes through its target
// again in each test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_targets.h"

namespace kelm::fuzz {
namespace {

// Reads each file in the target's folder whole into one string, in binary mode so that NULs and
// line ends reach the target unchanged. A folder that doesn't exist gives an empty list instead of
// the exception directory_iterator would throw.
std::vector<std::string> inputsOf(const std::string& target) {
    std::vector<std::string> inputs;
    const std::filesystem::path dir =
        std::filesystem::path(KELM_SOURCE_DIR) / "tests/fuzz/regressions" / target;
    if (!std::filesystem::exists(dir)) return inputs;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return inputs;
}

TEST(FuzzRegressions, KeptInputsPassTheirTargets) {
    const struct {
        const char* name;
        void (*target)(const std::uint8_t*, std::size_t);
    } targets[] = {
        {"entry_readers", entryReaders}, {"utf8_decoder", utf8Decoder}, {"config_reader", configReader},
        {"screen_messages", screenMessages}, {"http_request", httpRequest}, {"code_request", codeRequest},
        {"key_parser", keyParser}};
    for (const auto& t : targets) {
        const std::vector<std::string> inputs = inputsOf(t.name);
        // Without this, a misspelt name or an empty folder would pass by replaying nothing. EXPECT
        // lets the remaining targets run, whereas a failed check inside a target aborts the whole
        // test program.
        EXPECT_FALSE(inputs.empty()) << t.name;
        for (const std::string& input : inputs)
            t.target(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    }
}

}  // namespace
}  // namespace kelm::fuzz
