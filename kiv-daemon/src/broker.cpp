/*
 * Accepts local brain connections and serves each one on its own thread, dispatching every request
 * frame by its kind through a fixed route table to a handler. Each handler gets the broker, the
 * request and the connection's shared writer. A route's Record tells handle_conn what to remember
 * of a success, whether a session, a stream or a presence subscription, so that all of it is
 * detached or unsubscribed once the connection's reads end. A Broker is made only through the bind
 * functions, as a shared_ptr that each connection thread holds.
 */
#include "broker.h"

#include <vector>

#include <fmt/format.h>

#include "base/thread.h"
#include "broker_net.h"
#include "broker_sessions.h"
#include "codec.h"
#include "json/quote.h"
#include "msg.h"
#include "wedge.h"

namespace kiv {
namespace {

using Handler = HandlerResult (*)(Broker&, Envelope&, const ConnWriterRef&);

// What the connection records of a handler's success.
enum class Record { Nothing, Session, Stream, Presence };

struct Route {
    std::string_view kind;
    Handler handler;
    Record record;
};

// Compared in this order, exactly and case-sensitively.
constexpr Route kRoutes[] = {
    {"spawn", spawn, Record::Session},
    {"subscribe", subscribe, Record::Session},
    {"unsubscribe", unsubscribe, Record::Nothing},
    {"input", input, Record::Nothing},
    {"resize", resize, Record::Nothing},
    {"kill", kill, Record::Nothing},
    {"net-status", net_status, Record::Nothing},
    {"net-dial", net_dial, Record::Nothing},
    {"net-dial-loopback", net_dial_loopback, Record::Nothing},
    {"pair-join", pair_join, Record::Nothing},
    {"net-stream-open", net_stream_open, Record::Nothing},
    {"net-stream-send", net_stream_send, Record::Nothing},
    {"net-streams", net_streams, Record::Nothing},
    {"sessions", list_sessions, Record::Nothing},
    {"endpoint-input", inject, Record::Nothing},
    {"net-stream-subscribe", net_stream_subscribe, Record::Stream},
    {"net-presence-subscribe", net_presence_subscribe, Record::Presence},
    {"brain-restart", brain_restart, Record::Nothing},
};

// Linear scan in table order with exact matching; a kind listed twice would only ever reach its
// first route.
const Route* find_route(std::string_view kind) {
    for (const Route& r : kRoutes) {
        if (r.kind == kind) return &r;
    }
    return nullptr;
}

}  // namespace

// Starts with an empty session table; net may be null, as bind_netless passes.
Broker::Broker(LocalListener listener, std::shared_ptr<EffectJournal> journal, std::shared_ptr<NetHost> net,
               std::size_t ring_cap)
    : listener_(std::move(listener)),
      sessions_(make_session_table()),
      ring_cap_(ring_cap),
      journal_(std::move(journal)),
      net_(std::move(net)) {}

IoResult<std::shared_ptr<Broker>> Broker::bind(std::string_view socket_name, const std::filesystem::path& journal_path,
                                               std::shared_ptr<NetHost> net) {
    return bind_with_ring_cap(socket_name, journal_path, std::move(net), kDefaultRingCap);
}

IoResult<std::shared_ptr<Broker>> Broker::bind_netless(std::string_view socket_name,
                                                       const std::filesystem::path& journal_path) {
    return bind_with_ring_cap(socket_name, journal_path, nullptr, kDefaultRingCap);
}

// The listener is set up before the journal is opened; if opening the journal fails, the new
// listener is dropped along with the error.
IoResult<std::shared_ptr<Broker>> Broker::bind_with_ring_cap(std::string_view socket_name,
                                                             const std::filesystem::path& journal_path,
                                                             std::shared_ptr<NetHost> net, std::size_t ring_cap) {
    auto listener = listen_local(socket_name);
    if (!listener) return std::unexpected(listener.error());
    auto journal = EffectJournal::open(journal_path);
    if (!journal) return std::unexpected(journal.error());
    return std::shared_ptr<Broker>(new Broker(std::move(*listener), std::move(*journal), std::move(net), ring_cap));
}

// Returns only on an accept failure, with that error; each accepted stream gets its own thread
// holding a broker copy, so the broker outlives any connection still running.
IoError Broker::serve(const std::shared_ptr<Broker>& broker) {
    for (;;) {
        auto stream = accept_local(broker->listener_);
        if (!stream) return stream.error();
        // std::function needs a copyable callable; the stream rides in a shared box.
        auto box = std::make_shared<LocalStream>(std::move(*stream));
        spawn_thread([broker, box] { (void)handle_conn(broker, std::move(*box)); });
    }
}

IoResult<void> handle_conn(const std::shared_ptr<Broker>& broker, LocalStream stream) {
    // A second handle to the same stream is made for writing before the hello, so a failed clone
    // ends the connection with no reply at all.
    auto write_side = stream.try_clone();
    if (!write_side) return std::unexpected(write_side.error());
    auto writer = std::make_shared<ConnWriter>(std::move(*write_side));

    trace_conn_open();
    // Nothing has been recorded yet, so a failed hello needs only the writer shut down.
    if (auto hello = recv_hello(stream, Role::Brain); !hello) {
        writer->shut_down();
        return std::unexpected(hello.error());
    }
    trace_conn_hello();

    std::vector<std::uint64_t> attached;
    std::vector<std::uint64_t> stream_subs;
    bool presence_sub = false;

    FrameReader frames;
    for (;;) {
        auto request = frames.read(stream);
        // Any read failure, end of stream or a malformed frame, ends the loop and goes to cleanup;
        // its error is not returned.
        if (!request) break;
        trace_conn_read(request->kind);
        const Route* route = find_route(request->kind);
        if (!route) {
            send_error(*writer, fmt::format("unknown command kind {}", json::quote(request->kind)));
            continue;
        }
        // A handler error goes back as an error frame and the connection keeps reading; nothing is
        // recorded for it.
        HandlerResult result = route->handler(*broker, *request, writer);
        if (!result) {
            send_error(*writer, result.error());
            continue;
        }
        // Ids are pushed on every success, so a session subscribed twice is listed twice; a
        // Presence route sets the flag on any success, whatever the result holds.
        switch (route->record) {
            case Record::Session:
                if (*result) attached.push_back(**result);
                break;
            case Record::Stream:
                if (*result) stream_subs.push_back(**result);
                break;
            case Record::Presence: presence_sub = true; break;
            case Record::Nothing: break;
        }
    }

    // Sessions are detached first; then, only if a net host exists, this writer's stream and
    // presence subscriptions are dropped.
    detach_connection(*broker->sessions(), attached, writer);
    if (NetHost* net = broker->net()) {
        for (std::uint64_t id : stream_subs) net->unsubscribe_stream(id, writer);
        if (presence_sub) net->unsubscribe_presence(writer);
    }
    // Senders that still hold the writer see their writes fail; the descriptor
    // itself closes with the last holder.
    writer->shut_down();
    return {};
}

}  // namespace kiv
