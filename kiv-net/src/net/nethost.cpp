#include "net/nethost.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/diag.h"
#include "base/thread.h"
#include "base/wedge_trace.h"
#include "net/bounded.h"
#include "net/pairing/clock.h"
#include "net/pairing/meet.h"
#include "net/pairing/responder.h"
#include "quic/quic.h"
#include "rt/duplex.h"
#include "rt/runtime.h"
#include "rt/sync.h"

namespace kiv {

// ---------------------------------------------------------------- shared state

// ConnEntry: one registered connection; the loopback connection has no QUIC connection.
struct ConnEntry {
    std::optional<quic::Connection> connection;
    std::string remote_id_hex;
};

// StreamEntry: one stream of the stream table.
struct StreamEntry {
    std::string remote_id_hex;
    std::shared_ptr<StreamLog> log;
    std::uint64_t conn_id = 0;
    rt::AsyncMutex writer_mutex;  // one send at a time
    std::unique_ptr<rt::ByteWriter> writer;
    bool initiated_locally = false;
};

// NetState: what the host and all its tasks share.
struct NetState {
    rt::RuntimeHandle rt;
    std::shared_ptr<PresenceLog> presence = std::make_shared<PresenceLog>();
    std::atomic<std::uint64_t> next_conn_id{1};
    std::mutex conns_mutex;
    std::map<std::uint64_t, ConnEntry> conns;
    std::atomic<std::uint64_t> next_stream_id{1};
    std::mutex streams_mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<StreamEntry>> streams;
    std::size_t stream_log_cap = STREAM_LOG_CAP;
};

struct StoreSlot {
    std::mutex mutex;
    std::optional<SeedProofStore> store;
};

// NetHostShared: the host's fields. The runtime is declared first so that it
// is released last, after everything that runs on it.
struct NetHostShared {
    std::shared_ptr<rt::Runtime> runtime;
    NetEndpoint endpoint;
    std::shared_ptr<NetState> state;
    std::shared_ptr<StoreSlot> seed_proof_store = std::make_shared<StoreSlot>();
    mutable std::mutex dial_ops_mutex;
    std::map<std::uint64_t, std::uint64_t> dial_ops;
    mutable std::mutex stream_open_ops_mutex;
    std::map<std::uint64_t, std::uint64_t> stream_open_ops;
    IdentityPublicKey public_key;
    std::optional<MeshSubnetSource> mesh_subnets;
    std::mutex loopback_mutex;
    std::optional<std::uint64_t> loopback_conn;
    std::atomic<std::uint64_t> dial_timeout_ms{DEFAULT_DIAL_TIMEOUT_MS};
    std::shared_ptr<PairingSlot> pairing_slot = std::make_shared<PairingSlot>();
    PairingEnv pairing;
    std::atomic<std::uint64_t (*)()> drain_count{nullptr};

