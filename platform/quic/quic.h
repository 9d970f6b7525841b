#pragma once
// The peer-to-peer QUIC endpoint: UDP sockets, TLS 1.3 with raw ed25519 keys
// on both sides, connections and bidirectional streams. Each endpoint runs
// its own event-loop thread; every operation here may be called from any
// thread and every waiting one is a Task for the runtime kit (rt). A waiting
// operation that is aborted leaves nothing half done behind: a dial is
// abandoned, an open stream is released, unread data stays readable.
//
// Handles: Endpoint and Connection are shared handles (copies share one
// object). An endpoint accepts while any Endpoint handle lives; a connection
// stays open while any Connection, Incoming or stream handle of it lives, and
// is closed (code 0, empty reason) when the last goes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "quic/types.h"
#include "rt/stream.h"
#include "rt/task.h"

namespace kiv::quic {

namespace detail {
class EndpointCore;
class ConnRef;
class StreamCore;
}  // namespace detail

// The largest chunk read_chunk hands out by default.
inline constexpr std::size_t MAX_CHUNK = 65536;

// SendStream: the sending half of a bidirectional stream. Dropping it
// unfinished resets the stream, so the peer never mistakes a cut-off message
// for a whole one. Operations must not overlap on one half.
class SendStream final : public rt::ByteWriter {
public:
    SendStream(std::shared_ptr<detail::ConnRef> conn, std::shared_ptr<detail::StreamCore> s);
    SendStream(SendStream&& o) noexcept;
    SendStream& operator=(SendStream&& o) noexcept;
    ~SendStream() override;

    // Puts all of `data` on the stream at once: it waits, as the peer
    // acknowledges and grants credit, until the bytes fit beside those the
    // stream's send buffer (4 MiB) still holds, or for a write larger than
    // that until the buffer is empty. A write aborted while it waits has put
    // none of its bytes on the stream, so the stream goes on as if it had
    // never been made. Once it has succeeded its bytes reach the peer, in
    // order, while the connection lives and the stream is neither stopped by
    // the peer nor dropped unfinished. The bytes must stay valid until the
    // task ends. Errors (kind other): "stream already finished", a stream the
    // peer stopped or reset, "connection lost: ..." once the connection ended.
    rt::Task<IoResult<void>> write_all(std::span<const std::byte> data) override;
    // Ends the sending direction. Errors as write_all; a second finish gives
    // "stream already finished".
    rt::Task<IoResult<void>> finish() override;
    std::int64_t id() const;

private:
    void release();
    std::shared_ptr<detail::ConnRef> conn_;
    std::shared_ptr<detail::StreamCore> s_;
};

// RecvStream: the receiving half. The stream's credit goes back to the peer
// only as data is read, so a slow reader slows the sender of this stream, and
// holds at most the stream's receive window unread (TransportConfig says the
// bound); the connection's other streams go on. Dropping it before the end
// asks the peer to stop sending.
class RecvStream final : public rt::ByteReader {
public:
    RecvStream(std::shared_ptr<detail::ConnRef> conn, std::shared_ptr<detail::StreamCore> s);
    RecvStream(RecvStream&& o) noexcept;
    RecvStream& operator=(RecvStream&& o) noexcept;
    ~RecvStream() override;

    // Some bytes (at least one), or 0 at the end of the stream. Data that
    // arrived before a reset or a connection loss is still handed out; then
    // the error (kind other): "stream reset by peer with code N",
    // "connection lost: ...".
    rt::Task<IoResult<std::size_t>> read_some(std::span<std::byte> buf) override;
    // Fills `buf`. Errors: UnexpectedEof when the stream ends first; as read_some.
    rt::Task<IoResult<void>> read_exact(std::span<std::byte> buf);
    // The next received bytes, at most `max` (0 is taken as 1), once there
    // are some; none at the end of the stream. Nothing is held for them while
    // it waits: the chunk is made when they are there, exactly as long as
    // they are, and filled by one copy. Errors: as read_some.
    rt::Task<IoResult<std::optional<std::vector<std::uint8_t>>>> read_chunk(std::size_t max = MAX_CHUNK);
    // Everything up to the end. Errors: InvalidData when more than `limit`
    // bytes arrive; as read_some.
    rt::Task<IoResult<std::vector<std::byte>>> read_to_end(std::size_t limit);
    // The bytes received and not yet read.
    std::size_t buffered() const;
    std::int64_t id() const;

private:
    void release();
    std::shared_ptr<detail::ConnRef> conn_;
    std::shared_ptr<detail::StreamCore> s_;
};

// BiStream: both halves of one bidirectional stream.
struct BiStream {
    SendStream send;
    RecvStream recv;
};

// Connection: an established, mutually authenticated connection.
class Connection {
public:
    explicit Connection(std::shared_ptr<detail::ConnRef> ref);

