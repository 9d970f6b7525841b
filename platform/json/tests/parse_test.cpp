/*
 * Tests how the parser reads text into a Value: which number form each literal gets, which texts
 * it refuses, how deep arrays and objects may nest, and how member names given more than once are
 * handled under each Duplicates mode. A parse result converts to false on failure, and its error
 * carries a too_deep flag that tells a depth refusal from a syntax error.
 */
#include "json/parse.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using kiv::json::Duplicates;
using kiv::json::parse;

// Gives depth opening brackets followed by as many closing ones; for example nested(3) is
// "[[[]]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Parse, NumbersKeepTheirForms) {
    // A whole literal stays an integer only while it fits: one past the u64 maximum, or one below
    // INT64_MIN, becomes a double. Any fraction or exponent gives a double even when the value is
    // whole, as with 1.0 and 1e3.
    auto v = parse(R"([0,18446744073709551615,18446744073709551616,-1,-9223372036854775808,-9223372036854775809,1.0,1e3])");
    ASSERT_TRUE(v);
    auto& a = *v;
    EXPECT_TRUE(a[0].is_number_unsigned());
    EXPECT_TRUE(a[1].is_number_unsigned());
    EXPECT_TRUE(a[2].is_number_float());
    EXPECT_TRUE(a[3].is_number_integer() && !a[3].is_number_unsigned());
    EXPECT_EQ(a[4].get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE(a[5].is_number_float());
    EXPECT_TRUE(a[6].is_number_float());
    EXPECT_TRUE(a[7].is_number_float());
}

TEST(Parse, RefusedTexts) {
    using namespace std::string_literals;
    // The s suffix keeps each embedded NUL in the string's length, so a NUL is refused wherever it
    // falls: after, inside or before the value. Also refused are empty or blank text, trailing
    // content, trailing commas, a leading zero, a cut-off literal and a string byte that is not
    // UTF-8.
    const std::string bad[] = {"", " ", "\xEF\xBB\xBF{}", "{} x", "{}{}", "[1,]", "{\"a\":1,}", "\"\xff\"", "01", "nul",
                               "{}\0"s, "{}\0x"s, "[1]\0\0"s, "\0{}"s, "{\"a\":\"x\0\"}"s};
    for (const auto& t : bad) EXPECT_FALSE(parse(t)) << t;
    // Whitespace around the value, newlines and tabs included, is accepted.
    EXPECT_TRUE(parse(" \n{}\t "));
}

TEST(Parse, DepthLimit) {
    // 127 levels are the most accepted; one more is refused.
    EXPECT_TRUE(parse(nested(127)));
    EXPECT_FALSE(parse(nested(128)));
    for (int depth : {128, 1000}) EXPECT_TRUE(parse(nested(depth)).error().too_deep) << depth;
    // A shallow syntax error leaves too_deep false.
    EXPECT_FALSE(parse("[" + nested(10) + ",]").error().too_deep);
    std::string objs;
    for (int i = 0; i < 127; ++i) objs += "{\"a\":";
    objs += "1" + std::string(127, '}');
    EXPECT_TRUE(parse(objs));
    // Objects and arrays share one depth count: 127 nested objects pass, and one enclosing array
    // makes 128.
    EXPECT_FALSE(parse("[" + objs + "]"));
}

TEST(Parse, RepeatedNameKeepsFirstPositionLastValue) {
    auto v = parse(R"({"a":1,"b":{"x":1,"x":{"deep":[1]}},"a":3})");
    ASSERT_TRUE(v);
    // The later "a" replaces the value at the first "a"'s position. The later "x" replaces the
    // whole earlier value, not a merge of the two.
    EXPECT_EQ(v->dump(), R"({"a":3,"b":{"x":{"deep":[1]}}})");
}

TEST(Parse, KeepingModes) {
    const char* text = R"({"k":1,"p":{"x":1,"x":2},"k":2})";
    auto top = parse(text, Duplicates::keep_top_level);
    ASSERT_TRUE(top);
    // keep_top_level leaves top-level repeats in place but still merges nested ones.
    EXPECT_EQ(top->dump(), R"({"k":1,"p":{"x":2},"k":2})");
    EXPECT_TRUE(kiv::json::has_duplicates(*top));
    auto all = parse(text, Duplicates::keep_all);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->dump(), R"({"k":1,"p":{"x":1,"x":2},"k":2})");
    kiv::json::merge_duplicates(*all);
    // After keep_all, merge_duplicates gives at every level the same result the default parse
    // would.
    EXPECT_EQ(all->dump(), R"({"k":2,"p":{"x":2}})");
    EXPECT_FALSE(kiv::json::has_duplicates(*all));
}

// Many members, each given twice: the per-object index keeps this linear.
TEST(Parse, LargeObjectWithRepeats) {
    std::string text = "{";
    const int n = 200000;
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < n; ++i) text += "\"key" + std::to_string(i) + "\":" + std::to_string(i + round) + ",";
    // Turns the trailing comma into the closing brace.
    text.back() = '}';
    auto v = parse(text);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), static_cast<std::size_t>(n));
    auto it = v->begin();
    EXPECT_EQ(it.key(), "key0");
    // The second round wins: key0 holds 0 + 1 = 1, and key199999 holds 199999 + 1 = 200000.
    EXPECT_EQ(it.value().get<int>(), 1);
    EXPECT_EQ((*v)["key199999"].get<int>(), 200000);
}

}  // namespace