    NetHostShared(std::shared_ptr<rt::Runtime> rt, NetEndpoint ep, IdentityPublicKey key,
                  std::optional<MeshSubnetSource> subnets, PairingEnv pairing_env)
        : runtime(std::move(rt)),
          endpoint(std::move(ep)),
          state(std::make_shared<NetState>()),
          public_key(key),
          mesh_subnets(std::move(subnets)),
          pairing(std::move(pairing_env)) {
        state->rt = runtime->handle();
    }
};

namespace {

json::Value endpoint_addr_json(const NetEndpoint& ep) { return peer_addr_to_json(ep.addr()); }

// A QUIC stream's chunk goes into the log as it is: it was read for it.
bool log_chunk(StreamLog& log, std::vector<std::uint8_t>& bytes) { return log.append(bytes); }
bool log_chunk(StreamLog& log, const std::vector<std::byte>& bytes) {
    return log.append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Waits until the log's subscriber is owed nothing more, or has left. A
// coroutine of its own, so that a reader keeps no room for the wait in its
// frame while it does not wait (a host keeps a reader per stream).
rt::Task<void> room_in(StreamLog& log) {
    rt::Completion<bool> room;
    if (log.wait_for_room([room] { (void)room.set(true); })) (void)co_await room.wait();
}

// How a read error ended a stream. The transport says a lost connection in
// its text alone ("connection lost: ..."); every other read error is the
// stream's own reset.
NetStreamEndCause end_cause_of(const IoError& error) {
    return error.text.starts_with("connection lost") ? NetStreamEndCause::ConnectionLost : NetStreamEndCause::Reset;
}

// Logs what `reader` hands out until its end, one chunk a read. Either kind
// of stream waits for a chunk without a buffer, so its idle streams hold
// none. A subscriber that has no room for what it is owed holds the chunk
// just read back, and the reader reads nothing more until the subscriber
// has caught up (or left): the peer's sends then wait for the credit a read
// gives back (a pipe partner for room in the pipe). It waits as a task,
// never holding its worker; with no subscriber it never waits. Only the
// peer's finish ends the log as a clean end; a read error ends it with its
// cause and the transport's text, so that no subscriber takes a broken
// stream for a whole one.
template <class Reader>
rt::Task<void> read_stream(Reader reader, std::shared_ptr<StreamLog> log) {
    for (;;) {
        auto chunk = co_await reader.read_chunk(STREAM_CHUNK_MAX);
        if (!chunk) {
            const NetStreamEndCause cause = end_cause_of(chunk.error());
            log->finish(cause, std::move(chunk.error().text));
            co_return;
        }
        if (!*chunk) break;
        while (!log_chunk(*log, **chunk)) co_await room_in(*log);
    }
    log->finish();
}

template <class Reader>
std::uint64_t register_stream(const std::shared_ptr<NetState>& state, std::uint64_t conn_id,
                              const std::string& remote_id_hex, std::unique_ptr<rt::ByteWriter> writer,
                              Reader reader, bool initiated_locally) {
    std::uint64_t id = state->next_stream_id.fetch_add(1, std::memory_order_relaxed);
    auto entry = std::make_shared<StreamEntry>();
    entry->remote_id_hex = remote_id_hex;
    entry->log = std::make_shared<StreamLog>(id, state->stream_log_cap);
    entry->conn_id = conn_id;
    entry->writer = std::move(writer);
    entry->initiated_locally = initiated_locally;
    std::shared_ptr<StreamLog> log = entry->log;
    {
        std::lock_guard lock(state->streams_mutex);
        state->streams.emplace(id, std::move(entry));
    }
    (void)state->rt.spawn(read_stream(std::move(reader), std::move(log)));
    return id;
}

std::uint64_t register_quic_stream(const std::shared_ptr<NetState>& state, std::uint64_t conn_id,
                                   const std::string& remote_id_hex, quic::BiStream stream, bool initiated_locally) {
    return register_stream(state, conn_id, remote_id_hex, std::make_unique<quic::SendStream>(std::move(stream.send)),
                           std::move(stream.recv), initiated_locally);
}

rt::Task<void> accept_streams(quic::Connection conn, std::string remote_id_hex, std::shared_ptr<NetState> state,
                              std::uint64_t conn_id) {
    for (;;) {
        auto stream = co_await conn.accept_bi();
        if (!stream) co_return;
        register_quic_stream(state, conn_id, remote_id_hex, std::move(*stream), false);
    }
}

rt::Task<void> watch_connection(quic::Connection conn, std::string remote_id_hex, std::shared_ptr<NetState> state,
                                std::uint64_t conn_id) {
    (void)co_await conn.closed();
    {
        std::lock_guard lock(state->conns_mutex);
        state->conns.erase(conn_id);
    }
    state->presence->push("disconnected", conn_id, remote_id_hex);
}

// Enters an authenticated connection: table entry, "connected", then its
// watcher and stream acceptor. No waiting point, so a bound that fires
// around it finds the connection either wholly registered or not at all.
NetConnRef register_connection(const std::shared_ptr<NetState>& state, const quic::Connection& conn) {
    std::string hex = public_key_hex(remote_public_key(conn));
    std::uint64_t id = state->next_conn_id.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(state->conns_mutex);
        state->conns.emplace(id, ConnEntry{conn, hex});
    }
    state->presence->push("connected", id, hex);
    (void)state->rt.spawn(watch_connection(conn, hex, state, id));
    (void)state->rt.spawn(accept_streams(conn, hex, state, id));
    return NetConnRef{id, hex};
}

// The pairing side of a host, as its accept path hands it on.
struct PairingSide {
    std::shared_ptr<PairingSlot> slot;
    PairingEnv env;
};

rt::Task<void> serve_incoming(quic::Incoming incoming, std::shared_ptr<NetState> state,
                              std::optional<MeshSubnetSource> source, std::optional<SeedProofStore> store,
                              IdentityPublicKey own_key, json::Value own_addr, PairingSide pairing) {
    auto conn = co_await incoming.accept();
    if (!conn) co_return;
    if (conn->alpn() == ALPN_PAIR) {
        // Never registered: a pairing connection lives only in its responder.
        co_await run_responder(std::move(*conn), own_key, std::move(pairing.slot), std::move(pairing.env));
        co_return;
    }
    if (source) {
        std::vector<MeshSubnet> subnets = (*source)();
        auto proven = co_await seed_proof(*conn, public_key_bytes(own_key), ProofRole::Acceptor, std::move(subnets),
                                          std::move(store), std::move(own_addr));
        if (!proven) co_return;
    }
    (void)register_connection(state, *conn);
}

// One step of the accept loop: a failure thrown in it (an allocation that
// failed, a subnet source that threw) drops that connection alone, in one
// tagged line.
rt::Task<void> handle_incoming(quic::Incoming incoming, std::shared_ptr<NetState> state,
                               std::optional<MeshSubnetSource> source, std::optional<SeedProofStore> store,
                               IdentityPublicKey own_key, json::Value own_addr, PairingSide pairing) {
    std::exception_ptr failed;
    try {
        co_await serve_incoming(std::move(incoming), std::move(state), std::move(source), std::move(store), own_key,
                                std::move(own_addr), std::move(pairing));
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) write_diag_line("NET_INCOMING_FAIL: {}; the connection is dropped", failure_text(failed));
}

rt::Task<void> accept_loop(NetEndpoint ep, std::shared_ptr<NetState> state, PairingSide pairing,
                           std::shared_ptr<StoreSlot> store_slot, std::optional<MeshSubnetSource> source,
                           IdentityPublicKey own_key) {
    for (;;) {
        auto incoming = co_await endpoint_accept(ep);
        if (!incoming) co_return;
        std::optional<SeedProofStore> store;
        {
            std::lock_guard lock(store_slot->mutex);
            store = store_slot->store;
        }
        (void)state->rt.spawn(handle_incoming(std::move(*incoming), state, source, std::move(store), own_key,
                                              endpoint_addr_json(ep), pairing));
    }
}

// The meet host follows the pairing hosts' clock and data folder.
MeetHostEnv meet_env(const PairingEnv& pairing) {
    MeetHostEnv env = default_meet_host_env();
    env.clock = pairing.clock;
    env.attached_subnets = [files = pairing.files] {
        const PairFiles f = files();
        return attached_subnet_names(load_attachment_from(f.attachment), load_subnets_from(f.subnets));
    };
    return env;
}

rt::Task<IoResult<quic::Connection>> dial_and_prove(NetEndpoint ep, PeerAddr peer,
                                                    std::optional<MeshSubnetSource> source,
                                                    std::optional<SeedProofStore> store, NodeKeyBytes own_key,
                                                    json::Value own_addr) {
    auto conn = co_await endpoint_dial(ep, peer);
    if (!conn) co_return io_fail(IoKind::Other, conn.error().fmt());
    if (source) {
        std::vector<MeshSubnet> subnets = (*source)();
        auto proven = co_await seed_proof(*conn, own_key, ProofRole::Dialer, std::move(subnets), std::move(store),
                                          std::move(own_addr));
        // Failing drops the connection, which closes it.
        if (!proven) co_return io_fail(IoKind::Other, "seed-proof failed: peer is not a subnet member");
    }
    co_return std::move(*conn);
}

// A send's bytes join the stream whole or not at all (either writer waits
// with none of them taken), so a send cut off by its bound has put nothing on
// the stream: the stream goes on, and a retry puts the bytes there once.
rt::Task<IoResult<void>> send_on_stream(std::shared_ptr<StreamEntry> entry, std::vector<std::uint8_t> bytes,
                                        bool finish) {
    rt::AsyncMutex::Guard guard = co_await entry->writer_mutex.lock();
    if (!bytes.empty()) {
        auto written = co_await entry->writer->write_all(std::as_bytes(std::span(bytes)));
        if (!written) co_return written;
    }
    if (finish) {
        auto finished = co_await entry->writer->finish();
        if (!finished) co_return finished;
    }
    co_return IoResult<void>{};
}

template <class T>
IoResult<T> from_block_on(std::expected<IoResult<T>, rt::BlockOnError> r) {
    if (!r) return io_fail(IoKind::Other, r.error().text);
    return std::move(*r);
}

std::shared_ptr<StreamEntry> find_stream(NetState& state, std::uint64_t stream_id) {
    std::lock_guard lock(state.streams_mutex);
    auto it = state.streams.find(stream_id);
    return it == state.streams.end() ? nullptr : it->second;
}

}  // namespace

// ---------------------------------------------------------------- start

IoResult<std::shared_ptr<NetHost>> NetHost::start(NetHostConfig config) {
    // Before anything can ask a time server: a loopback host never does.
    set_ntp_enabled(config.bind_mode.tag != BindMode::Tag::Loopback);

    auto started = rt::Runtime::start("kiv-broker-net", 2);
    if (!started) return std::unexpected(std::move(started.error()));
    std::shared_ptr<rt::Runtime> runtime = std::move(*started);
    RelayChoice relay = config.relay;

    std::vector<std::string> alpns = {std::string(ALPN_NET), std::string(ALPN_PAIR)};
    auto endpoint = runtime->block_on(NetEndpoint::bind(config.secret_key, relay, config.disable_local_discovery,
                                                        std::move(alpns), config.bind_mode));
    if (!endpoint) return io_fail(IoKind::Other, endpoint.error().text);
    if (!*endpoint) return io_fail(IoKind::Other, endpoint->error().fmt());

    // Asked now, so that the first ceremony need not wait for the answer long.
    if (ntp_enabled()) (void)cached_ntp_offset();

    IdentityPublicKey key = public_key(config.secret_key);
    auto shared = std::make_shared<NetHostShared>(std::move(runtime), std::move(**endpoint), key,
                                                  std::move(config.mesh_subnets), std::move(config.pairing));
    (void)shared->runtime->spawn(accept_loop(shared->endpoint, shared->state,
                                             PairingSide{shared->pairing_slot, shared->pairing},
                                             shared->seed_proof_store, shared->mesh_subnets, shared->public_key));
    spawn_meet_host(shared->runtime->handle(), shared->endpoint.clone(), relay, config.disable_local_discovery,
                    config.bind_mode, meet_env(shared->pairing));
    // The secret key goes with `config`; only the endpoint keeps it.
    return std::make_shared<QuicNetHost>(std::move(shared));
}

QuicNetHost::QuicNetHost(std::shared_ptr<NetHostShared> shared) : s_(std::move(shared)) {}
QuicNetHost::~QuicNetHost() = default;

// ---------------------------------------------------------------- status

std::uint64_t QuicNetHost::conn_count() const {
    std::lock_guard lock(s_->state->conns_mutex);
    return s_->state->conns.size();
}

std::string QuicNetHost::node_id_hex() const { return s_->endpoint.id_hex(); }

json::Value QuicNetHost::local_addr() const { return endpoint_addr_json(s_->endpoint); }

std::size_t QuicNetHost::handshakes_in_progress() const { return s_->endpoint.quic().handshakes_in_progress(); }

std::optional<std::string> QuicNetHost::conn_remote_id_hex(std::uint64_t conn_id) const {
    std::lock_guard lock(s_->state->conns_mutex);
    auto it = s_->state->conns.find(conn_id);
    if (it == s_->state->conns.end()) return std::nullopt;
    return it->second.remote_id_hex;
}

json::Value QuicNetHost::conn_remote_addr(std::uint64_t conn_id) const {
    std::optional<quic::Connection> conn;
    {
        std::lock_guard lock(s_->state->conns_mutex);
        auto it = s_->state->conns.find(conn_id);
        if (it == s_->state->conns.end()) return nullptr;
        conn = it->second.connection;
    }
    if (!conn) return nullptr;
    PeerAddr addr = peer_addr(*conn);
    if (addr.addrs.empty()) return nullptr;
    return peer_addr_to_json(addr);
}

void QuicNetHost::set_dial_timeout(std::chrono::milliseconds bound) {
    s_->dial_timeout_ms.store(bound.count() < 0 ? 0 : static_cast<std::uint64_t>(bound.count()),
                              std::memory_order_relaxed);
}

std::chrono::milliseconds QuicNetHost::dial_timeout() const {
    return std::chrono::milliseconds(s_->dial_timeout_ms.load(std::memory_order_relaxed));
}

std::expected<void, std::string> QuicNetHost::check_peer_addr(const json::Value& addr) const {
    auto parsed = peer_addr_from_json(addr);
    if (!parsed) return std::unexpected(parsed.error().fmt());
    return {};
}

// ---------------------------------------------------------------- bounded operations

IoResult<NetConnRef> QuicNetHost::dial(const json::Value& addr) {
    auto peer = peer_addr_from_json(addr);
    if (!peer) return io_fail(IoKind::Other, peer.error().fmt());
    std::chrono::milliseconds bound = dial_timeout();
    std::optional<SeedProofStore> store;
    {
        std::lock_guard lock(s_->seed_proof_store->mutex);
        store = s_->seed_proof_store->store;
    }
    std::shared_ptr<NetState> state = s_->state;
    auto op = dial_and_prove(s_->endpoint, std::move(*peer), s_->mesh_subnets, std::move(store),
                             public_key_bytes(s_->public_key), endpoint_addr_json(s_->endpoint));
    auto commit = [state](quic::Connection conn) -> IoResult<NetConnRef> { return register_connection(state, conn); };
    return from_block_on(s_->runtime->block_on(bounded_commit(bound, std::move(op), std::move(commit))));
}

IoResult<NetConnRef> QuicNetHost::dial_loopback() {
    std::lock_guard loopback(s_->loopback_mutex);
    std::string own_hex = public_key_hex(s_->public_key);
    if (s_->loopback_conn) return NetConnRef{*s_->loopback_conn, own_hex};
    std::uint64_t id = s_->state->next_conn_id.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(s_->state->conns_mutex);
        s_->state->conns.emplace(id, ConnEntry{std::nullopt, own_hex});
    }
    s_->loopback_conn = id;
    return NetConnRef{id, own_hex};
}