    // The peer's authenticated key.
    PeerId remote_id() const;
    // The negotiated protocol identifier.
    std::string alpn() const;
    // The peer's transport address while the connection is open (else empty).
    std::vector<SocketAddr> remote_addrs() const;

    // Opens a bidirectional stream (the peer learns of it with the first
    // bytes sent). It never waits for the peer: with as many streams open as
    // the peer allows, it fails at once, and the peer allows one more as one
    // of them has ended in both directions. Errors (kind other): "the peer
    // allows at most N open streams on this connection", "connection lost:
    // ...".
    rt::Task<IoResult<BiStream>> open_bi() const;
    // The next stream the peer opened. Errors: "connection lost: ...".
    rt::Task<IoResult<BiStream>> accept_bi() const;
    // Closes with an application code and reason; waiting operations fail.
    // The peer gets at most the first MAX_CLOSE_REASON bytes of the reason.
    void close(std::uint64_t code, std::string_view reason) const;
    // Waits until the connection is closed for any reason; any number of
    // tasks may wait.
    rt::Task<CloseInfo> closed() const;

    // True when both handles name the same connection.
    bool same_as(const Connection& o) const { return ref_ == o.ref_; }

private:
    std::shared_ptr<detail::ConnRef> ref_;
};

// Incoming: a connection attempt whose handshake may still be running.
// Dropping it refuses the attempt.
class Incoming {
public:
    explicit Incoming(std::shared_ptr<detail::ConnRef> ref);
    // Waits for the handshake. Errors: PeerAuth (the dialer presented no
    // usable key), Tls ("no common ALPN"), TimedOut ("handshake timed out":
    // not completed within ACCEPT_HANDSHAKE_TIMEOUT), Closed (the dialer gave
    // up, or the endpoint stopped accepting: "closed locally with code 2
    // (refused)"), Protocol.
    rt::Task<std::expected<Connection, Error>> accept();
    std::vector<SocketAddr> remote_addrs() const;
    // Turns the attempt away now with an application code and reason, as
    // Connection::close does (a dialer still in its handshake may learn only
    // that it was closed). Does nothing after accept.
    void close(std::uint64_t code, std::string_view reason) const;

private:
    std::shared_ptr<detail::ConnRef> ref_;
};

// Endpoint: a bound QUIC endpoint with its own id and accepted ALPN list.
// A connection's datagrams all leave from the local address it was reached
// at (a dialed one's: its route's source), whatever address the endpoint is
// bound to, and are never fragmented: they grow from 1200 bytes only as far
// as the path carries them whole.
class Endpoint {
public:
    // Binds every configured address. Errors: Config ("no ALPN
    // identifiers", "bad ALPN identifier \"x\"", "no bind address"), Socket
    // ("bind 127.0.0.1:0: Address already in use (os error 98)"), Tls (the
    // credentials could not be made).
    static std::expected<Endpoint, Error> bind(const EndpointConfig& cfg);

    const PeerId& id() const;
    // The bound addresses with their actual ports.
    std::vector<SocketAddr> local_addrs() const;

    // Dials `peer` at its addresses `addrs` (none given: the address lookup
    // of endpoints bound in this process and on this machine) and waits until
    // a handshake that proves `peer` is confirmed. The addresses are tried in
    // their order: the next one starts when the ones before have failed, or
    // have had no answer for a quarter of a second; an address that reaches
    // another key, has no local socket or no route only drops out, and an
    // IPv4-mapped IPv6 one is dialed as the IPv4 address it stands for. There is
    // no time limit but the caller's (and the idle timeout of a path that
    // stays silent that long). When every address failed, the error is the
    // one that says most: an answer of the dialed peer's before another key,
    // before no answer at all. A peer that closes the connection in the same
    // read that confirmed the handshake still gives the connection: it is
    // already closed, and its first use says why. Errors: NoAddress ("no address known for
    // endpoint <hex>", "no local socket can reach <addr>", "no route to
    // <addr>"), Config ("bad ALPN identifier"), PeerAuth ("peer is not the
    // dialed endpoint id"), Refused ("peer refused the handshake: no
    // application protocol"), Tls, TimedOut ("timed out"), Closed, Protocol.
    rt::Task<std::expected<Connection, Error>> connect(const PeerId& peer, std::vector<SocketAddr> addrs,
                                                       std::string alpn) const;
    // The next incoming attempt, before its handshake completes; none once
    // the endpoint no longer accepts.
    rt::Task<std::optional<Incoming>> accept() const;
    // The accepted handshakes in progress now: begun, and neither completed
    // nor ended.
    std::size_t handshakes_in_progress() const;

private:
    struct Shared;
    explicit Endpoint(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    std::shared_ptr<Shared> s_;
};

}  // namespace kiv::quic
