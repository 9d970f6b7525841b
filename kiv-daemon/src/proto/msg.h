#pragma once
// The control protocol's message catalogue: every payload that rides in an
// Envelope, with its members in declaration order (the order of the written
// object and of the positional array form), the kind that carries it, and the
// builders that wrap the frequent replies and events.
//
// Each type is described once by a member table for the decoding engine
// (json/engine.h), which gives both directions:
//
//     json::Decoded<SpawnReq> r = json::decode<SpawnReq>(env.payload);
//     if (!r) return fail(fmt::format("bad spawn payload: {}", r.error().fmt()));
//     Envelope e = to_envelope(Spawned{id, pid});
//
// Reading accepts an object (undeclared members skipped, the first wrong member
// reported before any missing one) or a positional array, with the engine's
// fixed error texts. Writing always yields an object. Absent optional members
// are written as null in the session replies and left out in the network
// replies, as each table says.
//
// Which side uses which direction: the broker reads requests and writes
// replies and events; the brain client writes `NetDialReq` and reads the
// replies and events. `EndpointInjected` and `BrainRestarted` are only written.
#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/engine.h"
#include "json/value.h"
#include "net/attach.h"
#include "net/netlog.h"
#include "proto/frame.h"

namespace kiv {

// Kinds that carry no payload; their requests are recognised by kind alone and
// whatever their payload holds is ignored.
inline constexpr std::string_view sessions_kind = "sessions";
inline constexpr std::string_view brain_restart_kind = "brain-restart";
inline constexpr std::string_view net_status_kind = "net-status";
inline constexpr std::string_view net_streams_kind = "net-streams";
inline constexpr std::string_view net_dial_loopback_kind = "net-dial-loopback";

// The missing values of `InputReq::ack` (true) and `SubscribeReq::intent` (control).
constexpr bool default_ack() { return true; }
constexpr AttachIntent default_intent() { return AttachIntent::Control; }

// ================================================================ session requests

// SpawnReq: start a program on a new pseudo-console ("spawn").
struct SpawnReq {
    static constexpr std::string_view wire_kind = "spawn";
    std::string program;
    std::vector<std::string> args;
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    std::string endpoint;
    std::optional<std::string> cwd;
    std::map<std::string, std::string> env;  // ordered by name, bytewise
    std::optional<std::string> translation_binary;
    bool operator==(const SpawnReq&) const = default;
};
constexpr auto json_members(std::type_identity<SpawnReq>) {
    using namespace json;
    using T = SpawnReq;
    return record<T>("SpawnReq", required("program", &T::program), defaulted("args", &T::args),
                     required("rows", &T::rows), required("cols", &T::cols), defaulted("endpoint", &T::endpoint),
                     optional("cwd", &T::cwd), defaulted("env", &T::env),
                     optional("translation_binary", &T::translation_binary));
}

// SubscribeReq: attach to a session's output from `from_seq` on ("subscribe").
struct SubscribeReq {
    static constexpr std::string_view wire_kind = "subscribe";
    std::uint64_t session_id = 0;
    std::uint64_t from_seq = 0;
    AttachIntent intent = default_intent();
    std::optional<std::string> by;
    bool operator==(const SubscribeReq&) const = default;
};
constexpr auto json_members(std::type_identity<SubscribeReq>) {
    using namespace json;
    using T = SubscribeReq;
    return record<T>("SubscribeReq", required("session_id", &T::session_id), required("from_seq", &T::from_seq),
                     defaulted("intent", &T::intent, default_intent), optional("by", &T::by));
}

// UnsubscribeReq: detach this connection from a session ("unsubscribe").
struct UnsubscribeReq {
    static constexpr std::string_view wire_kind = "unsubscribe";
    std::uint64_t session_id = 0;
    bool operator==(const UnsubscribeReq&) const = default;
};
constexpr auto json_members(std::type_identity<UnsubscribeReq>) {
    using namespace json;
    return record<UnsubscribeReq>("UnsubscribeReq", required("session_id", &UnsubscribeReq::session_id));
}

// InputReq: bytes for a session's child, base64 in `data_b64` ("input").
struct InputReq {
    static constexpr std::string_view wire_kind = "input";
    std::uint64_t session_id = 0;
    std::string data_b64;
    std::optional<std::uint64_t> op_id;
    bool ack = default_ack();
    bool operator==(const InputReq&) const = default;
};
constexpr auto json_members(std::type_identity<InputReq>) {
    using namespace json;
    using T = InputReq;
    return record<T>("InputReq", required("session_id", &T::session_id), required("data_b64", &T::data_b64),
                     optional("op_id", &T::op_id), defaulted("ack", &T::ack, default_ack));
}

// ResizeReq: a new console size for a session ("resize").
struct ResizeReq {
    static constexpr std::string_view wire_kind = "resize";
    std::uint64_t session_id = 0;
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    bool operator==(const ResizeReq&) const = default;
};
constexpr auto json_members(std::type_identity<ResizeReq>) {
    using namespace json;
    using T = ResizeReq;
    return record<T>("ResizeReq", required("session_id", &T::session_id), required("rows", &T::rows),
                     required("cols", &T::cols));
}

// KillReq: kill a session's child ("kill").
struct KillReq {
    static constexpr std::string_view wire_kind = "kill";
    std::uint64_t session_id = 0;
    bool operator==(const KillReq&) const = default;
};
constexpr auto json_members(std::type_identity<KillReq>) {
    using namespace json;
    return record<KillReq>("KillReq", required("session_id", &KillReq::session_id));
}

// EndpointInputReq: bytes to inject into the session named by an endpoint ("endpoint-input").
struct EndpointInputReq {
    static constexpr std::string_view wire_kind = "endpoint-input";
    std::string endpoint;
    std::string data_b64;
    bool operator==(const EndpointInputReq&) const = default;
};
constexpr auto json_members(std::type_identity<EndpointInputReq>) {
    using namespace json;
    using T = EndpointInputReq;
    return record<T>("EndpointInputReq", required("endpoint", &T::endpoint), required("data_b64", &T::data_b64));
}

// ================================================================ session replies and events

// Spawned: the answer to "spawn"; `pid` is written as null when unknown.
struct Spawned {
    static constexpr std::string_view wire_kind = "spawned";
    std::uint64_t session_id = 0;
    std::optional<std::uint32_t> pid;
    bool operator==(const Spawned&) const = default;
};
constexpr auto json_members(std::type_identity<Spawned>) {
    using namespace json;
    return record<Spawned>("Spawned", required("session_id", &Spawned::session_id), optional("pid", &Spawned::pid));
}

// SubscribeOutcome: how an attach turned out. On the wire it has no object of
// its own: its "role" (and, when busy, `by`) stand in the reply's object. The
// roles in index order: "controller", "viewer", "busy_controlled", "took_control".
struct SubscribeOutcome {
    enum class Role { Controller, Viewer, BusyControlled, TookControl };
    static constexpr std::array<std::string_view, 4> role_names{"controller", "viewer", "busy_controlled",
                                                                "took_control"};
    Role role = Role::Controller;
    std::string by;  // BusyControlled only: names the current controller (or the refusal)

