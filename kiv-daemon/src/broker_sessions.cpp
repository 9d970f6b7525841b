// Stand-in for the terminal-session handlers until terminal sessions are built
// into the broker: the table is empty, every session request that needs a
// session answers that sessions are unavailable, and the two requests that
// never fail answer as a broker without sessions would. The sessions work
// replaces this whole file.
#include "broker_sessions.h"

#include "msg.h"

namespace kiv {

struct SessionTable {};

namespace {

constexpr std::string_view kUnavailable = "terminal sessions are not available in this broker";

// Decodes the payload first so that a bad payload is reported as it will be
// once sessions exist.
template <class Req>
HandlerResult unavailable(const Envelope& request) {
    auto decoded = decode_payload<Req>(request);
    if (!decoded) return std::unexpected(decoded.error());
    return std::unexpected(std::string(kUnavailable));
}

}  // namespace

std::shared_ptr<SessionTable> make_session_table() { return std::make_shared<SessionTable>(); }

void detach_connection(SessionTable&, std::span<const std::uint64_t>, const ConnWriterRef&) {}

HandlerResult spawn(Broker&, Envelope& request, const ConnWriterRef&) { return unavailable<SpawnReq>(request); }

HandlerResult subscribe(Broker&, Envelope& request, const ConnWriterRef&) {
    return unavailable<SubscribeReq>(request);
}

HandlerResult unsubscribe(Broker&, Envelope& request, const ConnWriterRef&) {
    return unavailable<UnsubscribeReq>(request);
}

HandlerResult input(Broker&, Envelope& request, const ConnWriterRef&) { return unavailable<InputReq>(request); }

HandlerResult resize(Broker&, Envelope& request, const ConnWriterRef&) { return unavailable<ResizeReq>(request); }

HandlerResult kill(Broker&, Envelope& request, const ConnWriterRef&) { return unavailable<KillReq>(request); }

HandlerResult list_sessions(Broker&, Envelope&, const ConnWriterRef& writer) {
    send_envelope(*writer, to_envelope(SessionsReply{}));
    return std::nullopt;
}

HandlerResult inject(Broker&, Envelope& request, const ConnWriterRef&) {
    return unavailable<EndpointInputReq>(request);
}

HandlerResult brain_restart(Broker& broker, Envelope&, const ConnWriterRef& writer) {
    bool honored = false;
    if (const auto& flag = broker.restart_flag()) {
        flag->store(true);
        honored = true;
    }
    send_envelope(*writer, to_envelope(BrainRestarted{honored}));
    return std::nullopt;
}

}  // namespace kiv
