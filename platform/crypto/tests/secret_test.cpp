#include "crypto/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace kiv {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ConstantTimeEqual, EqualOnlyForTheSameBytesAndLength) {
    struct Case {
        Bytes a, b;
        bool equal;
    };
    Bytes tag(32, 0x5a);
    Bytes first = tag, last = tag;
    first.front() ^= 1;
    last.back() ^= 0x80;
    const Case cases[] = {
        {tag, tag, true},
        {{}, {}, true},
        {tag, first, false},
        {tag, last, false},
        {tag, Bytes(tag.begin(), tag.end() - 1), false},
        {Bytes(tag.begin(), tag.end() - 1), tag, false},
        {{}, {0}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a.size() << " " << c.b.size();
    }
}

TEST(RandomBytes, FillsTheWholeSpanAfreshEachTime) {
    // 64 bytes all zero, or two draws alike, happen by chance with odds of
    // 2^-512: either means the source was not read.
    std::array<std::uint8_t, 64> a{}, b{};
    random_bytes(a);
    random_bytes(b);
    EXPECT_TRUE(std::ranges::any_of(a, [](std::uint8_t x) { return x != 0; }));
    EXPECT_NE(a, b);
    // The last byte is filled too, not only a prefix.
    std::array<std::uint8_t, 33> tail{};
    bool last_set = false;
    for (int i = 0; i < 8 && !last_set; ++i) {
        tail.back() = 0;
        random_bytes(tail);
        last_set = tail.back() != 0;
    }
    EXPECT_TRUE(last_set);
    random_bytes({});  // an empty span is no error
}

}  // namespace
}  // namespace kiv
