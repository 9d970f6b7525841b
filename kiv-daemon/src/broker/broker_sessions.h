#pragma once
// The terminal-session side of the broker: the session table and the request
// handlers of "spawn", "subscribe", "unsubscribe", "input", "resize", "kill",
// "sessions", "endpoint-input" and "brain-restart". The connection loop calls
// only what is declared here; SessionTable is defined in session.h.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "broker/broker.h"

namespace kiv {

// The longest text a session keeps from a client, in bytes: the endpoint name
// of a spawn and the `by` of a subscribe. Each goes into every "sessions"
// listing, so texts without a bound would let one client's sessions outgrow
// the frame that lists them for every client.
inline constexpr std::size_t MAX_SESSION_TEXT_LEN = 4096;

// A new, empty session table for a broker being bound.
std::shared_ptr<SessionTable> make_session_table();

// End-of-connection clean-up: under the table's mutex, detaches the writer
// from every session in `attached` that is still in the table (ids of gone
// sessions are skipped; duplicates detach once per entry).
void detach_connection(SessionTable& table, std::span<const std::uint64_t> attached, const ConnWriterRef& writer);

// Handlers under the handler contract: each writes its own success reply.
// "spawn" and "subscribe" return the session id; "spawn" refuses an endpoint
// name longer than MAX_SESSION_TEXT_LEN with "bad spawn endpoint: {} bytes,
// more than {}", "subscribe" a `by` as long with "bad subscribe by: {} bytes,
// more than {}".
HandlerResult spawn(Broker& broker, Envelope& request, const ConnWriterRef& writer);
HandlerResult subscribe(Broker& broker, Envelope& request, const ConnWriterRef& writer);
HandlerResult unsubscribe(Broker& broker, Envelope& request, const ConnWriterRef& writer);
HandlerResult input(Broker& broker, Envelope& request, const ConnWriterRef& writer);
HandlerResult resize(Broker& broker, Envelope& request, const ConnWriterRef& writer);
// "kill": kills the session's child; its "exit" follows from the exit watcher.
HandlerResult kill_session(Broker& broker, Envelope& request, const ConnWriterRef& writer);
// "sessions": writes "sessions-reply"; never fails.
HandlerResult list_sessions(Broker& broker, Envelope& request, const ConnWriterRef& writer);
// "endpoint-input": writes "endpoint-injected".
HandlerResult endpoint_input(Broker& broker, Envelope& request, const ConnWriterRef& writer);
// "brain-restart": writes "brain-restarted"; never fails.
HandlerResult brain_restart(Broker& broker, Envelope& request, const ConnWriterRef& writer);

}  // namespace kiv
