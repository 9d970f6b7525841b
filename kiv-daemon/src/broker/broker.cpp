#include "broker/broker.h"

#include <chrono>
#include <iterator>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/diag.h"
#include "base/thread.h"
#include "broker/broker_net.h"
#include "broker/broker_sessions.h"
#include "broker/netevents.h"
#include "broker/wedge_trace.h"
#include "json/quote.h"
#include "proto/codec.h"
#include "proto/msg.h"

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

// The route of the kind carried by the request type Req.
template <WireMessage Req>
constexpr Route route(Handler handler, Record record = Record::Nothing) {
    return {Req::wire_kind, handler, record};
}

// The route of a kind without a payload type.
constexpr Route route(std::string_view kind, Handler handler) { return {kind, handler, Record::Nothing}; }

// Compared in this order, exactly and case-sensitively.
constexpr Route ROUTES[] = {
    route<SpawnReq>(spawn, Record::Session),
    route<SubscribeReq>(subscribe, Record::Session),
    route<UnsubscribeReq>(unsubscribe),
    route<InputReq>(input),
    route<ResizeReq>(resize),
    route<KillReq>(kill_session),
    route(net_status_kind, net_status),
    route<NetDialReq>(net_dial),
    route(net_dial_loopback_kind, net_dial_loopback),
    route<PairJoinReq>(pair_join),
    route<NetStreamOpenReq>(net_stream_open),
    route<NetStreamSendReq>(net_stream_send),
    route(net_streams_kind, net_streams),
    route(sessions_kind, list_sessions),
    route<EndpointInputReq>(endpoint_input),
    route<NetStreamSubscribeReq>(net_stream_subscribe, Record::Stream),
    route<NetPresenceSubscribeReq>(net_presence_subscribe, Record::Presence),
    route(brain_restart_kind, brain_restart),
};

// Two routes of one kind would leave the second unreachable.
constexpr bool route_kinds_distinct() {
    for (std::size_t i = 0; i < std::size(ROUTES); ++i) {
        for (std::size_t j = i + 1; j < std::size(ROUTES); ++j) {
            if (ROUTES[i].kind == ROUTES[j].kind) return false;
        }
    }
    return true;
}
static_assert(route_kinds_distinct());

const Route* find_route(std::string_view kind) {
    for (const Route& r : ROUTES) {
        if (r.kind == kind) return &r;
    }
    return nullptr;
}

}  // namespace

Broker::Broker(LocalListener listener, std::shared_ptr<EffectJournal> journal, std::shared_ptr<NetHost> net,
               std::size_t ring_cap, std::chrono::milliseconds controller_stall)
    : listener_(std::move(listener)),
      sessions_(make_session_table()),
      ring_cap_(ring_cap),
      controller_stall_(controller_stall),
      journal_(std::move(journal)),
      net_(std::move(net)) {
    if (net_) net_->set_drain_count(&drain_appends);
}

IoResult<std::shared_ptr<Broker>> Broker::bind(std::string_view socket_name, const std::filesystem::path& journal_path,
                                               std::shared_ptr<NetHost> net) {
    return bind_with_ring_cap(socket_name, journal_path, std::move(net), DEFAULT_RING_CAP);
}

IoResult<std::shared_ptr<Broker>> Broker::bind_netless(std::string_view socket_name,
                                                       const std::filesystem::path& journal_path) {
    return bind_with_ring_cap(socket_name, journal_path, nullptr, DEFAULT_RING_CAP);
}

IoResult<std::shared_ptr<Broker>> Broker::bind_with_ring_cap(std::string_view socket_name,
                                                             const std::filesystem::path& journal_path,
                                                             std::shared_ptr<NetHost> net, std::size_t ring_cap,
                                                             std::chrono::milliseconds controller_stall) {
    auto listener = listen_local(socket_name);
    if (!listener) return std::unexpected(listener.error());
    auto journal = EffectJournal::open(journal_path);
    if (!journal) return std::unexpected(journal.error());
    return std::shared_ptr<Broker>(
        new Broker(std::move(*listener), std::move(*journal), std::move(net), ring_cap, controller_stall));
}

IoError Broker::serve(const std::shared_ptr<Broker>& broker) {
    constexpr std::chrono::milliseconds ACCEPT_PAUSE{50};
    bool paused = false;
    for (;;) {
        auto stream = accept_local(broker->listener_);
        if (!stream) {
            if (!accept_error_is_transient(stream.error())) return stream.error();
            // Out of descriptors or memory: connections that end give some
            // back, so pause and accept again; one line tells of each episode.
            if (!paused)
                write_diag_line("ACCEPT_PAUSED: {}: {}; accepting again every {} ms", broker->listener_.path(),
                                stream.error().text, ACCEPT_PAUSE.count());
            paused = true;
            std::this_thread::sleep_for(ACCEPT_PAUSE);
            broker->accept_pauses_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        paused = false;
        // std::function needs a copyable callable; the stream rides in a shared box.
        auto box = std::make_shared<LocalStream>(std::move(*stream));
        auto started =
            spawn_thread("connection", DEEP_STACK, [broker, box] { (void)handle_conn(broker, std::move(*box)); });
        if (!started) {
            // Closed unanswered, as a connection that could not be accepted;
            // the client may connect again once threads can be had.
            box.reset();
            write_diag_line("CONNECTION_DROPPED: {}: {}; the connection was closed", broker->listener_.path(),
                            started.error().text);
        }
    }
}

IoResult<void> handle_conn(const std::shared_ptr<Broker>& broker, LocalStream stream) {
    wedge_conn_open();
    if (auto hello = recv_hello(stream, Role::Brain); !hello) return std::unexpected(hello.error());
    wedge_conn_hello();
    // The accepted descriptor is the only one: this thread reads through the
    // writer. A second descriptor could not be had while descriptors run
    // short, and the accepted client would be dropped unanswered.
    auto writer = std::make_shared<ConnWriter>(std::move(stream));

    std::vector<std::uint64_t> attached;
    std::vector<std::uint64_t> stream_subs;
    bool presence_sub = false;

    BufferedFrameReader frames;
    for (;;) {
        auto request = frames.read(*writer);
        if (!request) break;
        wedge_conn_read(request->kind);
        const Route* route = find_route(request->kind);
        if (!route) {
            send_error(*writer, fmt::format("unknown command kind {}", json::quote(request->kind)));
            continue;
        }
        HandlerResult result = route->handler(*broker, *request, writer);
        if (!result) {
            send_error(*writer, result.error());
            continue;
        }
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

    detach_connection(*broker->sessions(), attached, writer);
    if (NetHost* net = broker->net()) unsubscribe_connection(*net, stream_subs, presence_sub, writer);
    // Senders that still hold the writer see their writes fail; the descriptor
    // itself closes with the last holder.
    writer->shut_down();
    return {};
}

}  // namespace kiv
