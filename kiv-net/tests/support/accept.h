#pragma once
// Test support: the peer side of a test connection: the next connection an
// endpoint accepts, with its handshake through, handed back open (dropping
// it at once would close it before the dialer may have seen the handshake
// through).
#include <optional>

#include "net/endpoint.h"
#include "quic/quic.h"
#include "rt/task.h"

namespace kiv::testing {

inline rt::Task<std::optional<quic::Connection>> accept_and_hold(NetEndpoint ep) {
    auto incoming = co_await endpoint_accept(ep);
    if (!incoming) co_return std::nullopt;
    auto conn = co_await incoming->accept();
    if (!conn) co_return std::nullopt;
    co_return std::move(*conn);
}

}  // namespace kiv::testing
