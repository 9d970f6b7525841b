#pragma once
// The network host: one QUIC endpoint, its asynchronous runtime and the shared
// state of its peer connections (connection table, stream table, presence
// log). Its tasks accept mesh connections (after the seed proof when a subnet
// source is configured) and read the streams, hand pairing connections to the
// pairing responder (net/pairing/responder.h) and serve the meet host's
// rendezvous endpoints (net/pairing/meet.h); a broker reaches it through the
// NetHost interface, whose peer operations hold their caller on the runtime
// until they finish or the dial timeout passes. Stream data, stream ends and
// connections coming and going are reported to NetSubscriber objects
// (net/netlog.h), never written anywhere by the host itself.
//
// A stalled stream (its subscriber has no room) costs only itself: on the
// host that receives it, its reader holds back the one chunk it read (at most
// STREAM_CHUNK_MAX bytes) and the connection holds what arrived unread, at
// most the stream's QUIC receive window (2 MiB, up to 16 MiB once the
// library has widened it for a fast path; quic/types.h), while the
// connection's credit goes on to its other streams at their own speed; on
// the sending host its sends wait with the 4 MiB its send buffer holds. So
// one connection's stalled streams hold at most that much each, for at most
// as many streams as are open on it (100 each way). A loopback stream holds
// at most its pipe's 64 KiB, or one larger send, and the chunk.
//
// Lock order: `streams` before a stream log; a log (or the presence log)
// before whatever its subscriber locks; `loopback` before `conns`; `conns`
// and the presence log are never held together.
#include <chrono>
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
#include "json/value.h"
#include "keys/identity.h"
#include "net/endpoint.h"
#include "net/mesh/seedproofx.h"
#include "net/netlog.h"
#include "net/pairing/codes.h"
#include "net/pairing/joiner.h"

namespace kiv {

inline constexpr std::uint64_t DEFAULT_DIAL_TIMEOUT_MS = 10000;
inline constexpr std::size_t STREAM_CHUNK_MAX = 65536;

// NetHostConfig: what NetHost::start consumes. `make` fills the defaults: no
// relays, loopback bind, no local discovery, no subnet source, and
// PairingEnv::make for the pairing hosts and the meet host (whose clock and
// data folder follow `pairing`), so a joiner introduces itself, and is
// recorded, by this machine's label and id.
struct NetHostConfig {
    RelayChoice relay = RelayChoice::disabled();
    Identity secret_key;
    std::optional<MeshSubnetSource> mesh_subnets;
    BindMode bind_mode = BindMode::loopback();
    bool disable_local_discovery = true;
    PairingEnv pairing = PairingEnv::make();

    static NetHostConfig make(Identity key) {
        return NetHostConfig{RelayChoice::disabled(), std::move(key), std::nullopt, BindMode::loopback(), true,
                             PairingEnv::make()};
    }
};

// A registered connection: its id and the peer's public key in hex.
struct NetConnRef {
    std::uint64_t conn_id = 0;
    std::string remote_id_hex;
};

// NetHost: what a broker needs of the network host it may own. The host
// implements it; a broker and its tests with a scripted host use only this.
//
// Every blocking operation here is called from a plain thread and blocks it
// for one operation at a time; none may be called from a task of the host's
// own runtime. Errors are I/O errors whose text is the whole message the
// broker passes on to its client ("no such conn {}" and "no such stream {}"
// of kind not found; the dial-timeout bound, a failed seed proof and library
// texts of kind other).
class NetHost {
public:
    virtual ~NetHost() = default;

    // Starts the network host: turns the time-server correction on for any
    // bind mode but loopback (off for loopback) and, once bound with it on,
    // starts the ceremony clock's refresh (net/pairing/clock.h). Errors:
    // kind other "endpoint bind failed: {}" with the endpoint library's text.
    static IoResult<std::shared_ptr<NetHost>> start(NetHostConfig config);

    // Status.
    virtual std::uint64_t conn_count() const = 0;  // the loopback connection included
    virtual std::string node_id_hex() const = 0;
    virtual json::Value local_addr() const = 0;  // null when the address cannot be shown
    virtual std::optional<std::string> conn_remote_id_hex(std::uint64_t conn_id) const = 0;
    // Null for an unknown id, the loopback connection, or an address without transport addresses.
    virtual json::Value conn_remote_addr(std::uint64_t conn_id) const = 0;

    virtual void set_dial_timeout(std::chrono::milliseconds bound) = 0;
    virtual std::chrono::milliseconds dial_timeout() const = 0;

    // Checks that a JSON value is a peer address (the form of local_addr).
    // Error: the converter's text.
    virtual std::expected<void, std::string> check_peer_addr(const json::Value& addr) const = 0;

    // Bounded operations (by the dial timeout).
    // `addr` has passed check_peer_addr.
    virtual IoResult<NetConnRef> dial(const json::Value& addr) = 0;
    virtual IoResult<std::uint64_t> open_stream(std::uint64_t conn_id) = 0;
    virtual IoResult<void> send_stream(std::uint64_t stream_id, std::span<const std::uint8_t> bytes, bool finish) = 0;
    // The one loopback connection, made on first use; its remote id is the host's own key.
    virtual IoResult<NetConnRef> dial_loopback() = 0;
    // Unbounded: runs the joiner (net/pairing/joiner.h) until it finishes.
    // `responder_addr` has passed check_peer_addr.
    virtual PairJoinOutcome pair_join(const std::string& subnet, const PairingCode& code,
                                      const std::optional<json::Value>& responder_addr) = 0;

