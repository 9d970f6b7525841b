#pragma once
// SPAKE2 over the prime-order subgroup of edwards25519: two sides that hold
// the same password agree on a key without sending the password or anything
// that lets an onlooker test guesses of it offline; with different passwords
// they end with unrelated keys. It is the widely used construction (the
// published M and N points, a password scalar from HKDF-SHA256, a key hashed
// over both identities and the whole exchange), so it can meet independent
// implementations of it. Built on libsodium's group operations.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "crypto/secret.h"

namespace kiv {

inline constexpr std::size_t SPAKE2_ELEMENT_LEN = 32;
inline constexpr std::size_t SPAKE2_MESSAGE_LEN = 1 + SPAKE2_ELEMENT_LEN;
inline constexpr std::size_t SPAKE2_KEY_LEN = 32;
inline constexpr std::size_t SPAKE2_SCALAR_LEN = 32;

// The agreed key. Wiped when released; no printable form.
using Spake2Key = SecretArray<SPAKE2_KEY_LEN>;

// Spake2Side: one of the two asymmetric roles; its value is the side byte
// that opens the role's message. A and B must be taken by different sides.
enum class Spake2Side : std::uint8_t { A = 0x41, B = 0x42 };

// Spake2Error: why the other side's message was refused.
enum class Spake2Error : std::uint8_t { InvalidLength, BadSide, CorruptMessage };

// "invalid length", "bad side", "corrupt message".
std::string_view spake2_error_text(Spake2Error error);

// Spake2: one side's exchange between sending its message and reading the
// other's. It holds the side's secret scalar, the password scalar and the
// hashes that go into the key, all wiped when released or moved from; it has
// no printable form. Move-only.
class Spake2 {
public:
    // Starts `side` with a fresh secret scalar from the operating system's
    // random source. Both sides pass the same password and the same two
    // identities (id_a belongs to side A, id_b to side B).
    static Spake2 start(Spake2Side side, std::span<const std::uint8_t> password, std::span<const std::uint8_t> id_a,
                        std::span<const std::uint8_t> id_b);

    Spake2(Spake2&&) noexcept = default;
    Spake2& operator=(Spake2&&) noexcept = default;
    Spake2(const Spake2&) = delete;
    Spake2& operator=(const Spake2&) = delete;

    Spake2Side side() const { return side_; }

    // This side's message: its side byte, then its group element.
    std::span<const std::uint8_t, SPAKE2_MESSAGE_LEN> message() const { return message_; }

    // Finishes with the other side's message and gives the agreed key; the
    // state is spent either way (finishing it again, or a moved-from state,
    // gives CorruptMessage). Checked in this order:
    // - InvalidLength: the message is not 33 bytes;
    // - BadSide: its first byte is not the other side's byte;
    // - CorruptMessage: the element is no point of the prime-order subgroup
    //   in canonical form, is the identity or another point of small order,
    //   equals this side's own element, or would make the key's point the
    //   identity.
    std::expected<Spake2Key, Spake2Error> finish(std::span<const std::uint8_t> other) &&;

private:
    // Defined only by the known-answer test, which needs to choose the secret
    // scalar; the product has no other way to set it.
    friend struct Spake2Testing;

    Spake2() = default;
    // `scalar`: 32 little-endian bytes, reduced modulo the group order, not zero.
    static Spake2 start_with_scalar(Spake2Side side, std::span<const std::uint8_t, SPAKE2_SCALAR_LEN> scalar,
                                    std::span<const std::uint8_t> password, std::span<const std::uint8_t> id_a,
                                    std::span<const std::uint8_t> id_b);
    std::expected<Spake2Key, Spake2Error> derive(std::span<const std::uint8_t> other) const;

    Spake2Side side_ = Spake2Side::A;
    SecretArray<SPAKE2_SCALAR_LEN> scalar_;           // x on side A, y on side B
    SecretArray<SPAKE2_SCALAR_LEN> password_scalar_;  // w
    SecretArray<32> password_hash_;
    std::array<std::uint8_t, 32> id_a_hash_{};
    std::array<std::uint8_t, 32> id_b_hash_{};
    std::array<std::uint8_t, SPAKE2_MESSAGE_LEN> message_{};
};

}  // namespace kiv
