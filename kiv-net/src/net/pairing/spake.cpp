/*
 * Builds the two SPAKE2 identities from a ceremony's transcript and runs both halves of the key
 * exchange plus the confirmation tags. The initiator calls spake_initiator_start and later
 * spake_initiator_finish, carrying InitiatorState between them; the responder answers message A in
 * one call and checks the initiator's tag in a second, carrying ResponderState. Each state moves
 * its secrets into the next call, so a state is consumed exactly once. Both tags cover both
 * messages and the whole transcript, so any mismatch shows up as a failed tag.
 */
#include "net/pairing/spake.h"

#include "crypto/hash.h"
#include "crypto/secret.h"

namespace kiv {

namespace {

// Both sides build the same pair of identities, initiator's first, whatever side they play; the
// side passed in only selects the SPAKE2 role.
Spake2 start_side(Spake2Side side, const Transcript& transcript, std::string_view password) {
    const auto id_a = pairing_identity(transcript, PairingRole::Initiator);
    const auto id_b = pairing_identity(transcript, PairingRole::Responder);
    return Spake2::start(side, text_bytes(password), id_a, id_b);
}

SpakeMessage message_of(const Spake2& spake) { return SpakeMessage(spake.message().begin(), spake.message().end()); }

// Turns the primitive's error into a Handshake SpakeError carrying its text.
SpakeError handshake_error(Spake2Error error) { return SpakeError::handshake(std::string(spake2_error_text(error))); }

}  // namespace

std::string SpakeError::fmt() const {
    if (kind_ == Kind::Handshake) return "SPAKE2 handshake failed: " + detail_;
    return "key confirmation failed \u2014 pairing aborted";
}

std::vector<std::uint8_t> pairing_identity(const Transcript& transcript, PairingRole role) {
    // Reserves the exact size: the label, six 4-byte prefixes, the 9-byte role label, the subnet,
    // two 8-byte numbers and two 32-byte keys; for subnet "home" that is 22 + 24 + 9 + 4 + 16 + 64
    // = 139 bytes.
    ProofWriter out(PAIRING_IDENTITY_LABEL.size() + 6 * 4 + 9 + transcript.subnet.size() + 2 * 8 + 2 * 32);
    out.raw(PAIRING_IDENTITY_LABEL);
    out.field(role.label());
    out.field(transcript.subnet);
    // The two numbers are length-prefixed like every other field.
    out.u32(8);
    out.u64(transcript.epoch);
    out.u32(8);
    out.u64(transcript.step);
    out.field(transcript.initiator_key.bytes());
    out.field(transcript.responder_key.bytes());
    return out.take();
}

ConfirmTag confirm_tag(const Transcript& transcript, std::span<const std::uint8_t> key, PairingRole role,
                       std::span<const std::uint8_t> message_a, std::span<const std::uint8_t> message_b) {
    HmacSha256 mac(key);
    mac.update(PAIRING_CONFIRM_LABEL);
    // The role label keeps the two tags of one exchange distinct, so the responder's tag cannot be
    // sent back as the initiator's.
    mac.update(role.label());
    // Message A goes first for either role, so both sides hash the messages in the same order.
    mac.update_field(message_a);
    mac.update_field(message_b);
    mac.update_field(transcript.subnet);
    // Unlike in the identity, the numbers and keys here go in without length prefixes.
    mac.update_u64(transcript.epoch);
    mac.update_u64(transcript.step);
    mac.update(transcript.initiator_key.bytes());
    mac.update(transcript.responder_key.bytes());
    ConfirmTag tag{};
    mac.finish(tag);
    return tag;
}

bool verify_confirm_tag(const Transcript& transcript, std::span<const std::uint8_t> key, PairingRole role,
                        std::span<const std::uint8_t> message_a, std::span<const std::uint8_t> message_b,
                        std::span<const std::uint8_t> received) {
    // A tag of the wrong length fails before any HMAC is computed.
    if (received.size() != CONFIRM_TAG_LEN) return false;
    const ConfirmTag expected = confirm_tag(transcript, key, role, message_a, message_b);
    return constant_time_equal(expected, received);
}

InitiatorStart spake_initiator_start(Transcript transcript, std::string_view password) {
    Spake2 spake = start_side(Spake2Side::A, transcript, password);
    SpakeMessage message_a = message_of(spake);
    // The state keeps its own copy of message A, because the tags computed at the finish need it.
    return InitiatorStart{InitiatorState{std::move(spake), std::move(transcript), message_a}, message_a};
}

std::expected<ResponderAnswer, SpakeError> spake_responder_answer(Transcript transcript, std::string_view password,
                                                                  std::span<const std::uint8_t> message_a) {
    Spake2 spake = start_side(Spake2Side::B, transcript, password);
    SpakeMessage message_b = message_of(spake);
    // The responder can finish as soon as it has message A, which lets it send its tag along with
    // message B.
    auto key = std::move(spake).finish(message_a);
    if (!key) return std::unexpected(handshake_error(key.error()));
    const ConfirmTag tag = confirm_tag(transcript, key->span(), PairingRole::Responder, message_a, message_b);
    // The state copies message B before the answer moves it out.
    ResponderState state{std::move(transcript), std::move(*key), SpakeMessage(message_a.begin(), message_a.end()),
                         message_b};
    return ResponderAnswer{std::move(state), std::move(message_b), tag};
}

std::expected<InitiatorFinish, SpakeError> spake_initiator_finish(InitiatorState state,
                                                                  std::span<const std::uint8_t> message_b,
                                                                  std::span<const std::uint8_t> responder_tag) {
    auto key = std::move(state.spake).finish(message_b);
    if (!key) return std::unexpected(handshake_error(key.error()));
    const Transcript& t = state.transcript;
    // The responder's tag is checked before the initiator computes its own, so with a wrong code
    // no initiator tag is ever produced.
    if (!verify_confirm_tag(t, key->span(), PairingRole::Responder, state.message_a, message_b, responder_tag)) {
        return std::unexpected(SpakeError::confirm_failed());
    }
    const ConfirmTag tag = confirm_tag(t, key->span(), PairingRole::Initiator, state.message_a, message_b);
    // The peer is the responder's key from the transcript.
    return InitiatorFinish{Confirmed{std::move(*key), t.responder_key}, tag};
}

std::expected<Confirmed, SpakeError> spake_responder_check(ResponderState state,
                                                           std::span<const std::uint8_t> initiator_tag) {
    const Transcript& t = state.transcript;
    if (!verify_confirm_tag(t, state.shared_key.span(), PairingRole::Initiator, state.message_a, state.message_b,
                            initiator_tag)) {
        return std::unexpected(SpakeError::confirm_failed());
    }
    // The peer is the initiator's key from the transcript.
    return Confirmed{std::move(state.shared_key), t.initiator_key};
}

}  // namespace kiv
