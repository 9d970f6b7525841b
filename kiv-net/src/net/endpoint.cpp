/*
 * Converts peer addresses between JSON and memory and wraps a QUIC endpoint keyed by an identity.
 * Text input is parsed keeping repeated members, so peer_addr_from_json can reject a repeated id
 * or addrs. Each address goes through transport_addr_from_json, and peer_addr_to_json writes the
 * same single-member-object shape back. NetEndpoint::bind_now builds the endpoint config from the
 * identity's secret key and the bind mode, and bind hands that finished result over as a task.
 * Dialing passes only the peer's Ip addresses. Remote and local ids are read as ed25519 keys, and
 * the thread is stopped if one is not valid.
 */
#include "net/endpoint.h"

#include <array>
#include <chrono>
#include <cstring>

#include "base/thread.h"
#include "json/parse.h"
#include "localsock/localsock.h"

namespace kiv {

namespace {

using namespace std::chrono_literals;

// Variant names listed in the unknown-variant error, in the same spelling the decoder matches.
constexpr std::array<std::string_view, 3> KINDS = {"Relay", "Ip", "Custom"};

// Accepts upper- and lower-case digits and returns -1 for any other character, which the caller
// treats as bad hex.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::expected<IdentityPublicKey, IdentityError> key_from_hex(const std::string& text) {
    // Rejecting odd lengths first keeps text[i + 1] in range inside the loop.
    if (text.size() % 2 != 0) return std::unexpected(IdentityError::bad_hex());
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_digit(text[i]);
        int lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::unexpected(IdentityError::bad_hex());
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    // The key must be exactly 32 bytes, which is 64 hex digits; for example, 62 digits fail with
    // bad_length(32, 31).
    if (bytes.size() != 32) return std::unexpected(IdentityError::bad_length(32, bytes.size()));
    return public_key_from_bytes(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

json::Decoded<TransportAddr> transport_addr_from_json(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(json::DecodeError::invalid_type(v, "enum TransportAddr"));
    const auto& members = v.get_ref<const json::Object&>();
    if (members.size() != 1)
        return std::unexpected(json::DecodeError::invalid_length(members.size(), "an object with one member"));
    const auto& [kind, value] = *members.begin();
    if (kind == "Relay") {
        if (!value.is_string()) return std::unexpected(json::DecodeError::invalid_type(value, "a string"));
        const auto& url = value.get_ref<const std::string&>();
        bool ok = (url.starts_with("https://") && url.size() > 8) || (url.starts_with("http://") && url.size() > 7);
        if (!ok) return std::unexpected(json::DecodeError::custom("invalid relay URL"));
        return TransportAddr::relay(url);
    }
    if (kind == "Ip") {
        if (!value.is_string()) return std::unexpected(json::DecodeError::invalid_type(value, "a string"));
        auto a = quic::SocketAddr::parse(value.get_ref<const std::string&>());
        if (!a) return std::unexpected(json::DecodeError::custom("invalid socket address syntax"));
        return TransportAddr::from_ip(*a);
    }
    if (kind == "Custom") {
        // Kept as text and read again when written: a repeated member would
        // come back merged, so what is kept would not be what goes out.
        if (json::has_duplicates(value))
            return std::unexpected(json::DecodeError::custom("Custom address with a repeated member name"));
        // The compact text is what is stored; when serializing fails, its message becomes the
        // decode error.
        auto text = json::to_compact(value);
        if (!text) return std::unexpected(json::DecodeError::custom(text.error()));
        TransportAddr t;
        t.kind = TransportAddr::Kind::Custom;
        t.custom_json = *text;
        return t;
    }
    // Any other member name is an unknown variant, reported with the three accepted names.
    return std::unexpected(json::DecodeError::unknown_variant(kind, KINDS));
}

rt::Task<std::expected<quic::Connection, EndpointError>> connect_impl(quic::Endpoint ep, quic::PeerId id,
                                                                      std::vector<quic::SocketAddr> addrs,
                                                                      std::string alpn) {
    auto r = co_await ep.connect(id, std::move(addrs), std::move(alpn));
    // A dial failure keeps only its text, wrapped as a connect error.
    if (!r) co_return std::unexpected(EndpointError::connect(r.error().text));
    co_return std::move(*r);
}

}  // namespace

std::string EndpointError::fmt() const {
    return (kind_ == Kind::Bind ? "endpoint bind failed: " : "connect failed: ") + text_;
}

std::vector<quic::SocketAddr> PeerAddr::ip_addrs() const {
    // Relay and Custom entries are skipped, so only Ip addresses reach a dial.
    std::vector<quic::SocketAddr> out;
    for (const auto& a : addrs)
        if (a.kind == TransportAddr::Kind::Ip) out.push_back(a.ip);
    return out;
}

json::Value peer_addr_to_json(const PeerAddr& addr) {
    json::Value o = json::Value::object();
    o["id"] = public_key_hex(addr.id);
    json::Value list = json::Value::array();
    for (const auto& a : addr.addrs) {
        json::Value e = json::Value::object();
        switch (a.kind) {
            case TransportAddr::Kind::Relay: e["Relay"] = a.relay_url; break;
            case TransportAddr::Kind::Ip: e["Ip"] = a.ip.to_string(); break;
            case TransportAddr::Kind::Custom: {
                auto v = json::parse(a.custom_json);
                // Stored Custom text that does not parse is written as JSON null.
                e["Custom"] = v ? *v : json::Value();
                break;
            }
        }
        list.push_back(std::move(e));
    }
    o["addrs"] = std::move(list);
    return o;
}

json::Decoded<PeerAddr> peer_addr_from_json(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(json::DecodeError::invalid_type(v, "struct PeerAddr"));
    std::optional<IdentityPublicKey> id;
    std::optional<std::set<TransportAddr>> addrs;
    // Members in arrival order, repeats included when the tree kept them.
    for (const auto& [name, value] : v.get_ref<const json::Object&>()) {
        if (name == "id") {
            if (id) return std::unexpected(json::DecodeError::duplicate_field("id"));
            if (!value.is_string()) return std::unexpected(json::DecodeError::invalid_type(value, "a string"));
            auto key = key_from_hex(value.get_ref<const std::string&>());
            if (!key) return std::unexpected(json::DecodeError::custom(key.error().fmt()));
            id = *key;
        } else if (name == "addrs") {
            if (addrs) return std::unexpected(json::DecodeError::duplicate_field("addrs"));
            if (!value.is_array()) return std::unexpected(json::DecodeError::invalid_type(value, "a sequence"));
            std::set<TransportAddr> set;
            for (const auto& e : value) {
                auto t = transport_addr_from_json(e);
                if (!t) return std::unexpected(t.error());
                // The set drops an address equal to one already inserted, so repeated entries
                // collapse without error.
                set.insert(std::move(*t));
            }
            addrs = std::move(set);
        }
    }
    // Members with other names are ignored; when both fields are missing, the id is reported
    // first.
    if (!id) return std::unexpected(json::DecodeError::missing_field("id"));
    if (!addrs) return std::unexpected(json::DecodeError::missing_field("addrs"));
    return PeerAddr{*id, std::move(*addrs)};
}

json::Decoded<PeerAddr> peer_addr_from_json_text(std::string_view text) {
    // keep_all keeps repeated member names in the tree, so the member loop can reject them instead
    // of silently keeping one.
    auto v = json::parse(text, json::Duplicates::keep_all);
    if (!v) return std::unexpected(json::DecodeError::custom(v.error().text));
    return peer_addr_from_json(*v);
}

std::string peer_addr_display(const PeerAddr& addr) {
    // Renders as e.g. "PeerAddr { id: <hex>, addrs: [Ip(...), Relay(...)] }" in the set's order.
    std::string out = "PeerAddr { id: " + public_key_hex(addr.id) + ", addrs: [";
    bool first = true;
    for (const auto& a : addr.addrs) {
        if (!first) out += ", ";
        first = false;
        switch (a.kind) {
            case TransportAddr::Kind::Relay: out += "Relay(" + a.relay_url + ")"; break;
            case TransportAddr::Kind::Ip: out += "Ip(" + a.ip.to_string() + ")"; break;
            case TransportAddr::Kind::Custom: out += "Custom(" + a.custom_json + ")"; break;
        }
    }
    return out + "] }";
}

std::shared_ptr<const quic::TransportConfig> endpoint_transport_config() {
    auto tc = std::make_shared<quic::TransportConfig>();
    tc->keep_alive_interval = 15s;
    // QUIC carries the idle timeout as a variable-length integer of milliseconds.
    constexpr auto idle = 60s;
    // The varint limit is 2^62; 60 s is 60000 ms, far below it, so the thread is stopped only if
    // the constant is changed past the limit.
    if (std::chrono::duration_cast<std::chrono::milliseconds>(idle).count() >= (std::int64_t{1} << 62))
        stop_thread("60s is a valid QUIC idle timeout");
    tc->max_idle_timeout = idle;
    return tc;
}

std::expected<NetEndpoint, EndpointError> NetEndpoint::bind_now(const Identity& identity, const RelayChoice& relay,
                                                                 bool disable_local_discovery,
                                                                 const std::vector<std::string>& alpns,
                                                                 BindMode mode) {
    // Relays and local-network discovery are not served by this layer; the
    // settings are accepted so that configurations stay valid.
    (void)relay;
    (void)disable_local_discovery;
    quic::EndpointConfig cfg;
    {
        // The block limits the secret bytes' lifetime to the copy into the endpoint seed.
        SecretKeyBytes sk = secret_bytes(identity);
        std::memcpy(cfg.seed.data(), sk.bytes().data(), cfg.seed.size());
    }
    cfg.alpns = alpns;
    std::vector<std::string> texts;
    switch (mode.tag) {
        // Default and Port bind the IPv4 and IPv6 wildcards, on port 0 or on the chosen port;
        // Loopback binds both loopback addresses on port 0.
        case BindMode::Tag::Default: texts = {"0.0.0.0:0", "[::]:0"}; break;
        case BindMode::Tag::Loopback: texts = {"127.0.0.1:0", "[::1]:0"}; break;
        case BindMode::Tag::Port:
            texts = {"0.0.0.0:" + std::to_string(mode.port), "[::]:" + std::to_string(mode.port)};
            break;
    }
    for (const auto& t : texts) {
        auto a = quic::SocketAddr::parse(t);
        // The fixed texts parse unless Port produced one that does not, and that case is reported
        // as a bind error.
        if (!a) return std::unexpected(EndpointError::bind("invalid socket address syntax"));
        cfg.bind_addrs.push_back(*a);
    }
    cfg.transport = endpoint_transport_config();
    // The lookup directory is set only when socket_dir yields a value; otherwise the config keeps
    // its default.
    if (auto dir = localsock::socket_dir()) cfg.lookup_dir = *dir + "/quic-endpoints";
    auto ep = quic::Endpoint::bind(cfg);
    if (!ep) return std::unexpected(EndpointError::bind(ep.error().text));
    auto key = public_key_from_bytes(std::span<const std::uint8_t, 32>(ep->id()));
    // The endpoint's id must read as an ed25519 key; if it does not, the thread is stopped instead
    // of returning an error.
    if (!key) stop_thread("endpoint id is not a valid ed25519 public key");
    return NetEndpoint(std::move(*ep), *key);
}

rt::Task<std::expected<NetEndpoint, EndpointError>> NetEndpoint::bind(const Identity& identity, RelayChoice relay,
                                                                      bool disable_local_discovery,
                                                                      std::vector<std::string> alpns, BindMode mode) {
    // Binding never waits, so the task only hands over the result.
    return [](std::expected<NetEndpoint, EndpointError> r) -> rt::Task<std::expected<NetEndpoint, EndpointError>> {
        co_return r;
    }(bind_now(identity, relay, disable_local_discovery, alpns, mode));
}

PeerAddr NetEndpoint::addr() const {
    PeerAddr out{public_key(), {}};
    for (const auto& a : ep_.local_addrs()) {
        // A wildcard bind address is expanded to every interface address of the same family on
        // that port; a specific address is listed as it is.
        if (a.is_unspecified()) {
            for (const auto& i : quic::interface_addrs(a.v6, a.port)) out.addrs.insert(TransportAddr::from_ip(i));
        } else {
            out.addrs.insert(TransportAddr::from_ip(a));
        }
    }
    return out;
}

std::string NetEndpoint::id_hex() const { return public_key_hex(public_key()); }

rt::Task<std::expected<quic::Connection, EndpointError>> connect(const NetEndpoint& ep, const PeerAddr& peer,
                                                                 std::string_view alpn) {
    // The peer is dialed by its key bytes, using only its Ip addresses.
    return connect_impl(ep.quic(), public_key_bytes(peer.id), peer.ip_addrs(), std::string(alpn));
}

rt::Task<std::expected<quic::Connection, EndpointError>> endpoint_dial(const NetEndpoint& ep, const PeerAddr& peer) {
    return connect(ep, peer, ALPN_NET);
}

rt::Task<std::optional<quic::Incoming>> endpoint_accept(const NetEndpoint& ep) { return ep.quic().accept(); }

IdentityPublicKey remote_public_key(const quic::Connection& conn) {
    quic::PeerId id = conn.remote_id();
    auto key = public_key_from_bytes(std::span<const std::uint8_t, 32>(id));
    // A remote id that is not a valid ed25519 key stops the thread; there is no error return.
    if (!key) stop_thread("peer id is not a valid ed25519 public key");
    return *key;
}

PeerAddr peer_addr(const quic::Connection& conn) {
    PeerAddr out{remote_public_key(conn), {}};
    // Every remote address of the connection is recorded as an Ip entry, and duplicates collapse
    // in the set.
    for (const auto& a : conn.remote_addrs()) out.addrs.insert(TransportAddr::from_ip(a));
    return out;
}

}  // namespace kiv
