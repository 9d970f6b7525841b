/*
 * Checks key derivation against fixed secret and public-key pairs, that fresh keys differ and
 * print as 64 lower-case hex characters, which 32-byte encodings decode to a key, the error texts,
 * to_hex, and that secrets are zeroed when an Identity is destroyed or moved from.
 */
#include "keys/identity.h"

#include <cstring>
#include <new>
#include <string>

#include <gtest/gtest.h>

namespace kiv {
namespace {

// Reads the first 64 characters as 32 hex byte pairs; a shorter string makes substr or stoi throw,
// so callers pass full-length text.
std::array<std::uint8_t, 32> bytes_from_hex(std::string_view hex) {
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    }
    return out;
}

TEST(Identity, Rfc8032Vectors) {
    struct Case {
        const char* secret;
        const char* public_hex;
    };
    const Case cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"},
    };
    for (const Case& c : cases) {
        const auto secret = bytes_from_hex(c.secret);
        Identity id = identity_from_secret(secret);
        EXPECT_EQ(public_key_hex(public_key(id)), c.public_hex);
        EXPECT_EQ(secret_bytes(id).bytes(), secret) << "the secret is kept exactly as given";
        // Round trips: same secret, same key; bytes back to the same key.
        EXPECT_EQ(public_key(identity_from_secret(secret_bytes(id).span())), public_key(id));
        auto back = public_key_from_bytes(public_key_bytes(public_key(id)));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, public_key(id));
    }
}

TEST(Identity, GeneratedKeysDiffer) {
    Identity a = generate_identity();
    // Two draws are expected to give different 32-byte secrets and so different public keys.
    Identity b = generate_identity();
    EXPECT_NE(secret_bytes(a).bytes(), secret_bytes(b).bytes());
    EXPECT_NE(public_key(a), public_key(b));
    const std::string hex = public_key_hex(public_key(a));
    EXPECT_EQ(hex.size(), 64u);
    // Any upper-case or non-hex character would be found here.
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Identity, PointDecoding) {
    std::array<std::uint8_t, 32> neutral{};
    neutral[0] = 0x01;
    EXPECT_TRUE(public_key_from_bytes(neutral).has_value()) << "small-order points are accepted";

    // y = -1: the point of order two.
    std::array<std::uint8_t, 32> order_two{};
    order_two.fill(0xff);
    order_two[0] = 0xec;
    order_two[31] = 0x7f;
    // Accepted because decoding only asks for a curve point, not for a point of large order.
    EXPECT_TRUE(public_key_from_bytes(order_two).has_value());

    std::array<std::uint8_t, 32> two{};
    two[0] = 0x02;
    // The encoding with first byte 2 and the rest zero is rejected, which also checks both texts
    // of BadPublicKey.
    auto bad = public_key_from_bytes(two);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), IdentityError::bad_public_key());
    EXPECT_EQ(bad.error().fmt(), "invalid ed25519 public key");
    EXPECT_EQ(bad.error().fmt_debug(), "BadPublicKey");
}

TEST(Identity, ErrorTexts) {
    EXPECT_EQ(IdentityError::bad_hex().fmt(), "invalid hex");
    EXPECT_EQ(IdentityError::bad_hex().fmt_debug(), "BadHex");
    // 32 and 31 are sample sizes; they show the order in which expected and got are printed.
    EXPECT_EQ(IdentityError::bad_length(32, 31).fmt(), "bad length: expected 32 bytes, got 31");
    EXPECT_EQ(IdentityError::bad_length(32, 31).fmt_debug(), "BadLength { expected: 32, got: 31 }");
}

TEST(Identity, ToHex) {
    // An empty span gives an empty string, not an error.
    EXPECT_EQ(to_hex({}), "");
    const std::uint8_t bytes[] = {0x00, 0xff, 0x10};
    EXPECT_EQ(to_hex(bytes), "00ff10");
}

TEST(Identity, ReleasedSecretIsWiped) {
    std::array<std::uint8_t, 32> secret{};
    secret.fill(0xa5);
    // Raw storage outlives the object, so its bytes can still be read after the explicit
    // destructor call.
    alignas(Identity) unsigned char storage[sizeof(Identity)];
    auto* id = new (storage) Identity(identity_from_secret(secret));
    id->~Identity();
    // The secret is the first member; after release no byte of it survives.
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(storage[i], 0) << "byte " << i;

    Identity a = identity_from_secret(secret);
    Identity b = std::move(a);
    EXPECT_EQ(secret_bytes(b).bytes(), secret);
    const std::array<std::uint8_t, 32> zeros{};
    // secret_bytes on a moved-from pair copies whatever is left, here 32 zero bytes.
    EXPECT_EQ(secret_bytes(a).bytes(), zeros) << "a moved-from pair keeps no secret";
}

}  // namespace
}  // namespace kiv
