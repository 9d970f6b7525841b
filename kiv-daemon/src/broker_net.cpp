/*
 * Handles the broker's network requests. Each handler decodes its payload, gets the broker's
 * network host and either sends one reply frame or returns an error text for its caller. Every
 * handler except net_status fails with a fixed text when the broker has no host; net_status
 * replies with its fields left at their defaults. Dial, stream-open and stream-send take an
 * optional op_id. With one, the effect runs through the broker's journal keyed by
 * (NET_EFFECT_SESSION, op), and the dial and stream-open results are then read back from the
 * host's op tables rather than taken from the closure.
 */
#include "broker_net.h"

#include <chrono>

#include <fmt/format.h>

#include "json/b64.h"
#include "msg.h"
#include "netevents.h"
#include "wedge.h"

namespace kiv {
namespace {

// Wraps the text as the error alternative of a HandlerResult; the string is moved, not copied.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Gives the reply's class_ text. Joined and Other both fall through to "other", but pair_join
// calls this only when the outcome is not Joined.
std::string_view pair_class_name(NetPairJoinOutcome::Class c) {
    using C = NetPairJoinOutcome::Class;
    switch (c) {
        case C::NoSeedHolder: return "no-seed-holder";
        case C::WrongCode: return "wrong-code";
        case C::RateLimited: return "rate-limited";
        case C::UnknownSubnet: return "unknown-subnet";
        case C::ClockSkew: return "clock-skew";
        case C::Joined:
        case C::Other: break;
    }
    return "other";
}

}  // namespace

// This handler never fails. With no host, reply.enabled keeps its default and the other fields
// stay unset.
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

HandlerResult net_dial(Broker& broker, Envelope& request, const ConnWriterRef& writer) {
    auto req = decode_payload<NetDialReq>(request);
    if (!req) return fail(req.error());
    NetHost* net = broker.net();
    if (!net) return fail(std::string(kNetDisabledNoHost));
    // The address is checked before dialing because NetHost::dial requires an address that has
    // passed check_peer_addr.
    if (auto ok = net->check_peer_addr(req->addr); !ok) return fail("bad net-dial addr: " + ok.error());

    // Without an op_id the dial runs directly, and the reply carries no op and a true applied
    // flag.
    if (!req->op_id) {
        auto dialed = net->dial(req->addr);
        if (!dialed) return fail(dialed.error().text);
        json::Value remote = net->conn_remote_addr(dialed->conn_id);
        send_envelope(*writer, net_dialed_envelope(dialed->conn_id, dialed->remote_id_hex, std::nullopt, true,
                                                   std::move(remote)));
        return std::nullopt;
    }

    std::uint64_t op = *req->op_id;
    // The closure records op to connection in the host's table, so the lookup below can find it. A
    // dial error becomes apply's error.
    auto applied = broker.journal()->apply({NET_EFFECT_SESSION, op}, EffectKind::NetDial, [&]() -> IoResult<void> {
        auto dialed = net->dial(req->addr);
        if (!dialed) return std::unexpected(dialed.error());
        net->record_dial_op(op, dialed->conn_id);
        return {};
    });
    if (!applied) return fail("net-dial failed: " + applied.error().text);
    // The op tables are in memory for the host's life only, so after a restart a journal entry can
    // outlive its connection.
    auto conn = net->dialed_conn(op);
    if (!conn) {
        return fail(
            "net-dial op already applied but its connection is no longer held (broker restarted); retry with a "
            "fresh op_id");
    }
    auto remote_hex = net->conn_remote_id_hex(*conn);
    // The connection can leave the table between the dial and this lookup.
    if (!remote_hex) return fail("dialed connection missing from the conn table");
    json::Value remote = net->conn_remote_addr(*conn);
    send_envelope(*writer, net_dialed_envelope(*conn, std::move(*remote_hex), op, *applied, std::move(remote)));
    return std::nullopt;
}

HandlerResult net_dial_loopback(Broker& broker, Envelope&, const ConnWriterRef& writer) {
    NetHost* net = broker.net();
    if (!net) return fail(std::string(kNetDisabledNoHost));
    auto conn = net->dial_loopback();
    if (!conn) return fail(conn.error().text);
    // The loopback connection's remote id is the host's own key, and the header gives it no remote
    // address, so the reply passes the node id and null.
    send_envelope(*writer, net_dialed_envelope(conn->conn_id, net->node_id_hex(), std::nullopt, true, nullptr));
    return std::nullopt;
}

HandlerResult pair_join(Broker& broker, Envelope& request, const ConnWriterRef& writer) {
    auto req = decode_payload<PairJoinReq>(request);
    if (!req) return fail(req.error());
    NetHost* net = broker.net();
    if (!net) return fail(std::string(kNetDisabledNoHost));
    std::optional<json::Value> responder;
    // A null responder_addr is treated the same as an absent one.
    if (req->responder_addr && !req->responder_addr->is_null()) {
        if (auto ok = net->check_peer_addr(*req->responder_addr); !ok) {
            return fail("bad pair-join responder_addr: " + ok.error());
        }
        responder = std::move(*req->responder_addr);
    }
    NetPairJoinOutcome outcome = net->pair_join(req->subnet, req->code, responder);
    PairJoinReply reply;
    reply.ok = outcome.cls == NetPairJoinOutcome::Class::Joined;
    if (!reply.ok) reply.class_ = std::string(pair_class_name(outcome.cls));
    // retry_after_secs is set only for RateLimited, and even then it may be empty.
    if (outcome.cls == NetPairJoinOutcome::Class::RateLimited) reply.retry_after_secs = outcome.retry_after_secs;
    reply.detail = std::move(outcome.detail);
    send_envelope(*writer, to_envelope(reply));
    return std::nullopt;
}

HandlerResult net_stream_open(Broker& broker, Envelope& request, const ConnWriterRef& writer) {
    auto req = decode_payload<NetStreamOpenReq>(request);
    if (!req) return fail(req.error());
    NetHost* net = broker.net();
    if (!net) return fail(std::string(kNetDisabled));

    if (!req->op_id) {
        auto stream = net->open_stream(req->conn_id);
        if (!stream) return fail(stream.error().text);
        send_envelope(*writer, to_envelope(NetStreamOpened{*stream, req->conn_id, std::nullopt, true}));
        return std::nullopt;
    }

    std::uint64_t op = *req->op_id;
    auto applied = broker.journal()->apply({NET_EFFECT_SESSION, op}, EffectKind::NetSend, [&]() -> IoResult<void> {
        auto stream = net->open_stream(req->conn_id);
        if (!stream) return std::unexpected(stream.error());
        // As in net_dial, the stream id is stored under op, so opened_stream can answer after
        // apply returns.
        net->record_stream_open_op(op, *stream);
        return {};
    });
    if (!applied) return fail("net-stream-open failed: " + applied.error().text);
    auto stream = net->opened_stream(op);
    if (!stream) {
        return fail(
            "stream-open op already applied but its stream is no longer held (broker restarted); retry with a "
            "fresh op_id");
    }
    send_envelope(*writer, to_envelope(NetStreamOpened{*stream, req->conn_id, op, *applied}));
    return std::nullopt;
}

HandlerResult net_stream_send(Broker& broker, Envelope& request, const ConnWriterRef& writer) {
    auto req = decode_payload<NetStreamSendReq>(request);
    if (!req) return fail(req.error());
    // The bytes are checked before the host, so a netless broker reports bad base64 first.
    auto bytes = json::decode_b64(req->data_b64);
    if (!bytes) return fail("bad net-stream-send base64: " + bytes.error().display());
    NetHost* net = broker.net();
    if (!net) return fail(std::string(kNetDisabled));

    // Without an op_id a successful send gets no reply frame at all; only failures are answered.
    if (!req->op_id) {
        auto sent = net->send_stream(req->stream_id, *bytes, req->finish);
        if (!sent) return fail(sent.error().text);
        return std::nullopt;
    }

    std::uint64_t op = *req->op_id;
    auto applied = broker.journal()->apply({NET_EFFECT_SESSION, op}, EffectKind::NetSend, [&]() -> IoResult<void> {
        return net->send_stream(req->stream_id, *bytes, req->finish);
    });
    if (!applied) return fail("net-stream-send failed: " + applied.error().text);
    // With an op_id the client gets NetSent carrying the op and the journal's applied flag.
    send_envelope(*writer, to_envelope(NetSent{req->stream_id, op, *applied}));
    return std::nullopt;
}

HandlerResult net_streams(Broker& broker, Envelope&, const ConnWriterRef& writer) {
    NetHost* net = broker.net();
    if (!net) return fail(std::string(kNetDisabled));
    send_envelope(*writer, to_envelope(NetStreamsReply{to_stream_infos(net->list_streams())}));
    return std::nullopt;
}

HandlerResult net_stream_subscribe(Broker& broker, Envelope& request, const ConnWriterRef& writer) {
    auto req = decode_payload<NetStreamSubscribeReq>(request);
    if (!req) return fail(req.error());
    NetHost* net = broker.net();
    if (!net) return fail(std::string(kNetDisabled));
    // The subscriber comes from the connection's writer, so every request on this connection
    // subscribes as the same subscriber.
    NetSubscriberRef subscriber = ConnNetSubscriber::of(writer);
    // The switch is read once, so the before and after counts come from the same decision.
    // Comparing enter_appends and exit_appends shows whether drains made progress during the
    // subscribe.
    bool tracing = wedge_trace_enabled();
    std::uint64_t enter_appends = tracing ? drain_appends() : 0;
    auto started = std::chrono::steady_clock::now();
    auto subscribed = net->subscribe_stream(req->stream_id, subscriber, req->from_seq);
    if (tracing) {
        trace_net_stream_subscribe(req->stream_id, enter_appends, drain_appends(),
                                   whole_micros(std::chrono::steady_clock::now() - started), subscribed.has_value());
    }
    if (!subscribed) return fail(subscribed.error().text);
    // Success returns the stream id as the handler's result instead of nullopt, and no reply frame
    // is sent here.
    return req->stream_id;
}

HandlerResult net_presence_subscribe(Broker& broker, Envelope& request, const ConnWriterRef& writer) {
    auto req = decode_payload<NetPresenceSubscribeReq>(request);
    if (!req) return fail(req.error());
    NetHost* net = broker.net();
    if (!net) return fail(std::string(kNetDisabled));
    // Subscribing to presence cannot fail here, and no reply frame is sent.
    net->subscribe_presence(ConnNetSubscriber::of(writer), req->from_seq);
    return std::nullopt;
}

}  // namespace kiv