IoResult<std::uint64_t> QuicNetHost::open_stream(std::uint64_t conn_id) {
    std::optional<quic::Connection> conn;
    std::string hex;
    {
        std::lock_guard lock(s_->state->conns_mutex);
        auto it = s_->state->conns.find(conn_id);
        if (it == s_->state->conns.end()) return io_fail(IoKind::NotFound, fmt::format("no such conn {}", conn_id));
        conn = it->second.connection;
        hex = it->second.remote_id_hex;
    }
    std::shared_ptr<NetState> state = s_->state;
    if (!conn) {
        // The loopback connection: a pipe pair, with nothing to wait for.
        auto [a, b] = rt::duplex(rt::DUPLEX_CAPACITY);
        auto [b_reader, b_writer] = std::move(b).split();
        auto [a_reader, a_writer] = std::move(a).split();
        register_stream(state, conn_id, hex, std::make_unique<rt::DuplexWriter>(std::move(b_writer)),
                        std::move(b_reader), false);
        return register_stream(state, conn_id, hex, std::make_unique<rt::DuplexWriter>(std::move(a_writer)),
                               std::move(a_reader), true);
    }
    std::chrono::milliseconds bound = dial_timeout();
    auto commit = [state, conn_id, hex](quic::BiStream stream) -> IoResult<std::uint64_t> {
        return register_quic_stream(state, conn_id, hex, std::move(stream), true);
    };
    return from_block_on(s_->runtime->block_on(bounded_commit(bound, conn->open_bi(), std::move(commit))));
}