    static SubscribeOutcome controller() { return {Role::Controller, {}}; }
    static SubscribeOutcome viewer() { return {Role::Viewer, {}}; }
    static SubscribeOutcome busy_controlled(std::string by) { return {Role::BusyControlled, std::move(by)}; }
    static SubscribeOutcome took_control() { return {Role::TookControl, {}}; }
    bool operator==(const SubscribeOutcome&) const = default;
};

// Writes and reads a SubscribeOutcome among the members of its reply's object.
// Reading: "missing field `role`" without a role; the role by name or by index
// 0-3 (errors of json::read_variant_index: "unknown variant `{}`, expected one
// of `controller`, `viewer`, `busy_controlled`, `took_control`", "invalid value:
// integer `{}`, expected variant index 0 <= i < 4", "invalid type: {}, expected
// variant identifier"); for the busy role "missing field `by`" or the text
// member's invalid-type error. Other members, a `by` of another role included,
// are ignored.
struct SubscribeOutcomeCodec {
    using type = SubscribeOutcome;
    json::Decoded<SubscribeOutcome> read_rest(const json::Value& rest) const;
    void write_into(const SubscribeOutcome& outcome, json::Value& object) const;
};

// SubscribedReply: the answer to "subscribe", {session_id, role[, by]}. Read
// from an object only; `session_id` is checked before the role.
struct SubscribedReply {
    static constexpr std::string_view wire_kind = "subscribed";
    std::uint64_t session_id = 0;
    SubscribeOutcome outcome;
    bool operator==(const SubscribedReply&) const = default;
};
constexpr auto json_members(std::type_identity<SubscribedReply>) {
    using namespace json;
    using T = SubscribedReply;
    return record<T>("SubscribedReply", required("session_id", &T::session_id),
                     flatten(&T::outcome, SubscribeOutcomeCodec{}));
}

// SizeEvent: a session's console size ("size").
struct SizeEvent {
    static constexpr std::string_view wire_kind = "size";
    std::uint64_t session_id = 0;
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    bool operator==(const SizeEvent&) const = default;
};
constexpr auto json_members(std::type_identity<SizeEvent>) {
    using namespace json;
    using T = SizeEvent;
    return record<T>("SizeEvent", required("session_id", &T::session_id), required("rows", &T::rows),
                     required("cols", &T::cols));
}

// ViewerEvictedEvent: this viewer fell too far behind and was dropped. The one
// kind written with an underscore.
struct ViewerEvictedEvent {
    static constexpr std::string_view wire_kind = "viewer_evicted";
    std::uint64_t session_id = 0;
    bool operator==(const ViewerEvictedEvent&) const = default;
};
constexpr auto json_members(std::type_identity<ViewerEvictedEvent>) {
    using namespace json;
    return record<ViewerEvictedEvent>("ViewerEvictedEvent",
                                      required("session_id", &ViewerEvictedEvent::session_id));
}

// DisplacedEvent: control of the session was taken by the client named in `by`.
struct DisplacedEvent {
    static constexpr std::string_view wire_kind = "displaced";
    std::uint64_t session_id = 0;
    std::string by;
    bool operator==(const DisplacedEvent&) const = default;
};
constexpr auto json_members(std::type_identity<DisplacedEvent>) {
    using namespace json;
    using T = DisplacedEvent;
    return record<T>("DisplacedEvent", required("session_id", &T::session_id), required("by", &T::by));
}

// OutputEvent: one numbered chunk of a session's output, base64 in `data_b64`.
struct OutputEvent {
    static constexpr std::string_view wire_kind = "output";
    std::uint64_t session_id = 0;
    std::uint64_t seq = 0;
    std::string data_b64;
    bool operator==(const OutputEvent&) const = default;
};
constexpr auto json_members(std::type_identity<OutputEvent>) {
    using namespace json;
    using T = OutputEvent;
    return record<T>("OutputEvent", required("session_id", &T::session_id), required("seq", &T::seq),
                     required("data_b64", &T::data_b64));
}

// ExitEvent: a session's child ended; `code` is written as null when unknown.
struct ExitEvent {
    static constexpr std::string_view wire_kind = "exit";
    std::uint64_t session_id = 0;
    std::optional<std::int32_t> code;
    bool operator==(const ExitEvent&) const = default;
};
constexpr auto json_members(std::type_identity<ExitEvent>) {
    using namespace json;
    return record<ExitEvent>("ExitEvent", required("session_id", &ExitEvent::session_id),
                             optional("code", &ExitEvent::code));
}

// AppliedEvent: an input operation's outcome (`applied_now` false: applied before).
struct AppliedEvent {
    static constexpr std::string_view wire_kind = "applied";
    std::uint64_t session_id = 0;
    std::uint64_t op_id = 0;
    bool applied_now = false;
    bool operator==(const AppliedEvent&) const = default;
};
constexpr auto json_members(std::type_identity<AppliedEvent>) {
    using namespace json;
    using T = AppliedEvent;
    return record<T>("AppliedEvent", required("session_id", &T::session_id), required("op_id", &T::op_id),
                     defaulted("applied_now", &T::applied_now));
}

// ErrorEvent: a request failed; `message` says why. The answer to a request
// and nothing else: what the broker tells unasked has kinds of its own.
struct ErrorEvent {
    static constexpr std::string_view wire_kind = "error";
    std::string message;
    bool operator==(const ErrorEvent&) const = default;
};
constexpr auto json_members(std::type_identity<ErrorEvent>) {
    using namespace json;
    return record<ErrorEvent>("ErrorEvent", required("message", &ErrorEvent::message));
}

// SessionInfo: one session in a "sessions-reply"; `controller_by` is written as
// null when there is no controller to report.
struct SessionInfo {
    std::uint64_t session_id = 0;
    std::string endpoint;
    std::uint64_t resume_seq = 0;
    std::optional<std::string> controller_by;
    bool operator==(const SessionInfo&) const = default;
};
constexpr auto json_members(std::type_identity<SessionInfo>) {
    using namespace json;
    using T = SessionInfo;
    return record<T>("SessionInfo", required("session_id", &T::session_id), defaulted("endpoint", &T::endpoint),
                     defaulted("resume_seq", &T::resume_seq), optional("controller_by", &T::controller_by));
}

// SessionsReply: the answer to "sessions".
struct SessionsReply {
    static constexpr std::string_view wire_kind = "sessions-reply";
    std::vector<SessionInfo> sessions;
    bool operator==(const SessionsReply&) const = default;
};
constexpr auto json_members(std::type_identity<SessionsReply>) {
    using namespace json;
    return record<SessionsReply>("SessionsReply", defaulted("sessions", &SessionsReply::sessions));
}

// EndpointInjected: the answer to "endpoint-input" (written only).
struct EndpointInjected {
    static constexpr std::string_view wire_kind = "endpoint-injected";
    std::string endpoint;
    bool delivered = false;
    bool operator==(const EndpointInjected&) const = default;
};
constexpr auto json_members(std::type_identity<EndpointInjected>) {
    using namespace json;
    using T = EndpointInjected;
    return record<T>("EndpointInjected", required("endpoint", &T::endpoint), required("delivered", &T::delivered));
}

// BrainRestarted: the answer to "brain-restart" (written only).
struct BrainRestarted {
    static constexpr std::string_view wire_kind = "brain-restarted";
    bool honored = false;
    bool operator==(const BrainRestarted&) const = default;
};
constexpr auto json_members(std::type_identity<BrainRestarted>) {
    using namespace json;
    return record<BrainRestarted>("BrainRestarted", required("honored", &BrainRestarted::honored));
}

// ================================================================ network and pairing requests

// NetDialReq: dial the peer at `addr`, an endpoint address as JSON ("net-dial").
// Also written, by the brain client: an absent `op_id` is left out.
struct NetDialReq {
    static constexpr std::string_view wire_kind = "net-dial";
    json::Value addr;  // required; null is a value, not absence
    std::optional<std::uint64_t> op_id;
    bool operator==(const NetDialReq&) const = default;
};
constexpr auto json_members(std::type_identity<NetDialReq>) {
    using namespace json;
    return record<NetDialReq>("NetDialReq", required("addr", &NetDialReq::addr),
                              optional("op_id", &NetDialReq::op_id, absent_left_out));
}

// PairJoinReq: join `subnet` with a pairing code ("pair-join"); a
// `responder_addr` other than null names the seed holder directly. The code
// is a secret: never shown, and its text is overwritten with zeros when the
// request is released or assigned over (a moved-from request included).
struct PairJoinReq {
    static constexpr std::string_view wire_kind = "pair-join";
    std::string subnet;
    std::string code;
    std::optional<json::Value> responder_addr;

