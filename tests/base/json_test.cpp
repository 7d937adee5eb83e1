#include "base/json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace kelm {
namespace {

std::string written(const Json& j) {
    std::string out;
    appendJson(out, j);
    return out;
}

// Each 32-bit value as the shortest text that reads back as it; integers as they are.
TEST(JsonWriter, NumbersAsTheShortestTextOfTheirFloat) {
    const struct {
        Json value;
        const char* text;
    } cases[] = {
        {0.0599999987f, "0.06"},
        {101.0f, "101"},
        {0.0f, "0"},
        {-0.0f, "-0"},
        {2.0999999f, "2.1"},
        {1317599.9f, "1317599.9"},  // not 1.3175999e+06
        {147926.88f, "147926.88"},  // the nearest of the shortest, not 147926.87
        {1e6f, "1e+06"},
        {1.5e-5f, "1.5e-05"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::nanf(""), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {779, "779"},
        {-3, "-3"},
        {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
        {true, "true"},
        {nullptr, "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written(c.value), c.text) << c.text;
        if (c.value.is_number_float() && std::isfinite(c.value.get<double>())) {
            float back = 0;
            const std::string text = c.text;
            std::from_chars(text.data(), text.data() + text.size(), back);
            EXPECT_EQ(back, c.value.get<float>()) << c.text;
        }
    }
}

// Fields in the order they were set, strings escaped as JSON wants, the text read back the same.
TEST(JsonWriter, OrderedFieldsAndEscapedStrings) {
    Json j;
    j["zeta"] = "ПРЯМОТОК";
    j["alpha"] = "say \"hi\"\\\n\t\x01";
    j["list"] = Json::array({1.5f, Json::object({{"b", 1}, {"a", "x"}}), Json::array()});
    j["empty"] = Json::object();
    j["ключ"] = 2;
    const std::string text = written(j);
    EXPECT_EQ(text,
              "{\"zeta\":\"ПРЯМОТОК\",\"alpha\":\"say \\\"hi\\\"\\\\\\n\\t\\u0001\",\"list\":[1.5,{\"b\":1,\"a\":"
              "\"x\"},[]],\"empty\":{},\"ключ\":2}");
    EXPECT_EQ(Json::parse(text), j);
    // Invalid UTF-8 cannot reach the text: it is replaced.
    EXPECT_EQ(written(Json("a\xff" "b")), "\"a\xEF\xBF\xBD" "b\"");
}

// A document filled again with the same fields is the document filled fresh; a field of another name
// drops the old ones from there on.
TEST(JsonFields, RefillsInPlaceAndDropsWhatNoLongerFollows) {
    const auto fill = [](Json& j, float a, const char* second, const std::string& text) {
        JsonFields f(j);
        f["a"] = a;
        f[second] = text;
        JsonFields inner(f["inner"]);
        inner["x"] = 1;
    };
    Json reused;
    fill(reused, 1.5f, "b", "first");
    fill(reused, 2.5f, "b", "second");
    Json fresh;
    fill(fresh, 2.5f, "b", "second");
    EXPECT_EQ(written(reused), written(fresh));
    EXPECT_EQ(written(reused), "{\"a\":2.5,\"b\":\"second\",\"inner\":{\"x\":1}}");
    fill(reused, 3, "c", "third");
    EXPECT_EQ(written(reused), "{\"a\":3,\"c\":\"third\",\"inner\":{\"x\":1}}");
    Json notAnObject = Json::array({1, 2});
    JsonFields fields(notAnObject);
    fields["k"] = true;
    EXPECT_EQ(written(notAnObject), "{\"k\":true}");
}

}  // namespace
}  // namespace kelm