IoResult<void> QuicNetHost::send_stream(std::uint64_t stream_id, std::span<const std::uint8_t> bytes, bool finish) {
    std::shared_ptr<StreamEntry> entry = find_stream(*s_->state, stream_id);
    if (!entry) return io_fail(IoKind::NotFound, fmt::format("no such stream {}", stream_id));
    if (bytes.empty() && !finish) return {};
    std::chrono::milliseconds bound = dial_timeout();
    auto op = send_on_stream(std::move(entry), std::vector<std::uint8_t>(bytes.begin(), bytes.end()), finish);
    return from_block_on(s_->runtime->block_on(bounded(bound, std::move(op))));
}

PairJoinOutcome QuicNetHost::pair_join(const std::string& subnet, const PairingCode& code,
                                       const std::optional<json::Value>& responder_addr) {
    std::optional<PeerAddr> responder;
    if (responder_addr) {
        auto peer = peer_addr_from_json(*responder_addr);
        if (!peer) return std::unexpected(PairError::other(peer.error().fmt()));
        responder = std::move(*peer);
    }
    // No dial timeout: the joiner bounds its own steps.
    auto joined = s_->runtime->block_on(run_joiner(s_->endpoint, subnet, code, std::move(responder), s_->pairing));
    if (!joined) return std::unexpected(PairError::other(joined.error().text));
    return std::move(*joined);
}

