/*
 * The Identity functions built on crypto/ed25519.h: ed25519_public_key derives the public key from
 * the 32-byte secret, and the secret lives in a SecretArray member, so releasing, moving and
 * copying it out follow that type rather than code here. Random secrets are written by
 * random_bytes straight into a SecretArray, and public keys from bytes must pass ed25519_is_point
 * before they are wrapped.
 */
#include "keys/identity.h"

#include <fmt/format.h>

#include "base/hex.h"
#include "crypto/ed25519.h"

namespace kiv {

std::string IdentityError::fmt() const {
    switch (kind_) {
        case Kind::BadHex: return "invalid hex";
        case Kind::BadLength: return fmt::format("bad length: expected {} bytes, got {}", expected_, got_);
        case Kind::BadPublicKey: return "invalid ed25519 public key";
    }
    return {};
}

std::string IdentityError::fmt_debug() const {
    switch (kind_) {
        case Kind::BadHex: return "BadHex";
        case Kind::BadLength: return fmt::format("BadLength {{ expected: {}, got: {} }}", expected_, got_);
        case Kind::BadPublicKey: return "BadPublicKey";
    }
    return {};
}

// secret_ is built from the span, so the caller's bytes are copied, not referenced.
Identity::Identity(std::span<const std::uint8_t, 32> secret, const std::array<std::uint8_t, 32>& pub)
    : secret_(secret), public_(pub) {}

Identity generate_identity() {
    SecretArray<32> secret;
    random_bytes(secret.mutable_span());
    return identity_from_secret(secret.span());
}

Identity identity_from_secret(std::span<const std::uint8_t, 32> secret) {
    std::array<std::uint8_t, 32> pub{};
    ed25519_public_key(secret, pub);
    return Identity(secret, pub);
}

IdentityPublicKey public_key(const Identity& identity) {
    return identity.public_key();
}

SecretKeyBytes secret_bytes(const Identity& identity) {
    return SecretKeyBytes(identity.secret_);
}

std::array<std::uint8_t, 32> public_key_bytes(const IdentityPublicKey& key) {
    return key.bytes();
}

std::expected<IdentityPublicKey, IdentityError> public_key_from_bytes(
    std::span<const std::uint8_t, 32> bytes) {
    // Any other encoding becomes BadPublicKey, which carries no sizes.
    if (!ed25519_is_point(bytes)) return std::unexpected(IdentityError::bad_public_key());
    std::array<std::uint8_t, 32> copy{};
    std::copy(bytes.begin(), bytes.end(), copy.begin());
    return IdentityPublicKey(copy);
}

std::string public_key_hex(const IdentityPublicKey& key) {
    return to_hex(key.bytes());
}

std::string to_hex(std::span<const std::uint8_t> bytes) { return hex_lower(bytes); }

}  // namespace kiv
