/*
 * Implements the out-of-line parts of the message catalogue: the codec that writes and reads a
 * SubscribeOutcome among its reply's own members, the wiping of PairJoinReq's code on assignment
 * and release, NetDialed's diagnostic text, and the envelope builders. Each builder fills the
 * message struct and hands it to to_envelope; the output and stream-data builders first turn the
 * raw bytes into base64 text.
 */
#include "proto/msg.h"

#include <fmt/format.h>

#include "json/b64.h"
#include "json/quote.h"
#include "store/storefile.h"  // wipe_string

namespace kiv {

// The role is read first and `by` is looked up only for BusyControlled, so a `by` beside any other
// role is ignored: {"role":1} gives Viewer with an empty `by`, while {"role":"busy_controlled"}
// without `by` fails with "missing field `by`".
json::Decoded<SubscribeOutcome> SubscribeOutcomeCodec::read_rest(const json::Value& rest) const {
    auto role = rest.find("role");
    if (role == rest.end()) return std::unexpected(json::DecodeError::missing_field("role"));
    auto index = json::read_variant_index(*role, SubscribeOutcome::role_names);
    if (!index) return std::unexpected(std::move(index.error()));
    // read_variant_index accepts only indexes below role_names' size, and role_names follows
    // Role's declaration order, so the cast always names a declared role.
    SubscribeOutcome out{static_cast<SubscribeOutcome::Role>(*index), {}};
    if (out.role == SubscribeOutcome::Role::BusyControlled) {
        auto by = rest.find("by");
        if (by == rest.end()) return std::unexpected(json::DecodeError::missing_field("by"));
        auto text = json::decode<std::string>(*by);
        if (!text) return std::unexpected(std::move(text.error()));
        out.by = std::move(*text);
    }
    return out;
}

void SubscribeOutcomeCodec::write_into(const SubscribeOutcome& outcome, json::Value& object) const {
    // Indexes role_names by the enum's value; reordering either the enum or the array changes the
    // names written.
    auto name = SubscribeOutcome::role_names[static_cast<std::size_t>(outcome.role)];
    json::append_member(object, "role", std::string(name));
    if (outcome.role == SubscribeOutcome::Role::BusyControlled) json::append_member(object, "by", outcome.by);
}

PairJoinReq::~PairJoinReq() { wipe_string(code); }

// The code being replaced is wiped first: the assignment may free or reuse its buffer.
PairJoinReq& PairJoinReq::operator=(const PairJoinReq& other) {
    if (this == &other) return *this;
    wipe_string(code);
    subnet = other.subnet;
    code = other.code;
    responder_addr = other.responder_addr;
    return *this;
}

PairJoinReq& PairJoinReq::operator=(PairJoinReq&& other) noexcept {
    if (this == &other) return *this;
    // The code being replaced is wiped before the move; after the move the source's code is wiped
    // as well, since a moved-from string's state is unspecified and a short one may keep its text.
    wipe_string(code);
    subnet = std::move(other.subnet);
    code = std::move(other.code);
    wipe_string(other.code);
    responder_addr = std::move(other.responder_addr);
    return *this;
}

std::string NetDialed::debug() const {
    auto addr = json::to_compact(remote_addr);
    // An absent op_id prints as none, and a remote_addr that cannot be written as compact JSON
    // prints as "(not UTF-8)" instead of failing.
    return fmt::format("NetDialed {{ conn_id: {}, remote_id_hex: {}, op_id: {}, applied_now: {}, remote_addr: {} }}",
                       conn_id, json::quote(remote_id_hex), op_id ? fmt::format("{}", *op_id) : std::string("none"),
                       applied_now, addr ? *addr : std::string("(not UTF-8)"));
}

Envelope size_event_envelope(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols) {
    return to_envelope(SizeEvent{session_id, rows, cols});
}

// An empty span yields an empty data_b64.
Envelope output_event_envelope(std::uint64_t session_id, std::uint64_t seq, std::span<const std::uint8_t> bytes) {
    return to_envelope(OutputEvent{session_id, seq, json::encode_b64(bytes)});
}

Envelope applied_event_envelope(std::uint64_t session_id, std::uint64_t op_id, bool applied_now) {
    return to_envelope(AppliedEvent{session_id, op_id, applied_now});
}

Envelope viewer_evicted_event_envelope(std::uint64_t session_id) {
    return to_envelope(ViewerEvictedEvent{session_id});
}

Envelope displaced_event_envelope(std::uint64_t session_id, std::string_view by) {
    return to_envelope(DisplacedEvent{session_id, std::string(by)});
}

Envelope subscribed_reply_envelope(std::uint64_t session_id, SubscribeOutcome outcome) {
    return to_envelope(SubscribedReply{session_id, std::move(outcome)});
}

Envelope endpoint_injected_envelope(std::string_view endpoint, bool delivered) {
    return to_envelope(EndpointInjected{std::string(endpoint), delivered});
}

// The id text and the address are taken by value and moved into the message.
Envelope net_dialed_envelope(std::uint64_t conn_id, std::string remote_id_hex, std::optional<std::uint64_t> op_id,
                             bool applied_now, json::Value remote_addr) {
    return to_envelope(NetDialed{conn_id, std::move(remote_id_hex), op_id, applied_now, std::move(remote_addr)});
}

Envelope net_stream_eof_envelope(std::uint64_t stream_id, std::uint64_t next_seq) {
    return to_envelope(NetStreamEof{stream_id, next_seq});
}

Envelope net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq, std::span<const std::uint8_t> bytes) {
    return to_envelope(NetStreamData{stream_id, seq, json::encode_b64(bytes)});
}

Envelope net_presence_event_envelope(const NetPresenceEvent& event) { return to_envelope(event); }

}  // namespace kiv
