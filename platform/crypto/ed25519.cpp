#include "crypto/ed25519.h"

#include <sodium.h>

#include <array>

#include "crypto/secret.h"

namespace kiv {

void ed25519_public_key(std::span<const std::uint8_t, ED25519_KEY_LEN> secret,
                        std::span<std::uint8_t, ED25519_KEY_LEN> out) {
    ensure_sodium();
    // libsodium's 64-byte secret form is seed || public key; only the public
    // half is kept, the expanded copy is wiped at once.
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> expanded{};
    crypto_sign_seed_keypair(out.data(), expanded.data(), secret.data());
    wipe_bytes(expanded);
}

bool ed25519_is_point(std::span<const std::uint8_t, ED25519_KEY_LEN> bytes) {
    ensure_sodium();
    // Point addition decodes both operands and checks only that they lie on
    // the curve, unlike crypto_core_ed25519_is_valid_point, which also
    // refuses small-order points. Adding the neutral point therefore answers
    // exactly "this encoding decodes to a curve point".
    static constexpr std::array<std::uint8_t, ED25519_KEY_LEN> neutral = {1};
    std::array<std::uint8_t, ED25519_KEY_LEN> sum{};
    return crypto_core_ed25519_add(sum.data(), bytes.data(), neutral.data()) == 0;
}

}  // namespace kiv
