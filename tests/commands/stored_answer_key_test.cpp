// The whole answer key in JSON against a stored copy: every number of every variant's given and best
// design, the search statistics and the references, read back as 32-bit floats, and the structure
// (field names and their order, arrays, strings). Any change of the calculation's arithmetic, of its
// order or of the number of evaluations shows here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "commands/answer_key.h"

namespace kelm {
namespace {

// The first difference between two JSON values, "" when they are the same; numbers are compared as
// the 32-bit floats they stand for.
std::string difference(const Json& actual, const Json& expected, const std::string& where) {
    if (actual.is_number() && expected.is_number()) {
        if (actual.get<float>() == expected.get<float>()) return "";
        return where + ": " + actual.dump() + " instead of " + expected.dump();
    }
    if (actual.type() != expected.type()) return where + ": " + actual.dump() + " instead of " + expected.dump();
    if (actual.is_object()) {
        auto a = actual.items().begin();
        auto e = expected.items().begin();
        for (; a != actual.items().end() && e != expected.items().end(); ++a, ++e) {
            if (a.key() != e.key()) return where + ": field " + a.key() + " instead of " + e.key();
            if (std::string d = difference(a.value(), e.value(), where + "." + a.key()); !d.empty()) return d;
        }
        if (actual.size() != expected.size()) return where + ": " + std::to_string(actual.size()) + " fields instead of " + std::to_string(expected.size());
        return "";
    }
    if (actual.is_array()) {
        if (actual.size() != expected.size()) return where + ": " + std::to_string(actual.size()) + " items instead of " + std::to_string(expected.size());
        for (std::size_t i = 0; i < actual.size(); ++i)
            if (std::string d = difference(actual[i], expected[i], where + "[" + std::to_string(i) + "]"); !d.empty())
                return d;
        return "";
    }
    return actual == expected ? "" : where + ": " + actual.dump() + " instead of " + expected.dump();
}

TEST(StoredAnswerKey, AllVariantsInJsonHaveTheStoredValues) {
    const std::filesystem::path stored =
        std::filesystem::path(__FILE__).parent_path() / "data/solve_all.json";
    std::ifstream file(stored, std::ios::binary);
    ASSERT_TRUE(file) << stored;
    std::istringstream actual(answerKey(allVariants(), true));
    std::string lineA, lineE;
    int n = 0;
    while (std::getline(file, lineE)) {
        ++n;
        ASSERT_TRUE(std::getline(actual, lineA)) << "the report ends before line " << n;
        const std::string d =
            difference(Json::parse(lineA), Json::parse(lineE), "line " + std::to_string(n));
        ASSERT_EQ(d, "");
    }
    EXPECT_EQ(n, 385);
    EXPECT_FALSE(std::getline(actual, lineA)) << "the report goes on after line " << n;
}

}  // namespace
}  // namespace kelm
