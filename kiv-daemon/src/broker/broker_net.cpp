/*
 * Handlers for the network requests. Each decodes its payload, then checks that the broker has a
 * NetHost, then checks its own fields, calls the host, and either sends one reply envelope or
 * returns error text. The two `journaled` helpers make an operation that carries an op id run at
 * most once: the journal records the effect, and an operation that makes a connection or stream
 * also records what it made under the op id. A first delivery and a replay then answer with the
 * same value. The subscribe handlers attach a ConnNetSubscriber built from the connection's
 * writer, so events reach the client through that writer.
 */
#include "broker/broker_net.h"

#include <chrono>
#include <optional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "broker/netevents.h"
#include "broker/wedge_trace.h"
#include "json/b64.h"
#include "proto/msg.h"
#include "store/storefile.h"  // wipe_value

namespace kiv {
namespace {

// Wraps the text as an error that converts to HandlerResult or to any `std::expected` with a
// string error.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// How a delivery of a network operation went: what the operation made (or,
// on a replay, made the first time), the request's op id, and whether this
// delivery ran it.
template <class T = std::monostate>
struct Journaled {
    // Stays std::monostate for operations that make nothing.
    T made{};
    // Null when the request carried no op id; replies echo it back to the client.
    std::optional<std::uint64_t> op_id;
    // False when the journal had already applied this op id, so this delivery is a replay. Without
    // an op id it keeps its default of true.
    bool applied_now = true;
};

// Runs `run`, a network operation that makes nothing the handler answers
// with. Without an op id it runs at once; error: its own text. With one it
// runs at most once per op id through the journal, under the key (0, op id);
// error: "{kind} failed: {}" with the journal's or the operation's text.
template <class Run>
std::expected<Journaled<>, std::string> journaled(Broker& broker, const Envelope& request,
                                                  std::optional<std::uint64_t> op_id, EffectKind kind, Run run) {
    // No op id means no dedup: every retry runs the operation again.
    if (!op_id) {
        if (auto done = run(); !done) return fail(done.error().text);
        return Journaled<>{};
    }
    // The session part of the key is one constant for every network effect. Op ids therefore share
    // one space across dials, opens and sends on every connection.
    auto applied = broker.journal()->apply({NET_EFFECT_SESSION, *op_id}, kind, run);
    if (!applied) return fail(request.kind + " failed: " + applied.error().text);
    return Journaled<>{{}, op_id, *applied};
}

// The same for an operation that makes something (a connection, a stream):
// with an op id, `keep` records it under the op id once it is made, and
// `recall` gives it back by op id afterwards, on this delivery as on a
// replay. Errors: as above, or the error text of `recall`.
template <class Run, class Keep, class Recall>
auto journaled(Broker& broker, const Envelope& request, std::optional<std::uint64_t> op_id, EffectKind kind, Run run,
               Keep keep, Recall recall)
    -> std::expected<Journaled<typename std::invoke_result_t<Run&>::value_type>, std::string> {
    using Made = typename std::invoke_result_t<Run&>::value_type;
    // Empty if the journal skips `run` because the op id was already applied; `recall` then fills
    // it below.
    std::optional<Made> made;
    auto done = journaled(broker, request, op_id, kind, [&]() -> IoResult<void> {
        auto result = run();
        if (!result) return std::unexpected(std::move(result.error()));
        // `keep` runs inside `run`, right after the operation succeeds, so the op id maps to what
        // it made before anything is returned.
        if (op_id) keep(*op_id, *result);
        made = std::move(*result);
        return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    // With an op id the answer always comes from `recall`, even on the delivery that ran the
    // operation, so a first delivery and a replay report the same value.
    if (op_id) {
        auto recalled = recall(*op_id);
        if (!recalled) return fail(std::move(recalled.error()));
        made = std::move(*recalled);
    }
    // `made` holds a value here: without an op id `run` ran and succeeded, and with one `recall`
    // set it.
    return Journaled<Made>{std::move(*made), op_id, done->applied_now};
}

}  // namespace

// On a netless broker the reply is sent with its fields left at their defaults.
HandlerResult net_status(Broker& broker, Envelope&, const ConnWriterRef& writer) {
    NetStatusReply reply;
    if (NetHost* net = broker.net()) {
        reply.enabled = true;
        reply.node_id_hex = net->node_id_hex();
        reply.addr = net->local_addr();
        reply.conn_count = net->conn_count();
    }
    send_envelope(*writer, to_envelope(reply));
    return std::nullopt;
}

// The address is checked before journaling, so a refused address never takes up an op id.
HandlerResult net_dial(Broker& broker, Envelope& request, const ConnWriterRef& writer) {
    auto req = decode_payload<NetDialReq>(request);
    if (!req) return fail(req.error());
    NetHost* net = broker.net();
    if (!net) return fail(std::string(NET_DISABLED_NO_HOST));
    if (auto ok = net->check_peer_addr(req->addr); !ok) return fail("bad net-dial addr: " + ok.error());

    // `keep` stores the connection id under the op id. `recall` rebuilds the reference from that
    // id and the connection's current remote id.
    auto dialed = journaled(
        broker, request, req->op_id, EffectKind::NetDial, [&] { return net->dial(req->addr); },
        [&](std::uint64_t op, const NetConnRef& conn) { net->record_dial_op(op, conn.conn_id); },
        [&](std::uint64_t op) -> std::expected<NetConnRef, std::string> {
            // The journal says the op was applied, but the host no longer maps it to a connection.
            // Repeating the same op id cannot succeed, so the client must use a new one.
            auto conn = net->dialed_conn(op);
            if (!conn) {
                return fail(
                    "net-dial op already applied but its connection is no longer held (broker restarted); retry "
                    "with a fresh op_id");
            }
            auto remote_hex = net->conn_remote_id_hex(*conn);
            if (!remote_hex) return fail("dialed connection missing from the conn table");
            return NetConnRef{*conn, std::move(*remote_hex)};
        });
    if (!dialed) return fail(dialed.error());
    // Looked up after journaling, so a replay reports the connection's current remote address.
    json::Value remote = net->conn_remote_addr(dialed->made.conn_id);
    send_envelope(*writer, net_dialed_envelope(dialed->made.conn_id, std::move(dialed->made.remote_id_hex),
                                               dialed->op_id, dialed->applied_now, std::move(remote)));
    return std::nullopt;
}

// No journal and no op id. The reply names this node's own id as the remote, reports applied true,
// and gives a null address.
HandlerResult net_dial_loopback(Broker& broker, Envelope&, const ConnWriterRef& writer) {
    NetHost* net = broker.net();
    if (!net) return fail(std::string(NET_DISABLED_NO_HOST));
    auto conn = net->dial_loopback();
    if (!conn) return fail(conn.error().text);
    send_envelope(*writer, net_dialed_envelope(conn->conn_id, net->node_id_hex(), std::nullopt, true, nullptr));
    return std::nullopt;
}

// The payload is wiped before the decode result is checked, so a malformed request's code is wiped
// too.
HandlerResult pair_join(Broker& broker, Envelope& request, const ConnWriterRef& writer) {
    auto req = decode_payload<PairJoinReq>(request);
    // The request's own copy of the code is all that is needed from here on.
    wipe_value(request.payload);
    if (!req) return fail(req.error());
    NetHost* net = broker.net();
    if (!net) return fail(std::string(NET_DISABLED_NO_HOST));
    std::optional<json::Value> responder;
    // An explicit JSON null is treated the same as an absent responder address.
    if (req->responder_addr && !req->responder_addr->is_null()) {
        if (auto ok = net->check_peer_addr(*req->responder_addr); !ok) {
            return fail("bad pair-join responder_addr: " + ok.error());
        }
        responder = std::move(*req->responder_addr);
    }
    // A failed join is not a handler error: the client gets a pair-join reply with ok false, the
    // error class, its retry delay and its text.
    PairJoinOutcome outcome = net->pair_join(req->subnet, PairingCode::from_text(req->code), responder);
    PairJoinReply reply;
    reply.ok = outcome.has_value();
    if (outcome) {
        reply.detail = std::move(*outcome);
    } else {
        reply.class_ = std::string(outcome.error().class_name());
        reply.retry_after_secs = outcome.error().retry_after_secs();
        reply.detail = outcome.error().fmt();
    }
    send_envelope(*writer, to_envelope(reply));
    return std::nullopt;
}

// Journaled under the same effect kind as sends. `recall` gives back the stream id recorded for
// the op id.
HandlerResult net_stream_open(Broker& broker, Envelope& request, const ConnWriterRef& writer) {
    auto req = decode_payload<NetStreamOpenReq>(request);
    if (!req) return fail(req.error());
    NetHost* net = broker.net();
    if (!net) return fail(std::string(NET_DISABLED));

    auto opened = journaled(
        broker, request, req->op_id, EffectKind::NetSend, [&] { return net->open_stream(req->conn_id); },
        [&](std::uint64_t op, std::uint64_t stream) { net->record_stream_open_op(op, stream); },
        [&](std::uint64_t op) -> std::expected<std::uint64_t, std::string> {
            auto stream = net->opened_stream(op);
            if (!stream) {
                return fail(
                    "stream-open op already applied but its stream is no longer held (broker restarted); retry "
                    "with a fresh op_id");
            }
            return *stream;
        });
    if (!opened) return fail(opened.error());
    send_envelope(*writer,
                  to_envelope(NetStreamOpened{opened->made, req->conn_id, opened->op_id, opened->applied_now}));
    return std::nullopt;
}

HandlerResult net_stream_send(Broker& broker, Envelope& request, const ConnWriterRef& writer) {
    auto req = decode_payload<NetStreamSendReq>(request);
    if (!req) return fail(req.error());
    // The bytes are checked before the host, so a netless broker reports bad base64 first.
    auto bytes = json::decode_b64(req->data_b64);
    if (!bytes) return fail("bad net-stream-send base64: " + bytes.error().fmt());
    NetHost* net = broker.net();
    if (!net) return fail(std::string(NET_DISABLED));

    // Uses the plain helper, since a send makes nothing to recall.
    auto sent = journaled(broker, request, req->op_id, EffectKind::NetSend,
                          [&] { return net->send_stream(req->stream_id, *bytes, req->finish); });
    if (!sent) return fail(sent.error());
    // Only a send that carried an op id is answered.
    if (sent->op_id) send_envelope(*writer, to_envelope(NetSent{req->stream_id, *sent->op_id, sent->applied_now}));
    return std::nullopt;
}

// Lists the host's streams in a single reply.
HandlerResult net_streams(Broker& broker, Envelope&, const ConnWriterRef& writer) {
    NetHost* net = broker.net();
    if (!net) return fail(std::string(NET_DISABLED));
    send_envelope(*writer, to_envelope(NetStreamsReply{net->list_streams()}));
    return std::nullopt;
}

// With wedge tracing on, it logs drain_appends() readings before and after the subscribe call, how
// long the call took in microseconds, and whether it succeeded.
HandlerResult net_stream_subscribe(Broker& broker, Envelope& request, const ConnWriterRef& writer) {
    auto req = decode_payload<NetStreamSubscribeReq>(request);
    if (!req) return fail(req.error());
    NetHost* net = broker.net();
    if (!net) return fail(std::string(NET_DISABLED));
    auto made = ConnNetSubscriber::of(writer);
    if (!made) return fail("net-stream-subscribe failed: " + made.error().text);
    NetSubscriberRef subscriber = std::move(*made);
    bool tracing = wedge_trace_enabled();
    std::uint64_t enter_appends = tracing ? drain_appends() : 0;
    auto started = std::chrono::steady_clock::now();
    auto subscribed = net->subscribe_stream(req->stream_id, subscriber, req->from_seq);
    if (tracing) {
        wedge_net_stream_subscribe(req->stream_id, enter_appends, drain_appends(),
                                   whole_micros(std::chrono::steady_clock::now() - started), subscribed.has_value());
    }
    if (!subscribed) return fail(subscribed.error().text);
    // Returning the stream id lets the connection remember this subscription and clean it up
    // later.
    return req->stream_id;
}

// Returns no id, so the connection records nothing for this subscription's clean-up.
HandlerResult net_presence_subscribe(Broker& broker, Envelope& request, const ConnWriterRef& writer) {
    auto req = decode_payload<NetPresenceSubscribeReq>(request);
    if (!req) return fail(req.error());
    NetHost* net = broker.net();
    if (!net) return fail(std::string(NET_DISABLED));
    auto made = ConnNetSubscriber::of(writer);
    if (!made) return fail("net-presence-subscribe failed: " + made.error().text);
    net->subscribe_presence(std::move(*made), req->from_seq);
    return std::nullopt;
}

}  // namespace kiv
