/*
 * Computes pairing codes and rendezvous secrets. totp_step turns Unix seconds into a step number,
 * hotp derives a truncated HMAC-SHA1 value for a counter, and code_for_step writes that value as
 * six zero-padded ASCII digits into wiped storage. rendezvous_secret hashes the label, the subnet
 * name and a step, and rendezvous_window gathers the secrets of three adjacent steps.
 */
#include "net/pairing/codes.h"

#include "crypto/hash.h"

namespace kiv {

std::uint64_t totp_step(std::uint64_t unix_secs) { return unix_secs / TOTP_STEP_SECS; }

std::uint32_t hotp(std::span<const std::uint8_t, PAIRING_SEED_LEN> seed, std::uint64_t counter, std::uint32_t digits) {
    std::array<std::uint8_t, 8> message{};
    // The counter goes in big-endian: byte 0 takes bits 56..63, so counter 1 becomes seven zero
    // bytes followed by 0x01.
    for (int i = 0; i < 8; ++i) message[i] = std::uint8_t(counter >> (56 - 8 * i));
    SecretArray<SHA1_LEN> tag;
    hmac_sha1(seed, message, tag.mutable_span());
    const auto t = tag.span();
    // Dynamic truncation: the low nibble of the tag's last byte picks an offset from 0 to 15, so
    // offset + 3 is at most 18 and stays inside the 20-byte tag.
    const std::size_t offset = t[SHA1_LEN - 1] & 0x0f;
    // Masking the first byte with 0x7f keeps the result below 2^31.
    const std::uint32_t truncated = (std::uint32_t(t[offset] & 0x7f) << 24) | (std::uint32_t(t[offset + 1]) << 16) |
                                    (std::uint32_t(t[offset + 2]) << 8) | std::uint32_t(t[offset + 3]);
    // Growing the modulus stops once it exceeds the value, so no digit count
    // can overflow it.
    std::uint64_t modulus = 1;
    for (std::uint32_t i = 0; i < digits && modulus <= truncated; ++i) modulus *= 10;
    return static_cast<std::uint32_t>(truncated % modulus);
}

PairingCode code_for_step(std::span<const std::uint8_t, PAIRING_SEED_LEN> seed, std::uint64_t step) {
    std::uint32_t value = hotp(seed, step, PAIRING_CODE_DIGITS);
    // Written digit by digit into the wiped holder: a formatted text would
    // leave copies in released buffers.
    SecretArray<PAIRING_CODE_DIGITS> digits;
    auto out = digits.mutable_span();
    // Fills from the rightmost place leftwards for all six places, so the value 42 becomes
    // "000042".
    for (std::size_t i = PAIRING_CODE_DIGITS; i-- > 0;) {
        out[i] = static_cast<std::uint8_t>('0' + value % 10);
        value /= 10;
    }
    PairingCode code;
    code.text_ = SecretBytes(digits.span());
    return code;
}

PairingCode PairingCode::from_text(std::string_view text) {
    PairingCode code;
    code.text_ = SecretBytes(text_bytes(text));
    return code;
}

bool step_within_window(std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) <= 1; }

RendezvousSecret rendezvous_secret(std::string_view name, std::uint64_t step) {
    // The extra 12 bytes are the name's 4-byte length prefix and the 8-byte step.
    ProofWriter input(RENDEZVOUS_LABEL.size() + 12 + name.size());
    input.raw(RENDEZVOUS_LABEL);
    input.field(name);
    input.u64(step);
    RendezvousSecret secret{};
    sha256(input.take(), secret);
    return secret;
}

RendezvousWindow rendezvous_window(std::string_view name, std::uint64_t step) {
    return {rendezvous_secret(name, step == 0 ? 0 : step - 1), rendezvous_secret(name, step),
            rendezvous_secret(name, step + 1)};
}

}  // namespace kiv