// ---------------------------------------------------------------- operation tables

void QuicNetHost::record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) {
    std::lock_guard lock(s_->dial_ops_mutex);
    s_->dial_ops[op_id] = conn_id;
}

std::optional<std::uint64_t> QuicNetHost::dialed_conn(std::uint64_t op_id) const {
    std::lock_guard lock(s_->dial_ops_mutex);
    auto it = s_->dial_ops.find(op_id);
    if (it == s_->dial_ops.end()) return std::nullopt;
    return it->second;
}

void QuicNetHost::record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id) {
    std::lock_guard lock(s_->stream_open_ops_mutex);
    s_->stream_open_ops[op_id] = stream_id;
}

std::optional<std::uint64_t> QuicNetHost::opened_stream(std::uint64_t op_id) const {
    std::lock_guard lock(s_->stream_open_ops_mutex);
    auto it = s_->stream_open_ops.find(op_id);
    if (it == s_->stream_open_ops.end()) return std::nullopt;
    return it->second;
}

// ---------------------------------------------------------------- streams and presence

IoResult<void> QuicNetHost::subscribe_stream(std::uint64_t stream_id, const NetSubscriberRef& subscriber,
                                             std::uint64_t from_seq) {
    bool tracing = wedge_trace_enabled();
    auto asked = std::chrono::steady_clock::now();
    std::shared_ptr<StreamLog> log;
    {
        std::lock_guard lock(s_->state->streams_mutex);
        auto locked = std::chrono::steady_clock::now();
        auto it = s_->state->streams.find(stream_id);
        if (it != s_->state->streams.end()) log = it->second->log;
        if (tracing) {
            write_diag_line(
                "WEDGE_TRACE subscribe_stream stream={} streams_lock_wait_us={} drain_appends={} stream_appends={}",
                stream_id, whole_micros(locked - asked), drain_count(), stream_append_stats().appends);
        }
    }
    if (!log) return io_fail(IoKind::NotFound, fmt::format("no such stream {}", stream_id));
    auto before = std::chrono::steady_clock::now();
    std::uint64_t waited = log->subscribe(subscriber, from_seq);
    if (tracing) {
        auto took = whole_micros(std::chrono::steady_clock::now() - before);
        StreamAppendStats stats = stream_append_stats();
        write_diag_line(
            "WEDGE_TRACE subscribe_stream stream={} streamlog_log_lock_wait_us={} attach_us={} "
            "stream_append_wait_total_us={} stream_append_wait_max_us={}",
            stream_id, waited, took - std::min(took, waited), stats.wait_total_us, stats.wait_max_us);
    }
    return {};
}

