#include "json/quote.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/diag.h"
#include "base/testing/child.h"
#include "base/utf8.h"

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
        {"\xe2\x80\x8e", R"("\u{200e}")"},               // left-to-right mark
        {"\xe2\x80\x8f", R"("\u{200f}")"},               // right-to-left mark
        {"\xd8\x9c", R"("\u{61c}")"},                    // Arabic letter mark
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},    // emoji stays
        {"'", R"("'")"},
        {" ", R"(" ")"},
        {"\xff", "\"\xef\xbf\xbd\""},                    // not UTF-8: replacement character
    };
    for (const auto& c : cases) EXPECT_EQ(kiv::json::quote(c.in), c.out) << c.out;
}

TEST(Quote, UnassignedAndPrivateUse) {
    EXPECT_EQ(kiv::json::quote("\xee\x80\x80"), R"("\u{e000}")");      // private use
    EXPECT_EQ(kiv::json::quote("\xf4\x8f\xbf\xbf"), R"("\u{10ffff}")");  // noncharacter, last code point
    EXPECT_EQ(kiv::json::quote("\xcd\xb8"), R"("\u{378}")");           // unassigned
    EXPECT_EQ(kiv::json::quote("A\xe4\xb8\x80"), "\"A\xe4\xb8\x80\"");  // letters stay
}

// A diagnostic line's peer_text and the quoted form escape the same code
// points, so that a text a line holds back never reaches a message raw, nor
// the other way round.
TEST(Quote, EscapesWhatPeerTextEscapes) {
    int escaped = 0;
    int differ = 0;
    std::string first_differ;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // Surrogates are not UTF-8, and these have escapes of their own.
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0 || cp == '\t' || cp == '\n' || cp == '\r' || cp == '"' ||
            cp == '\\')
            continue;
        std::string text;
        kiv::append_utf8(text, cp);
        const std::string as_escape = fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        const std::string line = kiv::peer_text(text);
        const std::string quoted = kiv::json::quote(text);
        ASSERT_TRUE(line == text || line == as_escape) << line;
        ASSERT_TRUE(quoted == '"' + text + '"' || quoted == '"' + as_escape + '"') << quoted;
        const bool in_line = line == as_escape;
        escaped += in_line ? 1 : 0;
        if (in_line != (quoted == '"' + as_escape + '"') && differ++ == 0) first_differ = as_escape;
    }
    EXPECT_EQ(differ, 0) << "first: " << first_differ;
    EXPECT_GT(escaped, 0x80000);  // unassigned and private use alone are more than half of all code points
}

// The quoted form as an Escaped goes into a diagnostic line as it is, quotes
// and escapes included, where the same text filled in as a text gets
// peer_text.
TEST(Quoted, ALineWritesItAsItIs) {
    const kiv::testing::ChildOutput child = kiv::testing::capture_child(STDERR_FILENO, [] {
        kiv::write_diag_line("NAME:{} {}", kiv::json::quoted("a\"b\n\x1b"), "a\"b\n");
    });
    EXPECT_EQ(child.out, R"(NAME:"a\"b\n\u{1b}" a"b\n)" "\n");
}

}  // namespace
