/*
 * Ed25519 key pairs on libsodium: a 32-byte seed, drawn at random or given, is expanded by
 * crypto_sign_seed_keypair to derive the public key, and the resulting Identity keeps the seed
 * beside that key. Secret bytes are wiped with sodium_memzero when an Identity or SecretKeyBytes
 * is destroyed and when an Identity is moved from, so a moved-from pair holds only zeros. The
 * functions that draw, derive or decode call ensure_sodium before their other libsodium calls.
 * Errors carry their kind and, for a length error, the expected and received sizes, printed in two
 * forms.
 */
#include "identity.h"

#include <fmt/format.h>
#include <sodium.h>

#include "base/hex.h"

namespace kiv {

std::string IdentityError::fmt() const {
    switch (kind_) {
        case Kind::BadHex: return "invalid hex";
        case Kind::BadLength: return fmt::format("bad length: expected {} bytes, got {}", expected_, got_);
        case Kind::BadPublicKey: return "invalid ed25519 public key";
    }
    // Reached only for a kind value outside the enum; the text is then empty.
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

SecretKeyBytes::SecretKeyBytes(std::span<const std::uint8_t, 32> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}
SecretKeyBytes::SecretKeyBytes(const SecretKeyBytes& other) : bytes_(other.bytes_) {}
SecretKeyBytes& SecretKeyBytes::operator=(const SecretKeyBytes& other) {
    bytes_ = other.bytes_;
    return *this;
}
// Each copy holds its own 32 bytes and wipes them here.
SecretKeyBytes::~SecretKeyBytes() {
    sodium_memzero(bytes_.data(), bytes_.size());
}

Identity::Identity(std::span<const std::uint8_t, 32> secret, const std::array<std::uint8_t, 32>& pub)
    : public_(pub) {
    std::copy(secret.begin(), secret.end(), secret_.begin());
}

// Copies, then zeros the source, so the secret lives in one place; the public key stays readable
// in both.
Identity::Identity(Identity&& other) noexcept : secret_(other.secret_), public_(other.public_) {
    sodium_memzero(other.secret_.data(), other.secret_.size());
}

Identity& Identity::operator=(Identity&& other) noexcept {
    // Without this check a self-move would zero the only copy of the secret.
    if (this != &other) {
        secret_ = other.secret_;
        public_ = other.public_;
        sodium_memzero(other.secret_.data(), other.secret_.size());
    }
    return *this;
}

Identity::~Identity() {
    sodium_memzero(secret_.data(), secret_.size());
}

Identity generate_identity() {
    ensure_sodium();
    std::array<std::uint8_t, 32> seed{};
    randombytes_buf(seed.data(), seed.size());
    Identity id = identity_from_secret(seed);
    // The local seed is wiped once the Identity holds its own copy.
    sodium_memzero(seed.data(), seed.size());
    return id;
}

Identity identity_from_secret(std::span<const std::uint8_t, 32> secret) {
    ensure_sodium();
    std::array<std::uint8_t, 32> pub{};
    // libsodium's 64-byte secret form is seed || public key; only the public
    // half is kept, the expanded copy is wiped at once.
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> expanded{};
    crypto_sign_seed_keypair(pub.data(), expanded.data(), secret.data());
    sodium_memzero(expanded.data(), expanded.size());
    // The Identity copies the secret out of the span; the caller's buffer is left as it was.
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
    ensure_sodium();
    // Point addition decodes both operands and checks only that they lie on
    // the curve, unlike crypto_core_ed25519_is_valid_point, which also
    // refuses small-order points. Adding the neutral point therefore answers
    // exactly "this encoding decodes to a curve point".
    static constexpr std::array<std::uint8_t, 32> neutral = {1};
    std::array<std::uint8_t, 32> sum{};
    // A nonzero return means the 32 bytes do not decode to a point; the sum itself is discarded.
    if (crypto_core_ed25519_add(sum.data(), bytes.data(), neutral.data()) != 0) {
        return std::unexpected(IdentityError::bad_public_key());
    }
    std::array<std::uint8_t, 32> copy{};
    std::copy(bytes.begin(), bytes.end(), copy.begin());
    return IdentityPublicKey(copy);
}

std::string public_key_hex(const IdentityPublicKey& key) {
    return to_hex(key.bytes());
}

std::string to_hex(std::span<const std::uint8_t> bytes) { return hex_lower(bytes); }

}  // namespace kiv