void QuicNetHost::unsubscribe_stream(std::uint64_t stream_id, const NetSubscriberRef& subscriber) {
    std::shared_ptr<StreamLog> log;
    {
        std::lock_guard lock(s_->state->streams_mutex);
        auto it = s_->state->streams.find(stream_id);
        if (it == s_->state->streams.end()) return;
        log = it->second->log;
    }
    log->unsubscribe(subscriber);
}

void QuicNetHost::subscribe_presence(const NetSubscriberRef& subscriber, std::uint64_t from_seq) {
    s_->state->presence->subscribe(subscriber, from_seq);
}

void QuicNetHost::unsubscribe_presence(const NetSubscriberRef& subscriber) {
    s_->state->presence->unsubscribe(subscriber);
}

std::uint64_t QuicNetHost::drain_count() const {
    std::uint64_t (*const count)() = s_->drain_count.load(std::memory_order_acquire);
    return count != nullptr ? count() : 0;
}

void QuicNetHost::set_drain_count(std::uint64_t (*count)()) { s_->drain_count.store(count, std::memory_order_release); }

std::vector<NetStreamInfo> QuicNetHost::list_streams() const {
    std::vector<NetStreamInfo> out;
    std::lock_guard lock(s_->state->streams_mutex);
    out.reserve(s_->state->streams.size());
    for (const auto& [id, entry] : s_->state->streams) {
        StreamLog::Snapshot snap = entry->log->snapshot();
        out.push_back(NetStreamInfo{id, entry->conn_id, entry->remote_id_hex, snap.next_seq, snap.finished,
                                    entry->initiated_locally});
    }
    return out;
}

std::vector<NetPresenceRecord> QuicNetHost::presence_events() const { return s_->state->presence->events(); }

}  // namespace kiv