    PairJoinReq() = default;
    PairJoinReq(const PairJoinReq&) = default;
    PairJoinReq(PairJoinReq&&) = default;
    PairJoinReq& operator=(const PairJoinReq& other);
    PairJoinReq& operator=(PairJoinReq&& other) noexcept;
    ~PairJoinReq();
    bool operator==(const PairJoinReq&) const = default;
};
constexpr auto json_members(std::type_identity<PairJoinReq>) {
    using namespace json;
    using T = PairJoinReq;
    return record<T>("PairJoinReq", required("subnet", &T::subnet), required("code", &T::code),
                     optional("responder_addr", &T::responder_addr, absent_left_out));
}

// NetStreamOpenReq: open a stream on a connection ("net-stream-open").
struct NetStreamOpenReq {
    static constexpr std::string_view wire_kind = "net-stream-open";
    std::uint64_t conn_id = 0;
    std::optional<std::uint64_t> op_id;
    bool operator==(const NetStreamOpenReq&) const = default;
};
constexpr auto json_members(std::type_identity<NetStreamOpenReq>) {
    using namespace json;
    using T = NetStreamOpenReq;
    return record<T>("NetStreamOpenReq", required("conn_id", &T::conn_id),
                     optional("op_id", &T::op_id, absent_left_out));
}

// NetStreamSendReq: write base64 data to a stream, then end it when `finish` ("net-stream-send").
struct NetStreamSendReq {
    static constexpr std::string_view wire_kind = "net-stream-send";
    std::uint64_t stream_id = 0;
    std::string data_b64;
    std::optional<std::uint64_t> op_id;
    bool finish = false;
    bool operator==(const NetStreamSendReq&) const = default;
};
constexpr auto json_members(std::type_identity<NetStreamSendReq>) {
    using namespace json;
    using T = NetStreamSendReq;
    return record<T>("NetStreamSendReq", required("stream_id", &T::stream_id), required("data_b64", &T::data_b64),
                     optional("op_id", &T::op_id, absent_left_out), defaulted("finish", &T::finish));
}

// NetStreamSubscribeReq: receive a stream's data from `from_seq` on ("net-stream-subscribe").
struct NetStreamSubscribeReq {
    static constexpr std::string_view wire_kind = "net-stream-subscribe";
    std::uint64_t stream_id = 0;
    std::uint64_t from_seq = 0;
    bool operator==(const NetStreamSubscribeReq&) const = default;
};
constexpr auto json_members(std::type_identity<NetStreamSubscribeReq>) {
    using namespace json;
    using T = NetStreamSubscribeReq;
    return record<T>("NetStreamSubscribeReq", required("stream_id", &T::stream_id),
                     required("from_seq", &T::from_seq));
}

// NetPresenceSubscribeReq: receive presence events from `from_seq` on ("net-presence-subscribe").
struct NetPresenceSubscribeReq {
    static constexpr std::string_view wire_kind = "net-presence-subscribe";
    std::uint64_t from_seq = 0;
    bool operator==(const NetPresenceSubscribeReq&) const = default;
};
constexpr auto json_members(std::type_identity<NetPresenceSubscribeReq>) {
    using namespace json;
    return record<NetPresenceSubscribeReq>("NetPresenceSubscribeReq",
                                           required("from_seq", &NetPresenceSubscribeReq::from_seq));
}

// ================================================================ network and pairing replies and events
// Absent optional members of these types are left out of the written object.

// NetStatusReply: the answer to "net-status"; without a network host `enabled`
// is false, `node_id_hex` absent and `addr` null.
struct NetStatusReply {
    static constexpr std::string_view wire_kind = "net-status-reply";
    bool enabled = false;
    std::optional<std::string> node_id_hex;
    json::Value addr;
    std::uint64_t conn_count = 0;
    bool operator==(const NetStatusReply&) const = default;
};
constexpr auto json_members(std::type_identity<NetStatusReply>) {
    using namespace json;
    using T = NetStatusReply;
    return record<T>("NetStatusReply", required("enabled", &T::enabled),
                     optional("node_id_hex", &T::node_id_hex, absent_left_out), defaulted("addr", &T::addr),
                     defaulted("conn_count", &T::conn_count));
}

// PairJoinReply: the answer to "pair-join". A failure sets `class_` (JSON
// "class"): "no-seed-holder", "wrong-code", "rate-limited" (the only class
// that sets `retry_after_secs`), "unknown-subnet", "clock-skew" or "other".
struct PairJoinReply {
    static constexpr std::string_view wire_kind = "pair-joined";
    bool ok = false;
    std::optional<std::string> class_;
    std::optional<std::uint64_t> retry_after_secs;
    std::string detail;
    bool operator==(const PairJoinReply&) const = default;
};
constexpr auto json_members(std::type_identity<PairJoinReply>) {
    using namespace json;
    using T = PairJoinReply;
    return record<T>("PairJoinReply", required("ok", &T::ok), optional("class", &T::class_, absent_left_out),
                     optional("retry_after_secs", &T::retry_after_secs, absent_left_out),
                     defaulted("detail", &T::detail));
}

// NetDialed: the answer to "net-dial" and "net-dial-loopback".
struct NetDialed {
    static constexpr std::string_view wire_kind = "net-dialed";
    std::uint64_t conn_id = 0;
    std::string remote_id_hex;
    std::optional<std::uint64_t> op_id;
    bool applied_now = false;
    json::Value remote_addr;  // null when the host knows none
    bool operator==(const NetDialed&) const = default;

