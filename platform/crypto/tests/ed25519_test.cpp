/*
 * Checks ed25519_public_key against published pairs of secret and public key, and checks
 * ed25519_is_point on a public key, two small-order points and an encoding off the curve.
 */
#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "base/testing/hex_bytes.h"

namespace kiv {
namespace {

using Key = std::array<std::uint8_t, ED25519_KEY_LEN>;

// Copies the decoded hex into a 32-byte key; bytes the hex does not supply stay zero.
Key key_of(std::string_view hex) {
    const auto bytes = testing::hex_bytes(hex);
    Key out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// RFC 8032 section 7.1, tests 1 and 2.
TEST(Ed25519, PublicKeyOfRfc8032Secrets) {
    const std::pair<const char*, const char*> cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
    };
    for (const auto& [secret, expected] : cases) {
        Key pub{};
        // key_of's array converts to the fixed-size spans the function takes.
        ed25519_public_key(key_of(secret), pub);
        EXPECT_EQ(pub, key_of(expected)) << secret;
    }
}

TEST(Ed25519, PointEncodings) {
    struct Case {
        const char* what;
        const char* hex;
        bool point;
    };
    // Small-order points are expected to pass, since ed25519_is_point checks only that the
    // encoding decodes to a curve point.
    const Case cases[] = {
        {"a public key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},
        {"the neutral point", "0100000000000000000000000000000000000000000000000000000000000000", true},
        {"the point of order two", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
        {"y = 2, off the curve", "0200000000000000000000000000000000000000000000000000000000000000", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ed25519_is_point(key_of(c.hex)), c.point) << c.what;
}

}  // namespace
}  // namespace kiv
