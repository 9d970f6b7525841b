#pragma once
// The network request handlers: they reach the broker's NetHost, and on a
// broker bound without one answer "net-status" with enabled false and every
// other request with a "net disabled" text. Each checks, in order, its
// payload, then the host, then its fields.
#include "broker/broker.h"

namespace kiv {

inline constexpr std::string_view NET_DISABLED_NO_HOST = "net disabled: this broker was bound without a network host";
inline constexpr std::string_view NET_DISABLED = "net disabled";

HandlerResult net_status(Broker& broker, Envelope& request, const ConnWriterRef& writer);
HandlerResult net_dial(Broker& broker, Envelope& request, const ConnWriterRef& writer);
HandlerResult net_dial_loopback(Broker& broker, Envelope& request, const ConnWriterRef& writer);
HandlerResult pair_join(Broker& broker, Envelope& request, const ConnWriterRef& writer);
HandlerResult net_stream_open(Broker& broker, Envelope& request, const ConnWriterRef& writer);
HandlerResult net_stream_send(Broker& broker, Envelope& request, const ConnWriterRef& writer);
HandlerResult net_streams(Broker& broker, Envelope& request, const ConnWriterRef& writer);
// Returns the stream id, which the connection records for its clean-up.
HandlerResult net_stream_subscribe(Broker& broker, Envelope& request, const ConnWriterRef& writer);
HandlerResult net_presence_subscribe(Broker& broker, Envelope& request, const ConnWriterRef& writer);

}  // namespace kiv