    // Operation tables (in memory, for the life of the host).
    virtual void record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) = 0;
    virtual std::optional<std::uint64_t> dialed_conn(std::uint64_t op_id) const = 0;
    virtual void record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id) = 0;
    virtual std::optional<std::uint64_t> opened_stream(std::uint64_t op_id) const = 0;

    // Streams and presence. A subscription replaces the previous subscriber;
    // an unsubscribe clears a slot only when it holds this very subscriber; a
    // subscriber without room keeps its slot and slows the stream's reader
    // (net/netlog.h).
    // subscribe_stream errors: not found "no such stream {}".
    virtual IoResult<void> subscribe_stream(std::uint64_t stream_id, const NetSubscriberRef& subscriber,
                                            std::uint64_t from_seq) = 0;
    virtual void unsubscribe_stream(std::uint64_t stream_id, const NetSubscriberRef& subscriber) = 0;
    virtual void subscribe_presence(const NetSubscriberRef& subscriber, std::uint64_t from_seq) = 0;
    virtual void unsubscribe_presence(const NetSubscriberRef& subscriber) = 0;
    // Every stream ever opened or accepted, in no particular order. A stream
    // is listed as finished once its reader has ended, however it ended; its
    // subscriber is told how (NetStreamEnd::cause): the peer's finish, a
    // reset, or the loss of its connection.
    virtual std::vector<NetStreamInfo> list_streams() const = 0;

    // Wedge traces: the count the host's lines show as drain_appends, read
    // through `count` (the broker's, which hands it over at bind); 0 until
    // one is given.
    virtual void set_drain_count(std::uint64_t (*count)()) = 0;
};

struct NetHostShared;

// QuicNetHost: the network host behind the NetHost interface. Made only by
// NetHost::start; lives until the process exits (a test may release it,
// which stops its runtime and its tasks).
class QuicNetHost final : public NetHost {
public:
    explicit QuicNetHost(std::shared_ptr<NetHostShared> shared);
    ~QuicNetHost() override;

    std::uint64_t conn_count() const override;
    std::string node_id_hex() const override;
    json::Value local_addr() const override;
    std::optional<std::string> conn_remote_id_hex(std::uint64_t conn_id) const override;
    json::Value conn_remote_addr(std::uint64_t conn_id) const override;

    void set_dial_timeout(std::chrono::milliseconds bound) override;
    std::chrono::milliseconds dial_timeout() const override;

    std::expected<void, std::string> check_peer_addr(const json::Value& addr) const override;

    // Errors (kind other): "connect failed: {}", "seed-proof failed: peer is
    // not a subnet member", the bound's text; a peer address that does not
    // read: the reader's text.
    IoResult<NetConnRef> dial(const json::Value& addr) override;
    // Errors: not found "no such conn {}"; the bound's text; the library's text.
    IoResult<std::uint64_t> open_stream(std::uint64_t conn_id) override;
    // The bytes join the stream whole or not at all: the send waits, up to
    // the bound, for room for all of them beside what the stream still holds
    // (QUIC: 4 MiB not yet acknowledged; a loopback pipe: 64 KiB not yet
    // read), or for a send larger than that until it holds nothing. A send
    // whose bytes fail to join has put none of them on the stream, which
    // stays usable: a retry sends them once. (Its finish can fail after they
    // joined only when the stream itself has ended.) A send that succeeds
    // reaches the peer's log, in order, while the connection lives. Errors:
    // not found "no such stream {}"; the bound's text; the QUIC library's
    // text, or the in-memory pipe's error on a loopback stream.
    IoResult<void> send_stream(std::uint64_t stream_id, std::span<const std::uint8_t> bytes, bool finish) override;
    IoResult<NetConnRef> dial_loopback() override;
    // Errors: those of run_joiner; Other with the reader's text for an
    // address that does not read.
    PairJoinOutcome pair_join(const std::string& subnet, const PairingCode& code,
                              const std::optional<json::Value>& responder_addr) override;

    void record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) override;
    std::optional<std::uint64_t> dialed_conn(std::uint64_t op_id) const override;
    void record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id) override;
    std::optional<std::uint64_t> opened_stream(std::uint64_t op_id) const override;

    IoResult<void> subscribe_stream(std::uint64_t stream_id, const NetSubscriberRef& subscriber,
                                    std::uint64_t from_seq) override;
    void unsubscribe_stream(std::uint64_t stream_id, const NetSubscriberRef& subscriber) override;
    void subscribe_presence(const NetSubscriberRef& subscriber, std::uint64_t from_seq) override;
    void unsubscribe_presence(const NetSubscriberRef& subscriber) override;
    std::vector<NetStreamInfo> list_streams() const override;

    void set_drain_count(std::uint64_t (*count)()) override;

    // The presence events still held, oldest first (for inspection).
    std::vector<NetPresenceRecord> presence_events() const;
    // Handshakes of accepted attempts in progress on the endpoint now (for
    // inspection).
    std::size_t handshakes_in_progress() const;

private:
    // What set_drain_count gave, read now; 0 while none was given.
    std::uint64_t drain_count() const;

    std::shared_ptr<NetHostShared> s_;
};

}  // namespace kiv