    // Diagnostic form, members in declaration order:
    // NetDialed { conn_id: 1, remote_id_hex: "ab..", op_id: none, applied_now: true, remote_addr: null }
    std::string debug() const;
};
constexpr auto json_members(std::type_identity<NetDialed>) {
    using namespace json;
    using T = NetDialed;
    return record<T>("NetDialed", required("conn_id", &T::conn_id), required("remote_id_hex", &T::remote_id_hex),
                     optional("op_id", &T::op_id, absent_left_out), defaulted("applied_now", &T::applied_now),
                     defaulted("remote_addr", &T::remote_addr));
}

// NetStreamOpened: the answer to "net-stream-open".
struct NetStreamOpened {
    static constexpr std::string_view wire_kind = "net-stream-opened";
    std::uint64_t stream_id = 0;
    std::uint64_t conn_id = 0;
    std::optional<std::uint64_t> op_id;
    bool applied_now = false;
    bool operator==(const NetStreamOpened&) const = default;
};
constexpr auto json_members(std::type_identity<NetStreamOpened>) {
    using namespace json;
    using T = NetStreamOpened;
    return record<T>("NetStreamOpened", required("stream_id", &T::stream_id), required("conn_id", &T::conn_id),
                     optional("op_id", &T::op_id, absent_left_out), defaulted("applied_now", &T::applied_now));
}

// NetSent: the answer to a "net-stream-send" that carried an op id (required here).
struct NetSent {
    static constexpr std::string_view wire_kind = "net-sent";
    std::uint64_t stream_id = 0;
    std::uint64_t op_id = 0;
    bool applied_now = false;
    bool operator==(const NetSent&) const = default;
};
constexpr auto json_members(std::type_identity<NetSent>) {
    using namespace json;
    using T = NetSent;
    return record<T>("NetSent", required("stream_id", &T::stream_id), required("op_id", &T::op_id),
                     defaulted("applied_now", &T::applied_now));
}

// NetStreamInfo (net/netlog.h): one stream in a "net-streams-reply", as the
// network host lists it.
constexpr auto json_members(std::type_identity<NetStreamInfo>) {
    using namespace json;
    using T = NetStreamInfo;
    return record<T>("NetStreamInfo", required("stream_id", &T::stream_id), required("conn_id", &T::conn_id),
                     required("remote_id_hex", &T::remote_id_hex), required("next_seq", &T::next_seq),
                     defaulted("finished", &T::finished), defaulted("initiated_locally", &T::initiated_locally));
}

// NetStreamsReply: the answer to "net-streams".
struct NetStreamsReply {
    static constexpr std::string_view wire_kind = "net-streams-reply";
    std::vector<NetStreamInfo> streams;
    bool operator==(const NetStreamsReply&) const = default;
};
constexpr auto json_members(std::type_identity<NetStreamsReply>) {
    using namespace json;
    return record<NetStreamsReply>("NetStreamsReply", defaulted("streams", &NetStreamsReply::streams));
}

// NetStreamData: one numbered chunk that arrived on a stream, base64 in `data_b64`.
struct NetStreamData {
    static constexpr std::string_view wire_kind = "net-stream-data";
    std::uint64_t stream_id = 0;
    std::uint64_t seq = 0;
    std::string data_b64;
    bool operator==(const NetStreamData&) const = default;
};
constexpr auto json_members(std::type_identity<NetStreamData>) {
    using namespace json;
    using T = NetStreamData;
    return record<T>("NetStreamData", required("stream_id", &T::stream_id), required("seq", &T::seq),
                     required("data_b64", &T::data_b64));
}

// NetStreamEof: a stream ended; `next_seq` is one past its last chunk.
struct NetStreamEof {
    static constexpr std::string_view wire_kind = "net-stream-eof";
    std::uint64_t stream_id = 0;
    std::uint64_t next_seq = 0;
    bool operator==(const NetStreamEof&) const = default;
};
constexpr auto json_members(std::type_identity<NetStreamEof>) {
    using namespace json;
    using T = NetStreamEof;
    return record<T>("NetStreamEof", required("stream_id", &T::stream_id), required("next_seq", &T::next_seq));
}

// NetPresenceEvent: a peer connection came or went; `kind` is "connected" or
// "disconnected" (apart from the envelope's own kind).
struct NetPresenceEvent {
    static constexpr std::string_view wire_kind = "net-presence-event";
    std::uint64_t seq = 0;
    std::string kind;
    std::uint64_t conn_id = 0;
    std::string remote_id_hex;
    bool operator==(const NetPresenceEvent&) const = default;

