#pragma once
// Plain values of the QUIC endpoint layer: peer ids, transport settings,
// endpoint settings, why a connection closed and why one was never made.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quic/addr.h"

namespace kiv::quic {

// PeerId: an endpoint's 32-byte ed25519 public key, authenticated by the
// handshake; the only identity a connection reports.
using PeerId = std::array<std::uint8_t, 32>;

// The 64 lower-case hexadecimal characters of an id.
std::string peer_id_hex(const PeerId& id);

// TransportConfig: the QUIC transport settings an endpoint installs on every
// connection. Defaults are this layer's; callers change what they need.
//
// What unread streams hold: a stream's credit goes back to its sender only as
// the application reads, so a stream nobody reads holds at most its own
// receive window of bytes (stream_receive_window, which the library widens,
// while reads keep up on a path that needs it, up to the larger of that and
// 16 MiB). The connection's credit goes back as bytes arrive, so unread
// streams never hold up the others: the connection window bounds only what
// is on its way. A peer stream's place is given back only once what it
// received has been read or let go, so one connection's unread streams hold
// at most one window for each of the peer's max_concurrent_bidi_streams
// streams and for each stream this side opened and leaves unread.
struct TransportConfig {
    // Keep-alive packets on an established connection with nothing to send;
    // zero turns them off.
    std::chrono::milliseconds keep_alive_interval{0};
    std::chrono::milliseconds max_idle_timeout{30000};
    std::uint64_t stream_receive_window = 2u << 20;
    std::uint64_t connection_receive_window = 8u << 20;
    std::uint64_t max_concurrent_bidi_streams = 100;
};

// How long an accepted attempt's handshake may take: one that has not
// completed by then ends (TimedOut). A handshake whose dialer hears it takes
// a few round trips; this leaves room for slow and lossy paths. Dials have
// no such bound: their caller's is the only one.
inline constexpr std::chrono::seconds ACCEPT_HANDSHAKE_TIMEOUT{10};
// The most accepted handshakes an endpoint has in progress at once, and the
// most from one source address: past either, a new attempt's Initial is
// dropped and gets no state (its dialer sends it again a little later). A
// host takes a few peers at a time (all of them at once after a network
// change, far fewer than this); several peers behind one NAT share an
// address, and a flood from one address holds an eighth of the room at most,
// so the others still get in.
inline constexpr std::size_t MAX_HANDSHAKES_IN_PROGRESS = 256;
inline constexpr std::size_t MAX_HANDSHAKES_PER_SOURCE = 32;

// EndpointConfig: what bind needs. The seed is wiped when the config goes.
struct EndpointConfig {
    std::array<std::uint8_t, 32> seed{};
    // Accepted protocol identifiers, in order of preference; each 1 to 31 bytes.
    std::vector<std::string> alpns;
    // Local addresses to bind, each with port 0 for an OS-chosen port.
    std::vector<SocketAddr> bind_addrs;
    std::shared_ptr<const TransportConfig> transport;
    // The machine-local address directory: the endpoint keeps one entry there
    // while it lives, and dials without addresses look there after the
    // endpoints of this process. Empty: no directory.
    std::string lookup_dir;

    EndpointConfig() = default;
    EndpointConfig(const EndpointConfig&) = default;
    EndpointConfig& operator=(const EndpointConfig&) = default;
    ~EndpointConfig();
};

// The longest close reason sent to a peer: a close frame must fit in one
// packet, so a longer reason is cut to this many bytes.
inline constexpr std::size_t MAX_CLOSE_REASON = 1024;

// CloseInfo: why a connection ended.
struct CloseInfo {
    enum class Kind {
        Local,             // this side closed it (close() or the last handle went)
        PeerApplication,   // the peer closed it with an application code
        PeerTransport,     // the peer closed it with a transport error
        TimedOut,          // idle timeout or handshake timeout
        Failed,            // a local protocol or TLS failure
    };
    Kind kind = Kind::Local;
    std::uint64_t code = 0;
    std::string reason;

    // "closed locally", "closed by peer: 0: met", "timed out", ...
    std::string fmt() const;
};

// Error: why a bind, a dial or the handshake of an incoming attempt failed.
// The kind is for callers that branch on it; the text is the display form.
struct Error {
    enum class Kind {
        Config,     // settings this layer cannot use: no or a malformed ALPN, no bind address
        Socket,     // the system refused a socket or a bind
        NoAddress,  // no address known for the peer, or no local socket reaches it
        PeerAuth,   // the peer's key is missing, not ed25519, or not the dialed id
        Refused,    // the peer refused the handshake; the text names its TLS alert
        Tls,        // this side's TLS set-up failed, or it refused the peer's hello
        TimedOut,   // the handshake did not finish in time
        Closed,     // either side closed the attempt before it was established
        Protocol,   // a QUIC protocol or library failure
    };
    Kind kind = Kind::Protocol;
    std::string text;

    const std::string& fmt() const { return text; }
};

}  // namespace kiv::quic
