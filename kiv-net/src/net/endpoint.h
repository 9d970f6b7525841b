#pragma once
// The peer endpoint: the only code that talks to the QUIC endpoint layer;
// every peer connection is dialled or accepted through it. It owns the
// endpoint's configuration (identity, ALPN identifiers, transport settings,
// bind addresses, relays, local discovery), maps the layer's failures to
// EndpointError and hands the endpoint id out as our IdentityPublicKey.
//
// Relays and local-network discovery are accepted in the configuration and
// not served: there is no relay client and no mDNS here. A dial to an
// address without transport addresses asks the layer's own lookup (endpoints
// bound in this process, then the machine-local directory of bound endpoints).
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/engine.h"
#include "json/value.h"
#include "keys/identity.h"
#include "quic/quic.h"
#include "rt/task.h"

namespace kiv {

// ALPN identifiers of our peer protocols.
inline constexpr std::string_view ALPN_NET = "kiv-core/net/0";
inline constexpr std::string_view ALPN_PAIR = "kiv-core/pair/0";
inline constexpr std::string_view ALPN_PAIR_MEET = "kiv-core/pair-meet/0";

// BindMode: where an endpoint binds, a 16-bit tag and a 16-bit port (the
// port matters only for Port).
struct BindMode {
    enum class Tag : std::uint16_t { Default = 0, Loopback = 1, Port = 2 };
    Tag tag = Tag::Default;
    std::uint16_t port = 0;

    static BindMode default_mode() { return {Tag::Default, 0}; }
    static BindMode loopback() { return {Tag::Loopback, 0}; }
    static BindMode fixed_port(std::uint16_t p) { return {Tag::Port, p}; }
    bool operator==(const BindMode&) const = default;
};

// RelayMap: the relay servers to use, by URL.
struct RelayMap {
    std::vector<std::string> urls;
};

// RelayChoice: which relay servers an endpoint may use. Copies of Custom
// share one relay map.
struct RelayChoice {
    enum class Tag : std::uint16_t { Default = 0, Custom = 1, Disabled = 2 };
    Tag tag = Tag::Disabled;
    std::shared_ptr<const RelayMap> map;  // Custom only

    static RelayChoice custom(std::shared_ptr<const RelayMap> m) { return {Tag::Custom, std::move(m)}; }
    static RelayChoice disabled() { return {Tag::Disabled, nullptr}; }
};

// EndpointError: a bind or connect failure carrying the library's text.
class EndpointError {
public:
    enum class Kind { Bind, Connect };
    static EndpointError bind(std::string text) { return EndpointError(Kind::Bind, std::move(text)); }
    static EndpointError connect(std::string text) { return EndpointError(Kind::Connect, std::move(text)); }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // "endpoint bind failed: {}" or "connect failed: {}".
    std::string fmt() const;

private:
    EndpointError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    std::string text_;
};

// TransportAddr: one way to reach an endpoint. Ordered Relay, Ip, Custom,
// then by content, which is the order of a PeerAddr's set.
struct TransportAddr {
    enum class Kind { Relay, Ip, Custom };
    Kind kind = Kind::Ip;
    std::string relay_url;     // Relay
    quic::SocketAddr ip;       // Ip
    std::string custom_json;   // Custom: the value's compact JSON text, kept as read

    static TransportAddr relay(std::string url) { return {Kind::Relay, std::move(url), {}, {}}; }
    static TransportAddr from_ip(const quic::SocketAddr& a) { return {Kind::Ip, {}, a, {}}; }
    auto operator<=>(const TransportAddr&) const = default;
    bool operator==(const TransportAddr&) const = default;
};

// PeerAddr: an endpoint's id and the transport addresses it is known at.
struct PeerAddr {
    IdentityPublicKey id;
    std::set<TransportAddr> addrs;

