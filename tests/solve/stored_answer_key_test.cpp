// The whole answer key in JSON, byte for byte against a stored copy: every number of every variant's
// given and best design, the search statistics and the references. Any change of the calculation's
// arithmetic, of its order or of the number of evaluations shows here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "solve/answer_key.h"

namespace kelm {
namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(StoredAnswerKey, AllVariantsInJsonAreByteIdentical) {
    const std::filesystem::path stored =
        std::filesystem::path(__FILE__).parent_path() / "data/solve_all.json";
    const std::string expected = readFile(stored);
    ASSERT_FALSE(expected.empty()) << stored;
    const std::string actual = answerKey(allVariants(), true);
    if (actual == expected) return;
    // Name the first line that differs rather than printing a megabyte.
    std::istringstream a(actual), e(expected);
    std::string lineA, lineE;
    for (int n = 1;; ++n) {
        const bool moreA = bool(std::getline(a, lineA)), moreE = bool(std::getline(e, lineE));
        if (!moreA && !moreE) break;
        if (lineA != lineE || moreA != moreE) {
            size_t at = 0;
            while (at < lineA.size() && at < lineE.size() && lineA[at] == lineE[at]) ++at;
            const size_t from = at > 60 ? at - 60 : 0;
            FAIL() << "line " << n << " differs at byte " << at << "\n  expected: …"
                   << (moreE ? lineE.substr(from, 160) : "(end)") << "\n  actual:   …"
                   << (moreA ? lineA.substr(from, 160) : "(end)");
        }
    }
    FAIL() << "outputs differ in line endings only";
}

}  // namespace
}  // namespace kelm
