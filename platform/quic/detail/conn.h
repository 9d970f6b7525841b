#pragma once
// ConnImpl: one QUIC connection of the core, on ngtcp2, driven by its
// endpoint's loop thread. Private to platform/quic. Its parts live in one
// file each: conn.cpp its life (set up, the handshake's outcome, packets in,
// closing, the timer), conn_callbacks.cpp the ngtcp2 callbacks (file-local
// there) and what the connection does in each, conn_streams.cpp the
// application's side of its streams, conn_send.cpp its packets out,
// conn_dial.cpp how the attempts of one dial settle on one.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quic/detail/core.h"
#include "quic/detail/stream.h"
#include "quic/detail/tls_gnutls.h"
#include "quic/detail/udp.h"
#include "rt/asio.h"

namespace kiv::quic::detail {

class EndpointImpl;
class ConnImpl;

// The attempts of one dial; loop-only.
class DialGroup {
public:
    std::vector<std::weak_ptr<ConnImpl>> attempts;
    // The attempt that proved the peer's key: while it lives, no other
    // attempt of the dial runs.
    std::weak_ptr<ConnImpl> winner;
};

// The ngtcp2 callbacks of a connection of either side.
ngtcp2_callbacks conn_callbacks(bool server);
// Points a TLS session's way back to its ngtcp2 connection at `c`.
void link_conn_ref(ngtcp2_crypto_conn_ref& ref, ConnImpl* c);

class ConnImpl final : public ConnCore, public std::enable_shared_from_this<ConnImpl> {
public:
    // A connection of `ep`; it is deleted on the loop thread, which owns its
    // ngtcp2, GnuTLS and timer state.
    static std::shared_ptr<ConnImpl> make(const std::shared_ptr<EndpointImpl>& ep, bool server);
    ~ConnImpl() override;

    // Loop side: set up. start_client reports a failure through
    // poll_established (an IPv4-mapped `addr` is dialed as the IPv4 address
    // it stands for) and joins `group` (none: an attempt on its own);
    // init_server returns false when the connection could not be set up at
    // all. `local`: the address the datagram came to (as RxBatch::to gives
    // it), where an accepted connection is reached from then on.
    void start_client(const PeerId& peer, SocketAddr addr, std::string alpn, std::shared_ptr<DialGroup> group);
    bool init_server(std::size_t sock_index, const RawAddr& local, const sockaddr* from, socklen_t fromlen,
                     const ngtcp2_pkt_hd& hd);
    void on_datagram(const RawAddr& local, const sockaddr* from, socklen_t fromlen, const std::uint8_t* data,
                     std::size_t len, ngtcp2_tstamp ts);
    // Writes what is due, arms the timer and runs the wakes collected.
    void after_io();
    // Refuses an attempt nobody will accept.
    void refuse();
    // Takes over the endpoint's count of this accepted handshake from
    // `source` (EndpointImpl::begin_handshake): it is given back once, when
    // the handshake completes or the connection ends, whichever comes first.
    void hold_handshake(std::string source);
    bool touched = false;  // loop-only, dedupe in a receive batch