    // The Ip members, in the set's order.
    std::vector<quic::SocketAddr> ip_addrs() const;
    bool operator==(const PeerAddr&) const = default;
};

// {"id": <64 hex>, "addrs": [{"Ip": "127.0.0.1:5000"}, {"Relay": <url>}, ...]}.
json::Value peer_addr_to_json(const PeerAddr& addr);

// Reads the JSON form: an object with "id" and "addrs" in any order; other
// members are ignored. Errors (the JSON reader's texts): "missing field `{}`",
// "duplicate field `{}`" (in a tree that keeps repeated members), "invalid
// type: {}, expected struct PeerAddr" and the like for wrong shapes, the key
// texts of IdentityError for a bad "id", "unknown variant `{}`, expected one
// of `Relay`, `Ip`, `Custom`" for an element of another kind, "invalid socket
// address syntax" for a bad "Ip" text, "Custom address with a repeated
// member name" for a "Custom" value holding an object that names a member
// twice (in a tree that keeps repeated members).
json::Decoded<PeerAddr> peer_addr_from_json(const json::Value& v);

// Parses text with repeated members kept, then reads it as above. Errors: the
// parser's message, or those of peer_addr_from_json.
json::Decoded<PeerAddr> peer_addr_from_json_text(std::string_view text);

// The diagnostic rendering: "PeerAddr { id: <hex>, addrs: [Ip(127.0.0.1:5000)] }".
std::string peer_addr_display(const PeerAddr& addr);

// PeerAddrCodec: PeerAddr as a member type of the decoding engine.
struct PeerAddrCodec {
    using type = PeerAddr;
    json::Decoded<PeerAddr> read(const json::Value& v) const { return peer_addr_from_json(v); }
    json::Value write(const PeerAddr& a) const { return peer_addr_to_json(a); }
};

// The transport configuration bind installs: the layer's defaults, changed
// to send keep-alives every 15 s and to drop a connection idle for 60 s. A
// new one for every call, shared by the endpoint's connections.
std::shared_ptr<const quic::TransportConfig> endpoint_transport_config();

// NetEndpoint: a handle on one bound endpoint. Copies (clone) share it; the
// endpoint accepts while any handle lives. Safe to share between threads.
class NetEndpoint {
public:
    // Binds at once (the layer's sockets need no waiting); bind() is the same
    // as a task. Errors: EndpointError::Bind with the layer's text.
    static std::expected<NetEndpoint, EndpointError> bind_now(const Identity& identity, const RelayChoice& relay,
                                                              bool disable_local_discovery,
                                                              const std::vector<std::string>& alpns, BindMode mode);
    static rt::Task<std::expected<NetEndpoint, EndpointError>> bind(const Identity& identity, RelayChoice relay,
                                                                    bool disable_local_discovery,
                                                                    std::vector<std::string> alpns, BindMode mode);

    NetEndpoint clone() const { return *this; }
    // The own address: the id and the addresses the endpoint is bound at (an
    // unspecified bind address is listed as each local interface address of
    // its family). Never waits.
    PeerAddr addr() const;
    IdentityPublicKey public_key() const { return key_; }
    std::string id_hex() const;
    const quic::Endpoint& quic() const { return ep_; }

private:
    NetEndpoint(quic::Endpoint ep, IdentityPublicKey key) : ep_(std::move(ep)), key_(key) {}
    quic::Endpoint ep_;
    // The endpoint's id, checked once at bind: the check decodes a curve
    // point, which costs more than the rest of a status request.
    IdentityPublicKey key_;
};

// Connects to `peer` with one ALPN and waits for the handshake; the peer has
// proved the id in `peer`. Errors: EndpointError::Connect with the layer's text.
rt::Task<std::expected<quic::Connection, EndpointError>> connect(const NetEndpoint& ep, const PeerAddr& peer,
                                                                 std::string_view alpn);
// connect with "kiv-core/net/0".
rt::Task<std::expected<quic::Connection, EndpointError>> endpoint_dial(const NetEndpoint& ep, const PeerAddr& peer);
// The next incoming attempt before its handshake; none once the endpoint is
// closed. The caller completes the handshake (Incoming::accept) and reads the
// negotiated ALPN (Connection::alpn).
rt::Task<std::optional<quic::Incoming>> endpoint_accept(const NetEndpoint& ep);

// The connection's peer: its authenticated id and the remote address of its
// path while open (an empty set once closed).
PeerAddr peer_addr(const quic::Connection& conn);

// The peer's authenticated key. Cannot fail: the handshake checked it is an
// ed25519 key (a failure stops the thread).
IdentityPublicKey remote_public_key(const quic::Connection& conn);

}  // namespace kiv
