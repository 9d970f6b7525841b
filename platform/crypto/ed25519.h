#pragma once
// Ed25519 keys as bytes (RFC 8032): the public key of a private key, and
// whether 32 bytes encode a curve point. Pure and callable from any thread.
#include <cstddef>
#include <cstdint>
#include <span>

namespace kiv {

inline constexpr std::size_t ED25519_KEY_LEN = 32;

// The public key of the 32-byte private key `secret`, derived as RFC 8032
// section 5.1.5 prescribes. No copy of the expanded secret is left behind.
void ed25519_public_key(std::span<const std::uint8_t, ED25519_KEY_LEN> secret,
                        std::span<std::uint8_t, ED25519_KEY_LEN> out);

// Whether the bytes decode to a curve point (RFC 8032 section 5.1.3). Points
// of small order, the neutral point included, count.
bool ed25519_is_point(std::span<const std::uint8_t, ED25519_KEY_LEN> bytes);

}  // namespace kiv