    // ConnCore
    Poll<std::expected<void, Error>> poll_established(Wake wake) override;
    PeerId remote_id() const override;
    std::string alpn() const override;
    std::vector<SocketAddr> remote_addrs() const override;
    bool is_server() const override { return server_; }
    bool answered() const override { return answered_.load(std::memory_order_relaxed); }
    bool superseded() const override { return superseded_.load(std::memory_order_relaxed); }
    bool reached_self() const override { return reached_self_.load(std::memory_order_relaxed); }
    void open_bi(std::function<void(IoResult<StreamPtr>)> done) override;
    Poll<IoResult<StreamPtr>> poll_accept_bi(Wake wake) override;
    void close(std::uint64_t code, std::string reason) override;
    Poll<CloseInfo> poll_closed(Wake wake) override;
    Poll<IoResult<std::size_t>> poll_read(StreamCore& s, std::span<std::byte> buf, Wake wake) override;
    Poll<IoResult<std::optional<std::vector<std::uint8_t>>>> poll_read_chunk(StreamCore& s, std::size_t max,
                                                                            Wake wake) override;
    Poll<IoResult<std::size_t>> poll_write(StreamCore& s, std::span<const std::byte> data, Wake wake) override;
    IoResult<void> finish(StreamCore& s) override;
    void release_send(StreamCore& s) override;
    void release_recv(StreamCore& s) override;
    std::int64_t stream_id(const StreamCore& s) const override { return s.id; }
    std::size_t buffered(const StreamCore& s) const override;
    void acquire() override { app_refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() override;

    // ngtcp2 callback targets (loop thread, inside ngtcp2 calls).
    ngtcp2_conn* ngconn() { return conn_; }
    void on_recv_crypto() { crypto_in_ = true; }
    int on_handshake_completed();
    int on_handshake_confirmed();
    int on_stream_open(std::int64_t sid);
    int on_recv_stream_data(std::uint32_t flags, std::int64_t sid, const std::uint8_t* data, std::size_t len);
    int on_acked(std::int64_t sid, std::uint64_t offset, std::uint64_t len);
    int on_stream_close(std::uint32_t flags, std::int64_t sid, std::uint64_t code);
    int on_stream_reset(std::int64_t sid, std::uint64_t code);
    int on_stop_sending(std::int64_t sid, std::uint64_t code);
    int on_extend_stream_data(std::int64_t sid);
    int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
    int on_remove_cid(const ngtcp2_cid* cid);

private:
    ConnImpl(std::shared_ptr<EndpointImpl> ep, bool server);

    std::unexpected<IoError> lost_error() const;  // mu_ held
    // A read of what waits in the stream's receive buffer, which `take`
    // moves out (returning how many bytes it moved); the credit for them
    // goes back to the peer. Takes mu_.
    template <class Take>
    Poll<IoResult<std::size_t>> poll_take(StreamCore& s, Wake& wake, Take take);
    // A stream of ours, opened now. Errors: as ConnCore::open_bi.
    IoResult<StreamPtr> open_local();
    StreamPtr open_remote(std::int64_t sid);
    // The stream ngtcp2 names in a callback (it holds it from then on); opens
    // it, and every lower peer id, when first seen.
    StreamPtr remote_frame(std::int64_t sid);
    StreamPtr find_stream(std::int64_t sid);
    // The path from this connection's local address to its remote address.
    ngtcp2_path own_path();
    void setup_common(ngtcp2_settings& settings, ngtcp2_transport_params& params);
    bool setup_tls(std::vector<std::string> alpns);
    void fail_start(Error why);
    void close_app(std::uint64_t code, const std::string& reason);
    // `failure`: what a waiting dial or accept learns; without one, what the
    // TLS layer noted, else the close itself (kind Closed).
    void close_with(const ngtcp2_connection_close_error& ccerr, CloseInfo info, std::optional<Error> failure = {});
    void mark_closed(CloseInfo info, std::optional<Error> failure = {});
    // Frees what a dead connection no longer needs: its ngtcp2 and GnuTLS
    // state and the unsent data of the streams it had (in `streams`), so the
    // halves the application still holds keep only their own state.
    void release_transport(const std::map<std::int64_t, StreamPtr>& streams);
    void handle_read_error(int rv);
    // A dialed connection's turn after ngtcp2 took a packet from `from`
    // (conn_dial.cpp): the first handshake data from the dialed address
    // answers the attempt and drops the other attempts of its dial that
    // have heard nothing; the handshake's completion (the peer's key
    // proven) closes the rest. Both happen before this attempt's next
    // write, which carries its Finished.
    void after_client_read(const sockaddr* from, socklen_t fromlen);
    // Joins a dial's attempts; false when the dial already has its
    // connection, and this attempt is dropped.
    bool join_dial(std::shared_ptr<DialGroup> group);
    // Drops this attempt for another of its dial: quietly when it has
    // heard nothing (the peer's half-open attempt ends at its own bound),
    // with a close when the peer has state of it that a close ends.
    void supersede();
    // Gives the endpoint's count of this handshake back, if held.
    void end_handshake();

    // What one packet write takes of a stream: its unsent ranges, and whether
    // they end it. Without a stream the write carries no stream data.
    struct StreamChunk {
        static constexpr std::size_t MAX_RANGES = 4;
        StreamPtr stream;
        ngtcp2_vec vec[MAX_RANGES];
        std::size_t nvec = 0;
        bool fin = false;
    };
    // What a pass of write_loop has learnt so far.
    struct WritePass {
        bool skip_streams = false;     // ngtcp2 wants the packet finished without more stream data
        bool conn_credit_out = false;  // the connection's credit was out when the pass began
        std::vector<StreamPtr> data_blocked;  // streams flow control stopped during the pass
    };
    // How one pass ended: nothing more was due now (or pacing held it), its
    // send quantum was written, the socket took no more, or the connection
    // closed.
    enum class PassEnd { NothingDue, QuantumSent, SocketFull, Closed };
    // The most passes one write_loop runs before the loop thread serves
    // other work (the timer then brings the next at once).
    static constexpr int MAX_PASSES_AT_ONCE = 16;
    // ngtcp2 lets a paced packet out up to this long before its time, and
    // drops a pacing deadline that near when it handles its deadlines; its
    // deadline still names the time itself.
    static constexpr ngtcp2_duration PACING_SLACK_NS = 1'000'000;
    // How write_loop goes on after one write.
    enum class WriteStep { Next, Done, Closed };
    // Writes packets in passes while ngtcp2 has something due, pacing lets
    // it out and the socket takes it, handling at once a deadline already
    // due; then, whatever stopped it, arms the timer.
    void write_loop();
    // One pass of writes: at most the send quantum, into the endpoint's send
    // batch (sent whenever it is full; write_loop sends the rest), then the
    // packet time updated. A run of coalesced writes (FLAG_MORE) is only
    // ever ended by a write, never broken by another ngtcp2 call.
    PassEnd write_pass();
    // Requeues the streams blocked on their own credit, for one more try, and
    // sends the shutdowns held while ngtcp2 lacked the stream.
    void start_write_pass();
    // The front stream of sendq_ that has something to send, its data gathered.
    // Streams with nothing left to send leave the queue; while `conn_blocked`
    // (the connection's credit is out), streams with data go to its back.
    // Takes mu_.
    StreamChunk next_stream_chunk(bool conn_blocked);
    void drop_from_sendq(const StreamPtr& s);  // mu_ held
    // Counts the `ndatalen` bytes of the chunk that ngtcp2 took. Takes mu_.
    void account_sent(const StreamChunk& chunk, ngtcp2_ssize ndatalen);
    // After a write that gave a packet of `n` bytes (none when 0: nothing
    // more to send) into the batch slot.
    WriteStep after_write(const StreamChunk& chunk, ngtcp2_ssize n, ngtcp2_ssize ndatalen, WritePass& pass);
    // After a write that failed with `n`: a stream that is out of credit or
    // stopped by the peer leaves the queue; any other error closes the
    // connection (Closed).
    WriteStep after_write_error(const StreamChunk& chunk, ngtcp2_ssize n, ngtcp2_ssize ndatalen, WritePass& pass);
    // Sends the endpoint's batch; false when the socket would not take all
    // of it (the rest moved to backlog_).
    bool flush_tx();
    void wait_writable();
    // Sends the backlog when the socket is `writable` (else drops it); true
    // once it is empty and sent.
    bool flush_backlog(bool writable);
    // Arms the timer for ngtcp2's next deadline, unless it is already armed
    // for that or sooner: a fire before the deadline finds nothing due and
    // arms again.
    void arm_timer();
    void on_timer();
    // Lets ngtcp2 act on its deadlines that are due; one that ends the
    // connection closes it.
    void handle_expiry();
    void process_credit(const StreamPtr& s);
    void enqueue_send(const StreamPtr& s);
    // Releases `lock` (on mu_) and, unless one is already pending, posts a
    // turn of the I/O thread that queues `s` for sending.
    void kick_send(StreamCore& s, std::unique_lock<std::mutex>& lock);

    std::shared_ptr<EndpointImpl> ep_;
    bool server_;
    asio::steady_timer timer_;
    ngtcp2_tstamp armed_expiry_ = UINT64_MAX;  // UINT64_MAX: not armed

    // Loop-only.
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t session_ = nullptr;
    TlsLink link_;
    std::size_t sock_ = 0;
    // The local half of the path, which every datagram leaves from: where an
    // accepted connection was reached, the route's source for a dialed one
    // (so the peer sees the address ngtcp2 holds). Unspecified only when
    // the route could not be asked; the system then chooses.
    RawAddr local_raw_;
    RawAddr remote_raw_;
    std::vector<std::string> my_cids_;
    std::map<std::int64_t, StreamPtr> streams_;
    std::int64_t next_remote_bidi_ = -1;   // lowest peer bidirectional id not yet seen
    std::vector<StreamPtr> shut_later_;    // shutdowns held while ngtcp2 lacked the stream
    std::deque<StreamPtr> sendq_;
    std::vector<StreamPtr> blocked_;  // out of stream credit
    std::optional<std::string> hs_source_;  // while the endpoint counts this handshake
    bool hs_completed_ = false;
    bool hs_confirmed_ = false;
    bool dead_ = false;
    bool send_blocked_ = false;  // waiting for the socket; backlog_ holds what waits
    bool keepalive_set_ = false;
    struct Held {
        std::uint8_t* data;  // a pool buffer
        std::size_t len;
    };
    static constexpr auto BACKLOG_SIZE = rt::BufferPool::Size::Small;
    static_assert(MAX_TX_PAYLOAD <= rt::BufferPool::SMALL);
    std::deque<Held> backlog_;
    std::vector<Wake> wakes_;
    std::size_t max_pkt_;
    std::size_t tx_slot_;
    // Batches leave as one segmented send only on loopback: elsewhere a
    // drop by the host (a filter, a full queue) would take a whole batch,
    // the two probes of a loss timeout together.
    bool offload_ = false;

    std::atomic<long> app_refs_{0};
    std::atomic<bool> answered_{false};  // set on the loop thread
    std::atomic<bool> superseded_{false};  // set on the loop thread before the outcome
    std::atomic<bool> reached_self_{false};  // set on the loop thread before the outcome
    std::shared_ptr<DialGroup> group_;  // loop-only; let go once the dial is settled
    bool crypto_in_ = false;  // loop-only: the packet being read carried handshake data

    // Shared with application threads.
    mutable std::mutex mu_;
    std::optional<std::expected<void, Error>> outcome_;
    std::vector<Wake> established_waiters_;
    PeerId remote_id_{};
    std::string alpn_;
    std::optional<SocketAddr> remote_;
    std::optional<CloseInfo> closed_;
    std::vector<Wake> closed_waiters_;
    std::deque<StreamPtr> accept_bi_;
    std::vector<Wake> accept_bi_waiters_;
};

}  // namespace kiv::quic::detail
