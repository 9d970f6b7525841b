#pragma once
// The pairing ceremony's key exchange. Both machines show that they know
// the same six-digit code without sending it: SPAKE2 with the code as
// password, whose two identities bind everything that names this ceremony
// (subnet, epoch, step, both endpoint keys), then one confirmation tag per
// side showing that it holds the agreed key. With a wrong code, or with any
// difference in that context, the keys differ; the first tag to be checked
// then fails, and the ceremony stops before the seed is sent.
// The joining machine is the initiator (SPAKE2 side A), the seed holder the
// responder (side B). Messages in wire order: the initiator's message, the
// responder's message with its tag, the initiator's tag. Everything here is
// a pure computation on values the calling ceremony owns.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keys/identity.h"
#include "net/mesh/seedproof.h"  // detail::is_printable_ascii
#include "spake2/spake2.h"

namespace kiv {

// The fixed labels of the exchange, none with a length prefix. Every build
// that must pair uses exactly these bytes.
inline constexpr std::string_view PAIRING_IDENTITY_LABEL = "kiv-core/pair-spake2/0";
inline constexpr std::string_view PAIRING_CONFIRM_LABEL = "kiv-core/pair-confirm-tag/0";
inline constexpr std::string_view INITIATOR_LABEL = "initiator";
inline constexpr std::string_view RESPONDER_LABEL = "responder";
static_assert(PAIRING_IDENTITY_LABEL.size() == 22 && detail::is_printable_ascii(PAIRING_IDENTITY_LABEL));
static_assert(PAIRING_CONFIRM_LABEL.size() == 27 && detail::is_printable_ascii(PAIRING_CONFIRM_LABEL));
static_assert(INITIATOR_LABEL.size() == 9 && detail::is_printable_ascii(INITIATOR_LABEL));
static_assert(RESPONDER_LABEL.size() == 9 && detail::is_printable_ascii(RESPONDER_LABEL));

inline constexpr std::size_t CONFIRM_TAG_LEN = 32;
using ConfirmTag = std::array<std::uint8_t, CONFIRM_TAG_LEN>;
// A SPAKE2 message as it travels: 33 bytes when well formed.
using SpakeMessage = std::vector<std::uint8_t>;

// Transcript: the context of one ceremony. Each role fills it from what it
// sent and received, so honest sides hold equal transcripts.
struct Transcript {
    std::string subnet;
    std::uint64_t epoch = 0;
    std::uint64_t step = 0;
    IdentityPublicKey initiator_key;
    IdentityPublicKey responder_key;
};

// PairingRole: which side a label or tag belongs to.
class PairingRole {
public:
    enum Value : std::uint8_t { Initiator = 0, Responder = 1 };
    constexpr PairingRole(Value value) : value_(value) {}
    constexpr Value value() const { return value_; }
    // The role's 9-byte label.
    constexpr std::string_view label() const { return value_ == Initiator ? INITIATOR_LABEL : RESPONDER_LABEL; }
    bool operator==(const PairingRole&) const = default;

private:
    Value value_;
};

// SpakeError: why the exchange ended.
class SpakeError {
public:
    enum class Kind : std::uint8_t { Handshake, ConfirmFailed };

    // A SPAKE2 message was refused; `detail` is the refusal's text ("bad
    // side", "corrupt message" or "invalid length").
    static SpakeError handshake(std::string detail) { return SpakeError(Kind::Handshake, std::move(detail)); }
    // A confirmation tag did not verify. It never says which input differed.
    static SpakeError confirm_failed() { return SpakeError(Kind::ConfirmFailed, {}); }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }

    // "SPAKE2 handshake failed: {}" with the detail, or
    // "key confirmation failed — pairing aborted".
    std::string fmt() const;

    bool operator==(const SpakeError&) const = default;

private:
    SpakeError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

// Confirmed: a finished exchange: the agreed key (wiped when released, no
// printable form) and the other side's key.
struct Confirmed {
    Spake2Key shared_key;
    IdentityPublicKey peer_key;
};

// InitiatorState: the initiator between sending its message and reading the
// responder's. Move-only; its secrets are wiped when released.
struct InitiatorState {
    Spake2 spake;
    Transcript transcript;
    SpakeMessage message_a;
};

// ResponderState: the responder between sending its message and tag and
// reading the initiator's tag. Its key is wiped when released.
struct ResponderState {
    Transcript transcript;
    Spake2Key shared_key;
    SpakeMessage message_a;
    SpakeMessage message_b;
};

struct InitiatorStart {
    InitiatorState state;
    SpakeMessage message_a;
};

struct ResponderAnswer {
    ResponderState state;
    SpakeMessage message_b;
    ConfirmTag tag;
};

struct InitiatorFinish {
    Confirmed confirmed;
    ConfirmTag tag;
};

// The SPAKE2 identity of `role`: the identity label, then length-prefixed
// (u32, big-endian) the role label, the subnet name, the epoch and the step
// (each 8 bytes, big-endian), the initiator's and the responder's key bytes.
std::vector<std::uint8_t> pairing_identity(const Transcript& transcript, PairingRole role);

// HMAC-SHA256 under `key` (any length) over the confirmation label, the role
// label, message A and message B (each length-prefixed, A always first), the
// length-prefixed subnet name, the epoch and the step (8 bytes each), and the
// initiator's and the responder's key bytes. `role` is the side whose tag it is.
ConfirmTag confirm_tag(const Transcript& transcript, std::span<const std::uint8_t> key, PairingRole role,
                       std::span<const std::uint8_t> message_a, std::span<const std::uint8_t> message_b);

// True when `received` equals confirm_tag of the same arguments, compared in
// constant time; a value of another length than 32 bytes is unequal.
bool verify_confirm_tag(const Transcript& transcript, std::span<const std::uint8_t> key, PairingRole role,
                        std::span<const std::uint8_t> message_a, std::span<const std::uint8_t> message_b,
                        std::span<const std::uint8_t> received);

// Starts the initiator with a fresh secret scalar; `password` is the code
// text. Gives the state and message A. Cannot fail.
InitiatorStart spake_initiator_start(Transcript transcript, std::string_view password);

// The responder's answer to message A: its state, message B and its tag.
// Errors: SpakeError::Handshake when message A is refused.
std::expected<ResponderAnswer, SpakeError> spake_responder_answer(Transcript transcript, std::string_view password,
                                                                  std::span<const std::uint8_t> message_a);

// Finishes the initiator with message B and the responder's tag, and gives
// the initiator's tag. Errors: SpakeError::Handshake when message B is
// refused; SpakeError::ConfirmFailed when the tag does not verify (what a
// wrong code gives).
std::expected<InitiatorFinish, SpakeError> spake_initiator_finish(InitiatorState state,
                                                                  std::span<const std::uint8_t> message_b,
                                                                  std::span<const std::uint8_t> responder_tag);

// Checks the initiator's tag. Errors: SpakeError::ConfirmFailed when it does
// not verify.
std::expected<Confirmed, SpakeError> spake_responder_check(ResponderState state,
                                                           std::span<const std::uint8_t> initiator_tag);

}  // namespace kiv
