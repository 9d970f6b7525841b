/*
 * Tests the Value helpers: float_text formatting and round trips, describe's wording for each
 * kind, the compact and pretty writers, and nesting_depth checked against the parser's own depth
 * limit.
 */
#include "json/value.h"

#include <gtest/gtest.h>

#include <string>

#include "json/parse.h"

namespace {

using kiv::json::float_text;

TEST(Value, FloatText) {
    struct Case {
        double d;
        const char* text;
    };
    // Whole numbers up to 1e15 print in fixed form with ".0". The exponent form starts at 1e16,
    // and also below 1e-5, where 0.00001 stays fixed and 1e-7 does not.
    const Case cases[] = {
        {1.0, "1.0"},         {100000.0, "100000.0"}, {0.1, "0.1"},   {-2.5, "-2.5"},
        {0.0, "0.0"},         {1e15, "1000000000000000.0"},            {1e16, "1e16"},
        {1e-7, "1e-7"},       {1.5e300, "1.5e300"},   {0.00001, "0.00001"},
    };
    for (const auto& c : cases) EXPECT_EQ(float_text(c.d), c.text) << c.text;
    // Each text must read back as the exact same double, up to the largest finite one.
    for (double d : {0.1, 1.0 / 3, 1e16, 123456.789e-20, 1.7976931348623157e308})
        EXPECT_EQ(std::stod(float_text(d)), d) << float_text(d);
}

TEST(Value, Describe) {
    struct Case {
        const char* json;
        const char* desc;
    };
    const Case cases[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"7", "integer `7`"},
        {"-7", "integer `-7`"},
        {"1.0", "floating point `1.0`"},
        {R"("a\"b")", R"(string "a\"b")"},
        {"[]", "sequence"},
        {"{}", "map"},
    };
    // Unsigned and signed integers share the wording "integer". A string shows in its quoted,
    // escaped form.
    for (const auto& c : cases) EXPECT_EQ(kiv::json::describe(*kiv::json::parse(c.json)), c.desc) << c.json;
}

TEST(Value, CompactWriterFailsOnBadUtf8) {
    kiv::json::Value v = {{"a", std::string("\xff")}};
    // A string byte that is not UTF-8 makes the writer fail, and the failure comes back as an
    // error value.
    EXPECT_FALSE(kiv::json::to_compact(v));
    kiv::json::Value ok = {{"b", 1}, {"a", nullptr}};
    EXPECT_EQ(*kiv::json::to_compact(ok), R"({"b":1,"a":null})");
    // Members keep insertion order, "b" before "a". Pretty text indents by two spaces and has no
    // trailing newline.
    EXPECT_EQ(*kiv::json::to_pretty(ok), "{\n  \"b\": 1,\n  \"a\": null\n}");
}

TEST(Value, NestingDepthCountsAsTheReaderDoes) {
    struct Case {
        std::string json;
        int depth;
    } cases[] = {
        {"5", 0},
        {"\"[[\"", 0},
        {"[]", 1},
        {"{}", 1},
        {R"({"a": [1, {"b": 2}], "c": []})", 3},
        {R"([[], [[[]]], {}])", 4},
    };
    for (const auto& c : cases) EXPECT_EQ(kiv::json::nesting_depth(*kiv::json::parse(c.json)), c.depth) << c.json;
    // The deepest value the reader takes is exactly as deep as its limit.
    const int max = kiv::json::MAX_DEPTH;
    auto deepest = kiv::json::parse(std::string(max, '[') + std::string(max, ']'));
    ASSERT_TRUE(deepest.has_value());
    EXPECT_EQ(kiv::json::nesting_depth(*deepest), max);
    // nesting_depth and the parser agree: MAX_DEPTH levels parse, and one more is refused.
    EXPECT_FALSE(kiv::json::parse(std::string(max + 1, '[') + std::string(max + 1, ']')).has_value());
}

}  // namespace