    // An independent copy, as kept in the presence log.
    NetPresenceEvent clone() const { return *this; }
};
constexpr auto json_members(std::type_identity<NetPresenceEvent>) {
    using namespace json;
    using T = NetPresenceEvent;
    return record<T>("NetPresenceEvent", required("seq", &T::seq), required("kind", &T::kind),
                     required("conn_id", &T::conn_id), required("remote_id_hex", &T::remote_id_hex));
}

// NetSubscriptionNotice: a stream or presence subscription ended before its
// end or skipped entries ("net-subscription-notice"). It answers no request:
// a client waiting for a reply passes it by, and one that does not know the
// kind skips it. `stream_id` is absent for presence. By `cause`:
// - "taken-over": another connection took the subscription; nothing more
//   comes on it, and `next_seq` is the seq to subscribe again from;
// - "fell-behind" (presence) and "not-held" (a subscription from a seq
//   older than the log holds): the entries `missed_from` to `next_seq` - 1
//   are no longer held, and the subscription goes on at `next_seq`;
// - "reset" and "connection-lost": the stream ended without its peer's
//   finish, after `next_seq` chunks; nothing more comes ("net-stream-eof"
//   is only for a finish).
// `missed_from` is present for "fell-behind" and "not-held" only; `message`
// says the same in a sentence, with the transport's text for a reset or a
// loss.
struct NetSubscriptionNotice {
    static constexpr std::string_view wire_kind = "net-subscription-notice";
    static constexpr std::string_view taken_over = "taken-over";
    static constexpr std::string_view fell_behind = "fell-behind";
    static constexpr std::string_view not_held = "not-held";
    static constexpr std::string_view reset = "reset";
    static constexpr std::string_view connection_lost = "connection-lost";
    std::optional<std::uint64_t> stream_id;
    std::string cause;
    std::uint64_t next_seq = 0;
    std::optional<std::uint64_t> missed_from;
    std::string message;
    bool operator==(const NetSubscriptionNotice&) const = default;
};
constexpr auto json_members(std::type_identity<NetSubscriptionNotice>) {
    using namespace json;
    using T = NetSubscriptionNotice;
    return record<T>("NetSubscriptionNotice", optional("stream_id", &T::stream_id, absent_left_out),
                     required("cause", &T::cause), required("next_seq", &T::next_seq),
                     optional("missed_from", &T::missed_from, absent_left_out), defaulted("message", &T::message));
}

// ================================================================ envelopes

// A message type that names the kind carrying it.
template <class T>
concept WireMessage = requires {
    { T::wire_kind } -> std::convertible_to<std::string_view>;
    json_members(std::type_identity<T>{});
};

// The envelope of kind T::wire_kind carrying `msg` as its JSON object; used for
// the replies without a builder of their own and for the client's requests.
// Converting a message to a JSON value cannot fail.
template <WireMessage T>
Envelope to_envelope(const T& msg) {
    return Envelope::make(T::wire_kind, json::encode(msg));
}

// The builders of the frequent replies and events; none can fail.
Envelope size_event_envelope(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols);
// `data_b64` is encode_b64 of the bytes (empty bytes: the empty text).
Envelope output_event_envelope(std::uint64_t session_id, std::uint64_t seq, std::span<const std::uint8_t> bytes);
Envelope applied_event_envelope(std::uint64_t session_id, std::uint64_t op_id, bool applied_now);
Envelope viewer_evicted_event_envelope(std::uint64_t session_id);
Envelope displaced_event_envelope(std::uint64_t session_id, std::string_view by);
Envelope subscribed_reply_envelope(std::uint64_t session_id, SubscribeOutcome outcome);
Envelope endpoint_injected_envelope(std::string_view endpoint, bool delivered);
Envelope net_dialed_envelope(std::uint64_t conn_id, std::string remote_id_hex, std::optional<std::uint64_t> op_id,
                             bool applied_now, json::Value remote_addr);
Envelope net_stream_eof_envelope(std::uint64_t stream_id, std::uint64_t next_seq);
Envelope net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq, std::span<const std::uint8_t> bytes);
Envelope net_presence_event_envelope(const NetPresenceEvent& event);

}  // namespace kiv
