/*
 * Checks the base64 helpers: encoding, the symbol check, appending to existing text, and decoding
 * with exact error messages for bad length, padding and symbols, including the offset each fault
 * is reported at.
 */
#include "json/b64.h"

#include <gtest/gtest.h>

namespace {

using kiv::json::decode_b64;
using kiv::json::encode_b64;

// Turns a decode result into comparable text, either the decoded bytes or "error: " plus the
// message, so table cases can mix both.
std::string dec(std::string_view t) {
    auto r = decode_b64(t);
    if (!r) return "error: " + r.error().fmt();
    return std::string(r->begin(), r->end());
}

TEST(B64, Encode) {
    EXPECT_EQ(encode_b64(std::string_view("abc")), "YWJj");
    // One input byte is padded with two '=' and two bytes with one.
    EXPECT_EQ(encode_b64(std::string_view("\xff", 1)), "/w==");
    EXPECT_EQ(encode_b64(std::string_view("ab")), "YWI=");
    EXPECT_EQ(encode_b64(std::string_view("")), "");
    // A round trip over every byte value from 0 to 255.
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(dec(encode_b64(all)), all);
    // Every symbol in its place, each from both halves of a group.
    const std::string every("\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71\xd7\x9f\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf", 48);
    // The 48 input bytes encode to exactly 64 symbols with no padding, so the output must be the
    // whole alphabet in order.
    EXPECT_EQ(encode_b64(every), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

TEST(B64, IsB64Text) {
    EXPECT_TRUE(kiv::json::is_b64_text(""));
    EXPECT_TRUE(kiv::json::is_b64_text("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="));
    // Each holds a byte outside the base64 alphabet and '=': a backslash, a quote, a space, the
    // URL-safe '-' and '_', a NUL and a high byte.
    const std::initializer_list<std::string_view> bad_texts{"YW\\Jj", "YWJj\"", "YW Jj", "YW-_",
                                                            std::string_view("YW\0j", 4), "YW\x80j"};
    for (std::string_view bad : bad_texts)
        EXPECT_FALSE(kiv::json::is_b64_text(bad)) << bad;
}

// append_b64 must add after the existing text and never replace it; the inputs cover every length
// remainder modulo 3.
TEST(B64, AppendKeepsWhatCameBefore) {
    auto bytes = [](std::string_view t) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
    };
    for (std::string_view t : {"", "a", "ab", "abc", "abcd"}) {
        std::string out = "pre:";
        kiv::json::append_b64(out, bytes(t));
        EXPECT_EQ(out, "pre:" + encode_b64(t)) << t;
    }
}

TEST(B64, DecodeTable) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"YWJj", "abc"},
        {"", ""},
        {"YWI=", "ab"},
        {"/w==", "\xff"},
        {"YWJ", "error: Invalid padding"},
        {"YW=", "error: Invalid padding"},
        {"YWJjZ", "error: Invalid input length: 5"},
        {"YW JJ", "error: Invalid symbol 32, offset 2."},
        {"/x==", "error: Invalid last symbol 120, offset 1."},
        {"YWK=", "error: Invalid last symbol 75, offset 2."},
        {"A!CD!", "error: Invalid symbol 33, offset 4."},   // the stray last character is looked at first
        {"A!CD", "error: Invalid symbol 33, offset 1."},
        {"ABC=", "error: Invalid last symbol 67, offset 2."},
        {"ABCD=", "error: Invalid symbol 61, offset 4."},   // '=' first in the last group
        {"=AAA", "error: Invalid symbol 61, offset 0."},
        {"AA=A", "error: Invalid symbol 61, offset 2."},    // symbol after '=': reported at the '='
        {"AAAA=AAA", "error: Invalid symbol 61, offset 4."},
        {"AA==AAAA", "error: Invalid symbol 61, offset 2."},  // '=' in a full group before the last
        {"A===", "error: Invalid symbol 61, offset 1."},
        {"YWJjZGVm" "\x80" "BCDAAAA", "error: Invalid symbol 128, offset 8."},  // a later full group, high byte
        {"YWJjZGV" "\xff" "AAAA", "error: Invalid symbol 255, offset 7."},
        {"YWJjZGVmZ2hp", "abcdefghi"},
        {"A", "error: Invalid input length: 1"},
        {"AA", "error: Invalid padding"},
    };
    for (const auto& c : cases) EXPECT_EQ(dec(c.in), c.out) << c.in;
    // Kept out of the table because a const char* result would stop at the first NUL.
    EXPECT_EQ(dec("AAA="), std::string("\0\0", 2));
}

}  // namespace
