/*
 * Thin wrappers over localsock for listening, accepting and connecting, plus the handshake:
 * send_hello writes one "hello" envelope frame, and recv_hello reads one frame and checks its
 * kind, payload decoding and validation in that order, failing at the first problem.
 */
#include "proto/transport.h"

#include <fmt/format.h>

#include "json/quote.h"
#include "proto/codec.h"

namespace kiv {

IoResult<LocalListener> listen_local(std::string_view name) { return localsock::listen(name); }

IoResult<LocalStream> accept_local(LocalListener& listener) { return listener.accept(); }

IoResult<LocalStream> connect_local(std::string_view name) { return localsock::connect(name); }

IoResult<void> send_hello(LocalStream& stream, Role role) {
    return write_frame(stream, Envelope::make("hello", json::encode(Hello::make(role))));
}

IoResult<Hello> recv_hello(LocalStream& stream, Role expected) {
    auto env = read_frame(stream);
    // Read errors pass through unchanged, before the kind is checked.
    if (!env) return std::unexpected(std::move(env.error()));
    if (env->kind != "hello")
        return io_fail(IoKind::InvalidData, fmt::format("expected hello frame, got kind {}", json::quote(env->kind)));
    auto hello = json::decode<Hello>(env->payload);
    if (!hello) return io_fail(IoKind::InvalidData, hello.error().fmt());
    // Runs only on a decoded Hello; any HandshakeError becomes invalid data.
    if (auto ok = hello->validate(expected); !ok) return io_fail(IoKind::InvalidData, ok.error().fmt());
    return *hello;
}

}  // namespace kiv
