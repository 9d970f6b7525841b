/*
 * Computes SHA-256 and HMAC-SHA256 through libsodium and HMAC-SHA1 through GnuTLS. hkdf_sha256
 * uses one HmacSha256 for the extract step and one more for each 32-byte output block, and each of
 * them wipes its state when it goes out of scope.
 */
#include "crypto/hash.h"

#include <gnutls/crypto.h>

#include <algorithm>
#include <array>

#include "base/thread.h"
#include "crypto/secret.h"

namespace kiv {

void sha256(std::span<const std::uint8_t> bytes, std::span<std::uint8_t, SHA256_LEN> out) {
    ensure_sodium();
    crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
}

HmacSha256::HmacSha256(std::span<const std::uint8_t> key) {
    ensure_sodium();
    // libsodium declares the key pointer non-null even for an empty key.
    static constexpr std::uint8_t no_key = 0;
    crypto_auth_hmacsha256_init(&state_, key.empty() ? &no_key : key.data(), key.size());
}

// Wipes the keyed state, so no key-derived bytes outlive the object.
HmacSha256::~HmacSha256() { sodium_memzero(&state_, sizeof state_); }

void HmacSha256::update(std::span<const std::uint8_t> bytes) {
    crypto_auth_hmacsha256_update(&state_, bytes.data(), bytes.size());
}

void HmacSha256::update_u32(std::uint32_t v) {
    const std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
    update(b);
}

void HmacSha256::update_u64(std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = std::uint8_t(v >> (56 - 8 * i));
    update(b);
}

void HmacSha256::update_field(std::span<const std::uint8_t> bytes) {
    // The length prefix keeps field boundaries in the tag: "ab" then "c" and "a" then "bc" absorb
    // different bytes.
    update_u32(static_cast<std::uint32_t>(bytes.size()));
    update(bytes);
}

void HmacSha256::finish(std::span<std::uint8_t, SHA256_LEN> out) { crypto_auth_hmacsha256_final(&state_, out.data()); }

void hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    // 255 blocks of 32 bytes; the bound also keeps the 8-bit counter below from wrapping past 255.
    if (out.size() > HKDF_SHA256_MAX_LEN) stop_thread("HKDF-SHA256 cannot give more than 8160 bytes");
    static constexpr std::array<std::uint8_t, SHA256_LEN> zero_salt{};
    SecretArray<SHA256_LEN> prk;
    {
        // The block scope ends extract, wiping its state, before expansion starts.
        HmacSha256 extract(salt.empty() ? std::span<const std::uint8_t>(zero_salt) : salt);
        extract.update(ikm);
        extract.finish(prk.mutable_span());
    }
    // T(i) = HMAC(PRK, T(i-1) | info | i), with T(0) empty.
    SecretArray<SHA256_LEN> block;
    std::size_t filled = 0;
    for (std::uint8_t counter = 1; filled < out.size(); ++counter) {
        HmacSha256 expand(prk.span());
        if (counter > 1) expand.update(block.span());
        expand.update(info);
        expand.update(std::span(&counter, 1));
        expand.finish(block.mutable_span());
        // A 42-byte out takes a full block at counter 1 and the first 10 bytes of the block at
        // counter 2.
        const std::size_t n = std::min(SHA256_LEN, out.size() - filled);
        std::copy_n(block.span().begin(), n, out.begin() + static_cast<std::ptrdiff_t>(filled));
        filled += n;
    }
}

void hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
               std::span<std::uint8_t, SHA1_LEN> out) {
    // A nonzero return is a GnuTLS failure.
    if (gnutls_hmac_fast(GNUTLS_MAC_SHA1, key.data(), key.size(), message.data(), message.size(), out.data()) != 0) {
        stop_thread("GnuTLS refused HMAC-SHA1");
    }
}

}  // namespace kiv
