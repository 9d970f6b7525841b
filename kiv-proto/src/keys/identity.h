#pragma once
// Node identity: Ed25519 key pairs and public keys, their byte forms and the
// lower-case hex text of a public key, which is the node id shown everywhere.
// Key pairs live in memory only; nothing here reads or writes a file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "crypto/secret.h"  // SecretArray

namespace kiv {

// IdentityError: why bytes or text could not become a key. Only BadPublicKey
// is produced by this module; the other two exist for readers of keys from
// hex text or from byte sequences of another length.
class IdentityError {
public:
    enum class Kind { BadHex, BadLength, BadPublicKey };

    static IdentityError bad_hex() { return IdentityError(Kind::BadHex, 0, 0); }
    static IdentityError bad_length(std::size_t expected, std::size_t got) {
        return IdentityError(Kind::BadLength, expected, got);
    }
    static IdentityError bad_public_key() { return IdentityError(Kind::BadPublicKey, 0, 0); }

    Kind kind() const { return kind_; }
    std::size_t expected() const { return expected_; }
    std::size_t got() const { return got_; }

    // "invalid hex", "bad length: expected {} bytes, got {}", "invalid ed25519 public key".
    std::string fmt() const;
    // "BadHex", "BadLength { expected: 32, got: 31 }", "BadPublicKey".
    std::string fmt_debug() const;

    bool operator==(const IdentityError&) const = default;

private:
    IdentityError(Kind kind, std::size_t expected, std::size_t got)
        : kind_(kind), expected_(expected), got_(got) {}
    Kind kind_;
    std::size_t expected_;
    std::size_t got_;
};

// IdentityPublicKey: one Ed25519 public key (its 32-byte compressed point
// encoding). Valid by construction: derived from an Identity or decoded by
// public_key_from_bytes. A plain value, freely copied.
class IdentityPublicKey {
public:
    const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
    bool operator==(const IdentityPublicKey&) const = default;
    auto operator<=>(const IdentityPublicKey&) const = default;

private:
    friend class Identity;
    friend std::expected<IdentityPublicKey, IdentityError> public_key_from_bytes(
        std::span<const std::uint8_t, 32> bytes);
    explicit IdentityPublicKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
    std::array<std::uint8_t, 32> bytes_;
};

// SecretKeyBytes: a copy of a key pair's 32 secret bytes, overwritten with
// zeros when released. It has no printable form.
using SecretKeyBytes = SecretArray<32>;

// Identity: one Ed25519 key pair: the 32-byte secret key (the RFC 8032
// private key, exactly as given or drawn) and the public key derived from it.
// Owned by one holder at a time (move-only); the secret bytes are overwritten
// with zeros when the value is released or moved from. It has no printable
// form, so the secret cannot reach a log by accident.
class Identity {
public:
    Identity(Identity&& other) noexcept = default;
    Identity& operator=(Identity&& other) noexcept = default;
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;

    const IdentityPublicKey& public_key() const { return public_; }

private:
    friend Identity identity_from_secret(std::span<const std::uint8_t, 32> secret);
    friend SecretKeyBytes secret_bytes(const Identity& identity);
    Identity(std::span<const std::uint8_t, 32> secret, const std::array<std::uint8_t, 32>& pub);

    SecretArray<32> secret_;
    IdentityPublicKey public_;
};

// A new key pair whose secret comes from the operating system's random source
// in one request. Stops the calling thread when that source fails.
Identity generate_identity();

// The key pair with this secret key; the public key is derived as RFC 8032
// section 5.1.5 prescribes.
Identity identity_from_secret(std::span<const std::uint8_t, 32> secret);

// A copy of the key pair's public key.
IdentityPublicKey public_key(const Identity& identity);

// A copy of the key pair's 32 secret bytes (wiped when the copy is released).
SecretKeyBytes secret_bytes(const Identity& identity);

// The 32-byte encoding of a public key.
std::array<std::uint8_t, 32> public_key_bytes(const IdentityPublicKey& key);

// Decodes 32 bytes as an Ed25519 point (RFC 8032 section 5.1.3). Points of
// small order, the neutral point included, are accepted.
// Errors: IdentityError::BadPublicKey when no curve point has this encoding.
std::expected<IdentityPublicKey, IdentityError> public_key_from_bytes(
    std::span<const std::uint8_t, 32> bytes);

// The 64 lower-case hex characters of a public key: the node id text.
std::string public_key_hex(const IdentityPublicKey& key);

// Lower-case hex, two characters per byte, no separator.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace kiv
