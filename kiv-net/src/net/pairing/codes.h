#pragma once
// Pairing codes and rendezvous secrets. Whoever holds a subnet's 20-byte seed
// computes the six-digit code of a 30-second step (the TOTP of RFC 6238 with
// SHA-1, counted from the Unix epoch); a joining machine presents the code it
// was told. Before any code is checked the joiner must find the seed holder,
// so both derive per-step rendezvous secrets from the subnet name alone; the
// code never enters them. Pure functions of their arguments; the time comes
// from the ceremony clock.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/secret.h"
#include "net/mesh/seedproof.h"  // detail::is_printable_ascii

namespace kiv {

inline constexpr std::size_t PAIRING_SEED_LEN = 20;
inline constexpr std::uint64_t TOTP_STEP_SECS = 30;
inline constexpr std::size_t PAIRING_CODE_DIGITS = 6;

// Mixed into every rendezvous secret, without a length prefix. Every build
// that must meet uses exactly these bytes.
inline constexpr std::string_view RENDEZVOUS_LABEL = "kiv-core/pair-rendezvous-key/0";
static_assert(RENDEZVOUS_LABEL.size() == 30 && detail::is_printable_ascii(RENDEZVOUS_LABEL));

// A SHA-256 digest naming one subnet's meet endpoint for one step.
using RendezvousSecret = std::array<std::uint8_t, 32>;
// The secrets of the previous, the current and the next step, in that order.
using RendezvousWindow = std::array<RendezvousSecret, 3>;

// PairingCode: the text of a pairing code, the SPAKE2 password of a
// ceremony: on a seed holder the six ASCII digits of one step's code, leading
// zeros kept; on a joining machine the text it was handed. Wiped when
// released; it has no printable form on purpose.
class PairingCode {
public:
    // Holds `text` as given: a joiner's code is only ever a password, so its
    // form is not judged here (a malformed one simply fails to confirm).
    static PairingCode from_text(std::string_view text);

    std::string_view text() const {
        return {reinterpret_cast<const char*>(text_.span().data()), text_.size()};
    }

private:
    friend PairingCode code_for_step(std::span<const std::uint8_t, PAIRING_SEED_LEN> seed, std::uint64_t step);
    PairingCode() = default;
    SecretBytes text_;
};

// Whole 30-second periods since the Unix epoch.
std::uint64_t totp_step(std::uint64_t unix_secs);

// HOTP (RFC 4226, HMAC-SHA1 keyed with the seed) of `counter`, below
// 10^digits. Any `digits` is accepted: 0 gives 0, and from 10 on the result
// is the whole 31-bit truncated value. The system always asks for 6.
std::uint32_t hotp(std::span<const std::uint8_t, PAIRING_SEED_LEN> seed, std::uint64_t counter, std::uint32_t digits);

// The six-digit code of `step`: hotp with 6 digits, zero-padded on the left.
PairingCode code_for_step(std::span<const std::uint8_t, PAIRING_SEED_LEN> seed, std::uint64_t step);

// True when the steps differ by at most 1 either way (no wrap-around).
bool step_within_window(std::uint64_t a, std::uint64_t b);

// SHA-256 over the rendezvous label, the name's UTF-8 length (u32, big-endian,
// modulo 2^32), the name and the step (u64, big-endian).
RendezvousSecret rendezvous_secret(std::string_view name, std::uint64_t step);

// The secrets of step - 1 (step 0 at step 0, so the first two are then the
// same), step and step + 1.
RendezvousWindow rendezvous_window(std::string_view name, std::uint64_t step);

}  // namespace kiv
