/*
 * Checks that throwaway_key_hex gives 64 lowercase hex characters and that two calls give
 * different keys.
 */
#include "store/release.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(Release, ThrowawayKeyHex) {
    const std::string a = throwaway_key_hex();
    const std::string b = throwaway_key_hex();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kiv
