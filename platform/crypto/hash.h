#pragma once
// Hashes and keyed hashes over byte strings: SHA-256, HMAC-SHA256 (whole or
// in pieces), HKDF-SHA256 and HMAC-SHA1. Everything here is pure and callable
// from any thread; none of it can fail for valid arguments. Outputs that may
// be secret are written into storage the caller owns and wipes.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kiv {

inline constexpr std::size_t SHA256_LEN = 32;
inline constexpr std::size_t SHA1_LEN = 20;
// RFC 5869 allows at most 255 blocks of the hash length.
inline constexpr std::size_t HKDF_SHA256_MAX_LEN = 255 * SHA256_LEN;

inline std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The SHA-256 digest of `bytes`.
void sha256(std::span<const std::uint8_t> bytes, std::span<std::uint8_t, SHA256_LEN> out);

// HmacSha256: HMAC-SHA256 absorbed in pieces, so that the pieces need not be
// copied together. Any key length is accepted. Its state is wiped when
// released. Integers are absorbed as big-endian bytes.
class HmacSha256 {
public:
    explicit HmacSha256(std::span<const std::uint8_t> key);
    ~HmacSha256();
    HmacSha256(const HmacSha256&) = delete;
    HmacSha256& operator=(const HmacSha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view text) { update(text_bytes(text)); }
    void update_u32(std::uint32_t v);
    void update_u64(std::uint64_t v);
    // The length (its low 32 bits) as update_u32, then the bytes.
    void update_field(std::span<const std::uint8_t> bytes);
    void update_field(std::string_view text) { update_field(text_bytes(text)); }
    // Writes the tag; the object must not be used afterwards.
    void finish(std::span<std::uint8_t, SHA256_LEN> out);

private:
    crypto_auth_hmacsha256_state state_;
};

// HKDF-SHA256 (RFC 5869): extract with `salt` (empty means no salt, that is
// 32 zero bytes), then expand with `info` to fill `out`, which may hold up to
// HKDF_SHA256_MAX_LEN bytes; a longer `out` stops the thread.
void hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// HMAC-SHA1 (RFC 2104) of `message` under `key` (any length), computed by
// GnuTLS since libsodium has no SHA-1. Stops the thread when GnuTLS refuses
// the algorithm, which a working installation never does.
void hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
               std::span<std::uint8_t, SHA1_LEN> out);

}  // namespace kiv
