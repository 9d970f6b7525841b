#include "json/quote.h"

#include <gtest/gtest.h>

namespace {

TEST(Quote, Table) {
    struct Case {
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"spawn", R"("spawn")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\t\r\n", R"("\t\r\n")"},
        {std::string("a\0b", 3), R"("a\0b")"},
        {"\x01", R"("\u{1}")"},
        {"\x7f", R"("\u{7f}")"},
        {"\xc3\xa9", "\"\xc3\xa9\""},                    // é stays
        {"e\xcc\x81", R"("e\u{301}")"},                  // combining acute accent
        {"\xc2\xa0", R"("\u{a0}")"},                     // no-break space
        {"\xe2\x80\x8b", R"("\u{200b}")"},               // zero width space (format)
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},    // emoji stays
        {"'", R"("'")"},
        {" ", R"(" ")"},
        {"\xff", "\"\xef\xbf\xbd\""},                    // not UTF-8: replacement character
    };
    for (const auto& c : cases) EXPECT_EQ(kiv::json::quote(c.in), c.out) << c.out;
}

TEST(Quote, UnassignedAndPrivateUse) {
    EXPECT_TRUE(kiv::json::needs_escape(0xE000));
    EXPECT_TRUE(kiv::json::needs_escape(0x10FFFF));
    EXPECT_TRUE(kiv::json::needs_escape(0x0378));
    EXPECT_FALSE(kiv::json::needs_escape(U'A'));
    EXPECT_FALSE(kiv::json::needs_escape(0x4E00));
}

}  // namespace
