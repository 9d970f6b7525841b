#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv {
namespace {

TEST(Utf8, Validity) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
        {"\xc0\xaf", false},          // overlong
        {"\xe0\x80\xaf", false},      // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xe2\x82", false},          // cut short
        {"\x80", false},
        {"\xef\xbb\xbf{}", true},  // a byte-order mark is valid text; JSON readers refuse it
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

// An ill-formed start takes the bytes that could still have begun one
// sequence: those are what one U+FFFD replaces in the maximal-prefix repair.
TEST(Utf8, DecodeOneStep) {
    struct Case {
        std::string text;
        char32_t cp;
        std::size_t len;
        bool valid;
    };
    const Case cases[] = {
        {"a", U'a', 1, true},
        {"\xc3\xa9z", 0xE9, 2, true},
        {"\xef\xbf\xbd", 0xFFFD, 3, true},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
        {"\x80", 0, 1, false},
        {"\xc1\xbf", 0, 1, false},          // overlong lead
        {"\xe0\x80\x80", 0, 1, false},      // overlong: no second byte allowed
        {"\xed\xa0\x80", 0, 1, false},      // surrogate
        {"\xe2\x82", 0, 2, false},          // cut short at the end
        {"\xe2\x82z", 0, 2, false},         // cut short by another character
        {"\xf0\x9f\x98", 0, 3, false},
        {"\xf5\x80\x80\x80", 0, 1, false},  // no such lead
    };
    for (const Case& c : cases) {
        const Utf8Step step = decode_utf8(c.text);
        EXPECT_EQ(step.valid, c.valid) << c.text;
        EXPECT_EQ(step.len, c.len) << c.text;
        if (c.valid) {
            EXPECT_EQ(step.cp, c.cp) << c.text;
        }
    }
}

TEST(Utf8, TrimUnicode) {
    EXPECT_EQ(trim_unicode(" \t\r\n abc \xc2\x85\xe2\x80\xa8\xe3\x80\x80"), "abc");
    EXPECT_EQ(trim_unicode("\xc2\xa0" "a b" "\xe2\x80\x8a"), "a b");
    EXPECT_EQ(trim_unicode(" \n "), "");
    EXPECT_EQ(trim_unicode(""), "");
    EXPECT_EQ(trim_unicode("\xc3\xa9"), "\xc3\xa9");
    EXPECT_EQ(trim_unicode("\xe2\x80\x8b" "x"), "\xe2\x80\x8b" "x") << "a zero-width space is not white space";
    EXPECT_EQ(trim_unicode(" \xff a\xe2\x82 "), "\xff a\xe2\x82") << "ill-formed bytes are kept, as text";
}

TEST(Utf8, LossyRepairs) {
    struct Case {
        std::string bytes;
        std::string each_byte;
        std::string maximal_prefix;
    };
    const Case cases[] = {
        {"ok \xC3\xA9", "ok \xC3\xA9", "ok \xC3\xA9"},
        // a lone continuation byte, a truncated three-byte sequence, a surrogate
        {"a\x80" "b\xE2\x82" "c\xED\xA0\x80", "a\uFFFD" "b\uFFFD\uFFFD" "c\uFFFD\uFFFD\uFFFD",
         "a\uFFFD" "b\uFFFD" "c\uFFFD\uFFFD\uFFFD"},
        {"\xF0\x9F\x98", "\uFFFD\uFFFD\uFFFD", "\uFFFD"},
        {"\xFF\xFE", "\uFFFD\uFFFD", "\uFFFD\uFFFD"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lossy_utf8(c.bytes, Utf8Repair::EachByte), c.each_byte) << c.bytes;
        EXPECT_EQ(lossy_utf8(c.bytes, Utf8Repair::MaximalPrefix), c.maximal_prefix) << c.bytes;
    }
}

TEST(Utf8, AppendedCodePointsDecodeBack) {
    for (char32_t cp : {U'\0', U'~', char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFD},
                        char32_t{0x10000}, char32_t{0x10FFFF}}) {
        std::string out;
        append_utf8(out, cp);
        const Utf8Step step = decode_utf8(out);
        EXPECT_TRUE(step.valid) << static_cast<std::uint32_t>(cp);
        EXPECT_EQ(step.cp, cp);
        EXPECT_EQ(step.len, out.size());
    }
}

}  // namespace
}  // namespace kiv
