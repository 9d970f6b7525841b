#include "quic/detail/core.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/thread.h"
#include "quic/detail/lookup.h"
#include "quic/detail/tls_gnutls.h"

namespace kiv::quic::detail {

namespace {

constexpr std::size_t kScidLen = 16;
constexpr std::size_t kDialDcidLen = 18;
constexpr std::size_t kWanPayload = 1452;      // datagram payload on ordinary paths
constexpr std::size_t kLoopbackPayload = 16384;  // loopback's path MTU is 64 KiB
constexpr std::size_t kTxBatch = 32;           // datagrams per sendmmsg
constexpr std::size_t kRxSlot = 65536;         // one incoming datagram buffer
constexpr std::size_t kRxBatch = 16;           // datagrams per recvmmsg
constexpr std::size_t kChunk = 64 * 1024;      // send buffer chunk
constexpr std::size_t kSendCap = 4u << 20;     // unacknowledged bytes buffered per stream
constexpr std::size_t kAcceptQueueCap = 256;   // attempts waiting for accept
constexpr int kSocketBuffer = 4 << 20;

// Cleared the first time the kernel refuses segmentation offload.
std::atomic<bool> gso_usable{true};

ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

void to_sockaddr(const SocketAddr& a, sockaddr_storage& ss, socklen_t& len) {
    std::memset(&ss, 0, sizeof ss);
    if (a.v6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(a.port);
        std::memcpy(&s6->sin6_addr, a.ip.data(), 16);
        len = sizeof(sockaddr_in6);
    } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(a.port);
        std::memcpy(&s4->sin_addr, a.ip.data(), 4);
        len = sizeof(sockaddr_in);
    }
}

std::optional<SocketAddr> from_sockaddr(const sockaddr* sa) {
    if (sa->sa_family == AF_INET6) {
        auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
        std::array<std::uint8_t, 16> ip{};
        std::memcpy(ip.data(), &s6->sin6_addr, 16);
        return SocketAddr::v6_addr(ip, ntohs(s6->sin6_port));
    }
    if (sa->sa_family == AF_INET) {
        auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
        std::array<std::uint8_t, 4> ip{};
        std::memcpy(ip.data(), &s4->sin_addr, 4);
        return SocketAddr::v4_addr(ip, ntohs(s4->sin_port));
    }
    return std::nullopt;
}

std::string alert_text(std::uint8_t alert) {
    switch (alert) {
        case 40: return "handshake failure";
        case 42: return "bad certificate";
        case 43: return "unsupported certificate";
        case 46: return "certificate unknown";
        case 48: return "unknown ca";
        case 51: return "decrypt error";
        case 70: return "protocol version";
        case 80: return "internal error";
        case 109: return "missing extension";
        case 116: return "certificate required";
        case 120: return "no application protocol";
        default: return "tls alert " + std::to_string(alert);
    }
}

void run_wakes(std::vector<Wake>& wakes) {
    std::vector<Wake> w;
    w.swap(wakes);
    for (auto& f : w) f();
}

void take_waiters(std::vector<Wake>& from, std::vector<Wake>& into) {
    for (auto& w : from) into.push_back(std::move(w));
    from.clear();
}

// Stream bytes may be secrets (the mesh's re-key messages carry seeds), so
// every buffer that holds them is wiped when it is released.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        sodium_memzero(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    friend bool operator==(const WipingAllocator&, const WipingAllocator&) noexcept { return true; }
};
using StreamBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

struct Loop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
};

class Endpoint;
class Conn;

}  // namespace

// StreamCore: one bidirectional stream's buffers and state. Fields are
// guarded by the owning connection's mutex except those marked loop-only.
class StreamCore : public std::enable_shared_from_this<StreamCore> {
public:
    std::int64_t id = -1;
    bool local = false;

    // Receive half.
    std::deque<StreamBytes> rbuf;
    std::size_t rfront = 0;  // bytes of rbuf.front() already read
    bool fin_received = false;
    std::optional<std::string> recv_error;
    std::uint64_t credit_pending = 0;
    bool credit_posted = false;
    bool recv_released = false;
    std::vector<Wake> read_waiters;

    // Send half. Chunks are filled to kChunk before the next one starts; their
    // buffers never move, so ngtcp2 may point into them until acknowledged.
    std::deque<StreamBytes> sbuf;
    std::uint64_t sfront = 0;   // stream offset of sbuf.front()
    std::uint64_t acked = 0;
    std::uint64_t written = 0;  // bytes accepted from the application
    std::uint64_t sent = 0;     // bytes handed to ngtcp2
    bool fin_requested = false;
    bool fin_sent = false;
    bool send_released = false;
    bool kick_posted = false;
    std::optional<std::string> send_error;
    std::vector<Wake> write_waiters;

    // Loop-only.
    bool in_sendq = false;
    bool blocked = false;
    bool ng_closed = false;
    // A peer stream known only because a higher id arrived: ngtcp2 holds no
    // object for it until its first frame, so sends and shutdowns wait.
    bool ng_pending = false;
    bool shut_wr_later = false;
    bool shut_rd_later = false;
};

namespace {

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref);

class Endpoint final : public EndpointCore, public std::enable_shared_from_this<Endpoint> {
public:
    struct Sock {
        explicit Sock(asio::io_context& io) : sock(io) {}
        asio::ip::udp::socket sock;
        SocketAddr local;
        sockaddr_storage local_sa{};
        socklen_t local_len = 0;
    };

    Endpoint(std::shared_ptr<Loop> loop, EndpointConfig cfg, std::shared_ptr<TlsCredentials> tls)
        : loop_(std::move(loop)), cfg_(std::move(cfg)), tls_(std::move(tls)), id_(tls_->public_key()) {
        std::fill(cfg_.seed.begin(), cfg_.seed.end(), 0);
        if (!cfg_.transport) cfg_.transport = std::make_shared<TransportConfig>();
        rx_.resize(kRxBatch * kRxSlot);
    }
    ~Endpoint() override {
        {
            std::lock_guard lock(mu_);
            lookup_.reset();
        }
        for (auto& s : socks_) {
            asio::error_code ec;
            s->sock.close(ec);
        }
        loop_->guard.reset();
    }

    std::expected<void, std::string> open_sockets() {
        std::string skipped;
        // A host without IPv6 still binds its IPv4 addresses.
        auto no_family = [](int err) { return err == EAFNOSUPPORT || err == EADDRNOTAVAIL; };
        for (const auto& a : cfg_.bind_addrs) {
            int fd = ::socket(a.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0 && a.v6 && no_family(errno)) {
                skipped = IoError::from_errno(errno, "socket " + a.to_string()).text;
                continue;
            }
            if (fd < 0) return std::unexpected(IoError::from_errno(errno, "socket " + a.to_string()).text);
            if (a.v6) {
                int on = 1;
                ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            }
            int sz = kSocketBuffer;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
            auto s = std::make_unique<Sock>(loop_->io);
            to_sockaddr(a, s->local_sa, s->local_len);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&s->local_sa), s->local_len) != 0) {
                int err = errno;
                ::close(fd);
                if (a.v6 && no_family(err)) {
                    skipped = IoError::from_errno(err, "bind " + a.to_string()).text;
                    continue;
                }
                return std::unexpected(IoError::from_errno(err, "bind " + a.to_string()).text);
            }
            s->local_len = sizeof s->local_sa;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&s->local_sa), &s->local_len);
            s->local = from_sockaddr(reinterpret_cast<sockaddr*>(&s->local_sa)).value_or(a);
            asio::error_code ec;
            s->sock.assign(a.v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
            if (ec) {
                ::close(fd);
                return std::unexpected("socket: " + ec.message());
            }
            socks_.push_back(std::move(s));
        }
        if (socks_.empty()) return std::unexpected(skipped.empty() ? std::string("no bind address") : skipped);
        return {};
    }

    void start() {
        // The lookup serves dials from this machine: an unspecified bind is
        // reached at the loopback address of its family (a dial to the
        // unspecified address would be answered from another address).
        std::vector<SocketAddr> addrs;
        for (const auto& a : local_addrs()) {
            if (!a.is_unspecified()) addrs.push_back(a);
            else addrs.push_back(a.v6 ? SocketAddr::loopback_v6(a.port) : SocketAddr::loopback_v4(a.port));
        }
        lookup_ = std::make_unique<LookupEntry>(id_, addrs, cfg_.lookup_dir);
        for (std::size_t i = 0; i < socks_.size(); ++i) arm_read(i);
    }

    // EndpointCore
    const PeerId& id() const override { return id_; }
    std::vector<SocketAddr> local_addrs() const override {
        std::vector<SocketAddr> out;
        for (const auto& s : socks_) out.push_back(s->local);
        return out;
    }
    ConnRef connect(const PeerId& peer, std::vector<SocketAddr> addrs, std::string alpn) override;
    Poll<ConnRef> poll_accept(Wake wake) override;
    void stop_accepting() override;

    // Loop side.
    asio::io_context& io() { return loop_->io; }
    const std::shared_ptr<Loop>& loop() const { return loop_; }
    const EndpointConfig& config() const { return cfg_; }
    const TlsCredentials& tls() const { return *tls_; }
    Sock& sock(std::size_t i) { return *socks_[i]; }
    std::optional<std::size_t> sock_for(const SocketAddr& remote) const {
        std::optional<std::size_t> fallback;
        for (std::size_t i = 0; i < socks_.size(); ++i) {
            const auto& l = socks_[i]->local;
            if (l.v6 != remote.v6) continue;
            if (l.is_loopback() == remote.is_loopback() || l.is_unspecified()) return i;
            if (!fallback) fallback = i;
        }
        return fallback;
    }
    void add_cid(const std::string& key, const std::shared_ptr<Conn>& c) { cids_[key] = c; }
    void remove_cid(const std::string& key) { cids_.erase(key); }
    // Queues an attempt for accept; false once the endpoint stopped accepting.
    bool push_incoming(const std::shared_ptr<Conn>& c);

private:
    void arm_read(std::size_t i) {
        std::weak_ptr<Endpoint> weak = shared_from_this();
        socks_[i]->sock.async_wait(asio::ip::udp::socket::wait_read, [weak, i](const asio::error_code& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->on_readable(i);
        });
    }
    void on_readable(std::size_t i);
    void on_datagram(std::size_t sock_index, std::uint8_t* data, std::size_t len, const sockaddr* from,
                     socklen_t fromlen, std::vector<std::shared_ptr<Conn>>& touched, ngtcp2_tstamp ts);

    std::shared_ptr<Loop> loop_;
    EndpointConfig cfg_;
    std::shared_ptr<TlsCredentials> tls_;
    PeerId id_;
    std::vector<std::unique_ptr<Sock>> socks_;
    std::unordered_map<std::string, std::shared_ptr<Conn>> cids_;  // loop-only
    std::vector<std::uint8_t> rx_;                                 // loop-only
    std::unique_ptr<LookupEntry> lookup_;

    std::mutex mu_;
    bool accepting_ = true;
    std::deque<std::shared_ptr<Conn>> incoming_;
    std::vector<Wake> accept_waiters_;
};

class Conn final : public ConnCore, public std::enable_shared_from_this<Conn> {
public:
    Conn(std::shared_ptr<Endpoint> ep, bool server) : ep_(std::move(ep)), server_(server), timer_(ep_->io()) {
        link_.conn_ref.get_conn = get_conn_cb;
        link_.conn_ref.user_data = this;
    }
    ~Conn() override {
        if (conn_) ngtcp2_conn_del(conn_);
        if (session_) gnutls_deinit(session_);
    }

    static std::shared_ptr<Conn> make(const std::shared_ptr<Endpoint>& ep, bool server) {
        auto loop = ep->loop();
        return std::shared_ptr<Conn>(new Conn(ep, server), [loop](Conn* p) {
            // ngtcp2, GnuTLS and the timer belong to the loop thread.
            asio::post(loop->io, [p] { delete p; });
        });
    }

    // Loop side: set up.
    void start_client(const PeerId& peer, std::vector<SocketAddr> addrs, std::string alpn);
    bool init_server(std::size_t sock_index, const sockaddr* from, socklen_t fromlen, const ngtcp2_pkt_hd& hd);
    void on_datagram(const sockaddr* from, socklen_t fromlen, const std::uint8_t* data, std::size_t len,
                     ngtcp2_tstamp ts);
    void after_io();
    void refuse() {
        if (is_closed_loop()) return;
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
        close_with(ccerr, CloseInfo{CloseInfo::Kind::Local, NGTCP2_CONNECTION_REFUSED, "refused"});
        after_io();
    }
    bool touched = false;  // loop-only, dedupe in a receive batch

    // ConnCore
    Poll<std::expected<void, std::string>> poll_established(Wake wake) override {
        std::lock_guard lock(mu_);
        if (outcome_) return *outcome_;
        established_waiters_.push_back(std::move(wake));
        return std::nullopt;
    }
    PeerId remote_id() const override {
        std::lock_guard lock(mu_);
        return remote_id_;
    }
    std::string alpn() const override {
        std::lock_guard lock(mu_);
        return alpn_;
    }
    std::vector<SocketAddr> remote_addrs() const override {
        std::lock_guard lock(mu_);
        if (closed_ || !remote_) return {};
        return {*remote_};
    }
    bool is_server() const override { return server_; }
    void open_bi(std::function<void(IoResult<StreamPtr>)> done) override {
        asio::post(ep_->io(), [self = shared_from_this(), done = std::move(done)]() mutable {
            if (self->dead_) {
                std::unique_lock lock(self->mu_);
                auto err = self->lost_error();
                lock.unlock();
                return done(err);
            }
            self->pending_opens_.push_back(std::move(done));
            self->process_opens();
            self->after_io();
        });
    }
    Poll<IoResult<StreamPtr>> poll_accept_bi(Wake wake) override {
        std::lock_guard lock(mu_);
        if (!accept_bi_.empty()) {
            auto s = accept_bi_.front();
            accept_bi_.pop_front();
            return IoResult<StreamPtr>(std::move(s));
        }
        if (closed_) return IoResult<StreamPtr>(lost_error());
        accept_bi_waiters_.push_back(std::move(wake));
        return std::nullopt;
    }
    void close(std::uint64_t code, std::string reason) override {
        asio::post(ep_->io(), [self = shared_from_this(), code, reason = std::move(reason)] {
            self->close_app(code, reason);
        });
    }
    Poll<CloseInfo> poll_closed(Wake wake) override {
        std::lock_guard lock(mu_);
        if (closed_) return *closed_;
        closed_waiters_.push_back(std::move(wake));
        return std::nullopt;
    }
    Poll<IoResult<std::size_t>> poll_read(StreamCore& s, std::span<std::byte> buf, Wake wake) override;
    Poll<IoResult<std::size_t>> poll_write(StreamCore& s, std::span<const std::byte> data, Wake wake) override;
    IoResult<void> finish(StreamCore& s) override;
    void release_send(StreamCore& s) override;
    void release_recv(StreamCore& s) override;
    std::int64_t stream_id(const StreamCore& s) const override { return s.id; }
    void acquire() override { app_refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() override {
        if (app_refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            asio::post(ep_->io(), [self = shared_from_this()] { self->close_app(0, ""); });
    }

    // ngtcp2 callback targets (loop thread, inside ngtcp2 calls).
    ngtcp2_conn* ngconn() { return conn_; }
    int on_handshake_completed();
    int on_handshake_confirmed();
    int on_stream_open(std::int64_t sid);
    int on_recv_stream_data(std::uint32_t flags, std::int64_t sid, const std::uint8_t* data, std::size_t len);
    int on_acked(std::int64_t sid, std::uint64_t offset, std::uint64_t len);
    int on_stream_close(std::uint32_t flags, std::int64_t sid, std::uint64_t code);
    int on_stream_reset(std::int64_t sid, std::uint64_t code);
    int on_stop_sending(std::int64_t sid, std::uint64_t code);
    int on_extend_stream_data(std::int64_t sid);
    int on_extend_local_bidi() {
        opens_unblocked_ = true;
        return 0;
    }
    int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
        randombytes_buf(cid->data, cidlen);
        cid->datalen = cidlen;
        randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        std::string key = cid_key(cid->data, cidlen);
        my_cids_.push_back(key);
        ep_->add_cid(key, shared_from_this());
        return 0;
    }
    int on_remove_cid(const ngtcp2_cid* cid) {
        std::string key = cid_key(cid->data, cid->datalen);
        ep_->remove_cid(key);
        std::erase(my_cids_, key);
        return 0;
    }

private:
    bool is_closed_loop() const { return dead_; }
    std::unexpected<IoError> lost_error() const {  // mu_ held
        return io_fail(IoKind::Other, "connection lost: " + (closed_ ? closed_->display() : std::string("closed")));
    }
    StreamPtr open_remote(std::int64_t sid);
    // The stream ngtcp2 names in a callback (it holds it from then on); opens
    // it, and every lower peer id, when first seen.
    StreamPtr remote_frame(std::int64_t sid);
    StreamPtr find_stream(std::int64_t sid) {
        auto it = streams_.find(sid);
        return it == streams_.end() ? nullptr : it->second;
    }
    void setup_common(ngtcp2_settings& settings, ngtcp2_transport_params& params);
    bool setup_tls(std::vector<std::string> alpns);
    void fail_start(std::string text) {
        mark_closed(CloseInfo{CloseInfo::Kind::Failed, 0, text}, text);
        run_wakes(wakes_);
    }
    void close_app(std::uint64_t code, const std::string& reason) {
        if (dead_) return;
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        // ngtcp2 writes no close at all when the frame does not fit a packet.
        ngtcp2_connection_close_error_set_application_error(&ccerr, code,
                                                            reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                            std::min(reason.size(), kMaxCloseReason));
        close_with(ccerr, CloseInfo{CloseInfo::Kind::Local, code, reason});
        after_io();
    }
    void close_with(const ngtcp2_connection_close_error& ccerr, CloseInfo info, std::string failure = {});
    void mark_closed(CloseInfo info, std::string failure = {});
    void handle_read_error(int rv);
    void write_loop();
    bool flush_tx();
    void arm_timer();
    void on_timer();
    void process_opens();
    void process_credit(const StreamPtr& s);
    void enqueue_send(const StreamPtr& s) {
        if (!s->in_sendq && !s->blocked && !s->ng_pending) {
            s->in_sendq = true;
            sendq_.push_back(s);
        }
    }
    // Releases `lock` (on mu_) and, unless one is already pending, posts a
    // turn of the I/O thread that queues `s` for sending.
    void kick_send(StreamCore& s, std::unique_lock<std::mutex>& lock);

    std::shared_ptr<Endpoint> ep_;
    bool server_;
    asio::steady_timer timer_;
    ngtcp2_tstamp armed_expiry_ = UINT64_MAX;

    // Loop-only.
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t session_ = nullptr;
    TlsLink link_;
    std::size_t sock_ = 0;
    sockaddr_storage remote_sa_{};
    socklen_t remote_len_ = 0;
    std::vector<std::string> my_cids_;
    std::map<std::int64_t, StreamPtr> streams_;
    std::int64_t next_remote_bidi_ = -1;   // lowest peer bidirectional id not yet seen
    std::vector<StreamPtr> shut_later_;    // shutdowns held while ngtcp2 lacked the stream
    std::deque<StreamPtr> sendq_;
    std::vector<StreamPtr> blocked_;  // out of stream credit
    std::deque<std::function<void(IoResult<StreamPtr>)>> pending_opens_;
    bool opens_unblocked_ = false;
    bool hs_completed_ = false;
    bool hs_confirmed_ = false;
    bool dead_ = false;
    bool send_blocked_ = false;
    bool keepalive_set_ = false;
    std::vector<std::uint8_t> tx_;
    std::vector<std::size_t> tx_len_;
    std::size_t tx_count_ = 0;
    std::vector<Wake> wakes_;
    std::size_t max_pkt_ = kWanPayload;
    std::size_t tx_slot_ = kWanPayload;

    std::atomic<long> app_refs_{0};

    // Shared with application threads.
    mutable std::mutex mu_;
    std::optional<std::expected<void, std::string>> outcome_;
    std::vector<Wake> established_waiters_;
    PeerId remote_id_{};
    std::string alpn_;
    std::optional<SocketAddr> remote_;
    std::optional<CloseInfo> closed_;
    std::vector<Wake> closed_waiters_;
    std::deque<StreamPtr> accept_bi_;
    std::vector<Wake> accept_bi_waiters_;
};

// ---- ngtcp2 callbacks: file-local trampolines ----

Conn* conn_of(void* user_data) { return static_cast<Conn*>(user_data); }

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) { return conn_of(ref->user_data)->ngconn(); }

void rand_cb(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx*) { randombytes_buf(dest, destlen); }

int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
    return conn_of(ud)->on_new_cid(cid, token, cidlen);
}
int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) { return conn_of(ud)->on_remove_cid(cid); }
int handshake_completed_cb(ngtcp2_conn*, void* ud) { return conn_of(ud)->on_handshake_completed(); }
int handshake_confirmed_cb(ngtcp2_conn*, void* ud) { return conn_of(ud)->on_handshake_confirmed(); }
int stream_open_cb(ngtcp2_conn*, std::int64_t sid, void* ud) { return conn_of(ud)->on_stream_open(sid); }
int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void*) {
    return conn_of(ud)->on_recv_stream_data(flags, sid, data, len);
}
int acked_stream_data_offset_cb(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset, std::uint64_t len, void* ud,
                                void*) {
    return conn_of(ud)->on_acked(sid, offset, len);
}
int stream_close_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t code, void* ud, void*) {
    return conn_of(ud)->on_stream_close(flags, sid, code);
}
int stream_reset_cb(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t code, void* ud, void*) {
    return conn_of(ud)->on_stream_reset(sid, code);
}
int stream_stop_sending_cb(ngtcp2_conn*, std::int64_t sid, std::uint64_t code, void* ud, void*) {
    return conn_of(ud)->on_stop_sending(sid, code);
}
int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* ud, void*) {
    return conn_of(ud)->on_extend_stream_data(sid);
}
int extend_max_local_streams_bidi_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
    return conn_of(ud)->on_extend_local_bidi();
}

ngtcp2_callbacks make_callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = get_new_connection_id_cb;
    cb.remove_connection_id = remove_connection_id_cb;
    cb.handshake_completed = handshake_completed_cb;
    cb.handshake_confirmed = handshake_confirmed_cb;
    cb.stream_open = stream_open_cb;
    cb.recv_stream_data = recv_stream_data_cb;
    cb.acked_stream_data_offset = acked_stream_data_offset_cb;
    cb.stream_close = stream_close_cb;
    cb.stream_reset = stream_reset_cb;
    cb.stream_stop_sending = stream_stop_sending_cb;
    cb.extend_max_stream_data = extend_max_stream_data_cb;
    cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi_cb;
    return cb;
}

// ---- Conn: set up ----

void Conn::setup_common(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
    const TransportConfig& tc = *ep_->config().transport;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    // On a loopback path large datagrams cost nothing and save per-packet work.
    {
        std::lock_guard lock(mu_);
        if (remote_ && remote_->is_loopback()) {
            max_pkt_ = kLoopbackPayload;
            settings.no_tx_udp_payload_size_shaping = 1;
            settings.no_pmtud = 1;
        }
    }
    tx_slot_ = max_pkt_;
    settings.max_tx_udp_payload_size = max_pkt_;
    settings.max_stream_window = std::max<std::uint64_t>(tc.stream_receive_window, 16u << 20);
    settings.max_window = std::max<std::uint64_t>(tc.connection_receive_window, 24u << 20);
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = tc.stream_receive_window;
    params.initial_max_stream_data_bidi_remote = tc.stream_receive_window;
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = tc.connection_receive_window;
    params.initial_max_streams_bidi = tc.max_concurrent_bidi_streams;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(tc.max_idle_timeout).count());
}

bool Conn::setup_tls(std::vector<std::string> alpns) {
    auto s = make_session(server_, ep_->tls(), alpns, &link_);
    if (!s) {
        fail_start(s.error());
        return false;
    }
    session_ = *s;
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    return true;
}

void Conn::start_client(const PeerId& peer, std::vector<SocketAddr> addrs, std::string alpn) {
    if (addrs.empty()) addrs = lookup_addrs(peer, ep_->config().lookup_dir);
    if (addrs.empty()) return fail_start("no address known for endpoint " + peer_id_hex(peer));
    std::optional<std::size_t> si;
    SocketAddr target;
    for (const auto& a : addrs) {
        if ((si = ep_->sock_for(a))) {
            target = a;
            break;
        }
    }
    if (!si) return fail_start("no local socket can reach " + addrs.front().to_string());
    if (alpn.empty() || alpn.size() > 31) return fail_start("bad ALPN identifier");
    sock_ = *si;
    to_sockaddr(target, remote_sa_, remote_len_);
    {
        std::lock_guard lock(mu_);
        remote_ = target;
    }
    link_.expected_peer = peer;

    ngtcp2_cid dcid, scid;
    dcid.datalen = kDialDcidLen;
    randombytes_buf(dcid.data, dcid.datalen);
    scid.datalen = kScidLen;
    randombytes_buf(scid.data, scid.datalen);
    auto& so = ep_->sock(sock_);
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&so.local_sa), so.local_len},
                     {reinterpret_cast<sockaddr*>(&remote_sa_), remote_len_},
                     nullptr};
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    setup_common(settings, params);
    ngtcp2_callbacks cb = make_callbacks(false);
    int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                    nullptr, this);
    if (rv != 0) {
        conn_ = nullptr;
        return fail_start(std::string("connection setup: ") + ngtcp2_strerror(rv));
    }
    if (!setup_tls({alpn})) return;
    std::string key = cid_key(scid.data, scid.datalen);
    my_cids_.push_back(key);
    ep_->add_cid(key, shared_from_this());
    after_io();
}

bool Conn::init_server(std::size_t sock_index, const sockaddr* from, socklen_t fromlen, const ngtcp2_pkt_hd& hd) {
    sock_ = sock_index;
    std::memcpy(&remote_sa_, from, fromlen);
    remote_len_ = fromlen;
    {
        std::lock_guard lock(mu_);
        remote_ = from_sockaddr(from);
    }
    ngtcp2_cid scid;
    scid.datalen = kScidLen;
    randombytes_buf(scid.data, scid.datalen);
    auto& so = ep_->sock(sock_);
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&so.local_sa), so.local_len},
                     {reinterpret_cast<sockaddr*>(&remote_sa_), remote_len_},
                     nullptr};
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    setup_common(settings, params);
    params.original_dcid = hd.dcid;
    ngtcp2_callbacks cb = make_callbacks(true);
    int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                                    this);
    if (rv != 0) {
        conn_ = nullptr;
        return false;
    }
    if (!setup_tls(ep_->config().alpns)) return false;
    auto self = shared_from_this();
    for (const std::string& key : {cid_key(scid.data, scid.datalen), cid_key(hd.dcid.data, hd.dcid.datalen)}) {
        my_cids_.push_back(key);
        ep_->add_cid(key, self);
    }
    return true;
}

// ---- Conn: callbacks ----

int Conn::on_handshake_completed() {
    hs_completed_ = true;
    return 0;
}

int Conn::on_handshake_confirmed() {
    hs_confirmed_ = true;
    return 0;
}

// A peer stream with id N means the peer opened every lower id of its kind,
// so those are opened (and queued for accept_bi) first, in id order; their
// frames may come later.
StreamPtr Conn::open_remote(std::int64_t sid) {
    if (!ngtcp2_is_bidi_stream(sid) || ngtcp2_conn_is_local_stream(conn_, sid)) return nullptr;
    if (next_remote_bidi_ < 0) next_remote_bidi_ = sid & 3;
    if (sid < next_remote_bidi_) return nullptr;  // seen before: open or gone
    StreamPtr s;
    std::lock_guard lock(mu_);
    for (; next_remote_bidi_ <= sid; next_remote_bidi_ += 4) {
        s = std::make_shared<StreamCore>();
        s->id = next_remote_bidi_;
        s->local = false;
        s->ng_pending = s->id != sid;
        streams_[s->id] = s;
        accept_bi_.push_back(s);
    }
    take_waiters(accept_bi_waiters_, wakes_);
    return s;
}

StreamPtr Conn::remote_frame(std::int64_t sid) {
    auto s = find_stream(sid);
    if (!s) return open_remote(sid);
    if (s->ng_pending) {
        s->ng_pending = false;
        enqueue_send(s);
        if (s->shut_wr_later || s->shut_rd_later) shut_later_.push_back(s);
    }
    return s;
}

int Conn::on_stream_open(std::int64_t sid) {
    remote_frame(sid);
    return 0;
}

int Conn::on_recv_stream_data(std::uint32_t flags, std::int64_t sid, const std::uint8_t* data, std::size_t len) {
    auto s = remote_frame(sid);
    bool credit_now = !s;
    if (s) {
        std::lock_guard lock(mu_);
        if (s->recv_released) {
            credit_now = true;
        } else {
            if (len > 0) s->rbuf.emplace_back(data, data + len);
            if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
            take_waiters(s->read_waiters, wakes_);
        }
    }
    if (credit_now && len > 0) {
        // Nobody will read these bytes: give the credit back at once.
        ngtcp2_conn_extend_max_stream_offset(conn_, sid, len);
        ngtcp2_conn_extend_max_offset(conn_, len);
    }
    return 0;
}

int Conn::on_acked(std::int64_t sid, std::uint64_t offset, std::uint64_t len) {
    auto s = find_stream(sid);
    if (!s) return 0;
    std::lock_guard lock(mu_);
    s->acked = std::max(s->acked, offset + len);
    bool freed = false;
    while (!s->sbuf.empty() && s->sbuf.front().size() == kChunk && s->sfront + kChunk <= s->acked) {
        s->sbuf.pop_front();
        s->sfront += kChunk;
        freed = true;
    }
    if (freed) take_waiters(s->write_waiters, wakes_);
    return 0;
}

int Conn::on_stream_close(std::uint32_t flags, std::int64_t sid, std::uint64_t code) {
    auto s = find_stream(sid);
    if (!s) return 0;
    s->ng_closed = true;
    streams_.erase(sid);
    {
        std::lock_guard lock(mu_);
        std::string why = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                              ? "stream reset with code " + std::to_string(code)
                              : std::string("stream closed");
        if (!s->fin_received && !s->recv_error) s->recv_error = why;
        if (!s->send_error && (s->acked < s->written || (s->fin_requested && !s->fin_sent))) s->send_error = why;
        take_waiters(s->read_waiters, wakes_);
        take_waiters(s->write_waiters, wakes_);
    }
    if (!ngtcp2_conn_is_local_stream(conn_, sid)) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    return 0;
}

int Conn::on_stream_reset(std::int64_t sid, std::uint64_t code) {
    auto s = remote_frame(sid);
    if (!s) return 0;
    std::lock_guard lock(mu_);
    if (!s->fin_received && !s->recv_error) s->recv_error = "stream reset by peer with code " + std::to_string(code);
    take_waiters(s->read_waiters, wakes_);
    return 0;
}

int Conn::on_stop_sending(std::int64_t, std::uint64_t) {
    // ngtcp2 reports here that this side stopped reading (release_recv);
    // the send half is untouched.
    return 0;
}

int Conn::on_extend_stream_data(std::int64_t sid) {
    auto s = find_stream(sid);
    if (!s) return 0;
    if (s->blocked) {
        s->blocked = false;
        enqueue_send(s);
    }
    return 0;
}

// ---- Conn: I/O ----

void Conn::on_datagram(const sockaddr* from, socklen_t fromlen, const std::uint8_t* data, std::size_t len,
                       ngtcp2_tstamp ts) {
    if (dead_ || !conn_) return;
    auto& so = ep_->sock(sock_);
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&so.local_sa), so.local_len},
                     {const_cast<sockaddr*>(from), fromlen},
                     nullptr};
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, ts);
    if (rv != 0) handle_read_error(rv);
}

void Conn::handle_read_error(int rv) {
    if (rv == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
        CloseInfo info;
        info.code = ccerr.error_code;
        info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
        std::string failure;
        if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
            info.kind = CloseInfo::Kind::PeerApplication;
        } else {
            info.kind = CloseInfo::Kind::PeerTransport;
            if (ccerr.error_code >= NGTCP2_CRYPTO_ERROR && ccerr.error_code < NGTCP2_CRYPTO_ERROR + 256)
                failure = "peer refused the handshake: " +
                          alert_text(static_cast<std::uint8_t>(ccerr.error_code - NGTCP2_CRYPTO_ERROR));
        }
        mark_closed(std::move(info), failure);
        return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
        mark_closed(CloseInfo{CloseInfo::Kind::Failed, 0, "dropped"});
        return;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    std::string failure;
    if (rv == NGTCP2_ERR_CRYPTO) {
        std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
        failure = link_.failure.empty() ? "TLS handshake failed: " + alert_text(alert) : link_.failure;
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        failure = ngtcp2_strerror(rv);
    }
    close_with(ccerr, CloseInfo{CloseInfo::Kind::Failed, ccerr.error_code, failure}, failure);
}

void Conn::close_with(const ngtcp2_connection_close_error& ccerr, CloseInfo info, std::string failure) {
    if (dead_) return;
    if (conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
        // Packets already batched go first; the close follows them.
        if (tx_.empty()) tx_.resize(kTxBatch * tx_slot_), tx_len_.resize(kTxBatch);
        // A socket too full to take the batch costs one batched datagram
        // (lost like any other) rather than the close itself.
        if (tx_count_ == kTxBatch && !flush_tx()) --tx_count_;
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, tx_.data() + tx_count_ * tx_slot_,
                                                            tx_slot_, &ccerr, now_ts());
        if (n > 0) tx_len_[tx_count_++] = static_cast<std::size_t>(n);
        flush_tx();
    }
    mark_closed(std::move(info), std::move(failure));
}

void Conn::mark_closed(CloseInfo info, std::string failure) {
    if (dead_) return;
    dead_ = true;
    asio::error_code ec;
    timer_.cancel();
    for (const auto& key : my_cids_) ep_->remove_cid(key);
    my_cids_.clear();
    std::deque<std::function<void(IoResult<StreamPtr>)>> opens;
    opens.swap(pending_opens_);
    std::string lost;
    {
        std::lock_guard lock(mu_);
        closed_ = info;
        lost = "connection lost: " + info.display();
        if (!outcome_) {
            std::string why = !failure.empty() ? failure : !link_.failure.empty() ? link_.failure : info.display();
            outcome_ = std::unexpected(why);
        }
        take_waiters(established_waiters_, wakes_);
        take_waiters(closed_waiters_, wakes_);
        take_waiters(accept_bi_waiters_, wakes_);
        for (auto& [sid, s] : streams_) {
            if (!s->fin_received && !s->recv_error) s->recv_error = lost;
            if (!s->send_error) s->send_error = lost;
            take_waiters(s->read_waiters, wakes_);
            take_waiters(s->write_waiters, wakes_);
        }
    }
    streams_.clear();
    sendq_.clear();
    blocked_.clear();
    shut_later_.clear();
    for (auto& done : opens) done(io_fail(IoKind::Other, lost));
}

void Conn::after_io() {
    if (!dead_ && conn_) {
        bool ready = server_ ? hs_completed_ : hs_confirmed_;
        bool refuse = false;
        if (ready && !keepalive_set_) {
            keepalive_set_ = true;
            {
                std::lock_guard lock(mu_);
                if (!outcome_ && link_.peer) {
                    remote_id_ = *link_.peer;
                    alpn_ = negotiated_alpn(session_).value_or("");
                    outcome_ = std::expected<void, std::string>();
                    take_waiters(established_waiters_, wakes_);
                } else if (!outcome_) {
                    refuse = true;
                }
            }
            auto ka = ep_->config().transport->keep_alive_interval;
            if (!refuse && ka.count() > 0)
                ngtcp2_conn_set_keep_alive_timeout(
                    conn_, static_cast<ngtcp2_duration>(
                               std::chrono::duration_cast<std::chrono::nanoseconds>(ka).count()));
        }
        if (refuse) {
            ngtcp2_connection_close_error ccerr;
            ngtcp2_connection_close_error_default(&ccerr);
            ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_PROTOCOL_VIOLATION, nullptr, 0);
            close_with(ccerr, CloseInfo{CloseInfo::Kind::Failed, 0, "peer presented no key"}, "peer presented no key");
        }
        if (!dead_ && opens_unblocked_) {
            opens_unblocked_ = false;
            process_opens();
        }
        if (!dead_) write_loop();
    }
    if (dead_ && tx_count_ > 0) flush_tx();
    run_wakes(wakes_);
}

void Conn::write_loop() {
    if (dead_ || !conn_ || send_blocked_) return;
    if (tx_.empty()) {
        tx_.resize(kTxBatch * tx_slot_);
        tx_len_.resize(kTxBatch);
    }
    ngtcp2_tstamp ts = now_ts();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    // Streams waiting for credit are tried once per pass: a peer that stopped
    // reading reset them, and only a write attempt tells (no callback does).
    for (auto& b : blocked_) {
        if (b->blocked) {
            b->blocked = false;
            enqueue_send(b);
        }
    }
    blocked_.clear();
    for (auto& h : shut_later_) {
        if (h->ng_closed) continue;
        if (h->shut_wr_later) ngtcp2_conn_shutdown_stream_write(conn_, h->id, 0);
        if (h->shut_rd_later) ngtcp2_conn_shutdown_stream_read(conn_, h->id, 0);
        h->shut_wr_later = h->shut_rd_later = false;
    }
    shut_later_.clear();
    bool skip_streams = false;
    bool conn_credit_out = false;
    auto drop_from_sendq = [this](const StreamPtr& s) {
        std::erase(sendq_, s);
        s->in_sendq = false;
    };
    for (;;) {
        if (tx_count_ == kTxBatch && !flush_tx()) break;
        std::uint8_t* buf = tx_.data() + tx_count_ * tx_slot_;
        StreamPtr s;
        ngtcp2_vec vec[4];
        std::size_t nvec = 0;
        bool fin = false;
        if (!skip_streams && !sendq_.empty()) {
            bool conn_blocked = conn_credit_out || ngtcp2_conn_get_max_data_left(conn_) == 0;
            std::lock_guard lock(mu_);
            for (std::size_t n = sendq_.size(); n > 0 && !s; --n) {
                StreamPtr c = sendq_.front();
                bool has_data = c->sent < c->written;
                bool need_fin = c->fin_requested && !c->fin_sent;
                if (c->ng_closed || c->send_error || (!has_data && !need_fin)) {
                    sendq_.pop_front();
                    c->in_sendq = false;
                    continue;
                }
                if (has_data && conn_blocked) {
                    sendq_.pop_front();
                    sendq_.push_back(c);
                    continue;
                }
                s = c;
                std::uint64_t off = c->sent;
                while (off < c->written && nvec < 4) {
                    std::size_t idx = static_cast<std::size_t>((off - c->sfront) / kChunk);
                    std::size_t in = static_cast<std::size_t>((off - c->sfront) % kChunk);
                    auto& ch = c->sbuf[idx];
                    std::size_t avail =
                        static_cast<std::size_t>(std::min<std::uint64_t>(ch.size() - in, c->written - off));
                    vec[nvec++] = ngtcp2_vec{ch.data() + in, avail};
                    off += avail;
                }
                fin = c->fin_requested && off == c->written;
            }
        }
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        std::int64_t sid = -1;
        if (s) {
            sid = s->id;
            flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
        }
        ngtcp2_ssize ndatalen = -1;
        ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, max_pkt_, &ndatalen, flags, sid,
                                                   nvec ? vec : nullptr, nvec, ts);
        auto account = [&] {
            std::lock_guard lock(mu_);
            s->sent += static_cast<std::uint64_t>(ndatalen);
            if (fin && s->sent == s->written) s->fin_sent = true;
            if (s->sent >= s->written && (!s->fin_requested || s->fin_sent)) drop_from_sendq(s);
        };
        if (n < 0) {
            if (n == NGTCP2_ERR_WRITE_MORE) {
                if (s && ndatalen >= 0) account();
                if (ndatalen <= 0) skip_streams = true;
                continue;
            }
            if (s && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                if (ngtcp2_conn_get_max_stream_data_left(conn_, sid) == 0) {
                    // The stream's own credit: it comes back with extend_max_stream_data.
                    std::lock_guard lock(mu_);
                    s->blocked = true;
                    drop_from_sendq(s);
                    blocked_.push_back(s);
                } else {
                    // The connection's credit: stay queued; MAX_DATA restarts the loop.
                    conn_credit_out = true;
                }
                continue;
            }
            if (s && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
                // The peer asked us to stop sending (ngtcp2 reset the stream).
                std::lock_guard lock(mu_);
                if (!s->send_error) s->send_error = "stream stopped by peer";
                take_waiters(s->write_waiters, wakes_);
                drop_from_sendq(s);
                continue;
            }
            ngtcp2_connection_close_error ccerr;
            ngtcp2_connection_close_error_default(&ccerr);
            ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n), nullptr, 0);
            std::string text = ngtcp2_strerror(static_cast<int>(n));
            close_with(ccerr, CloseInfo{CloseInfo::Kind::Failed, ccerr.error_code, text}, text);
            return;
        }
        if (s && ndatalen >= 0) account();
        skip_streams = false;
        if (n == 0) break;
        tx_len_[tx_count_++] = static_cast<std::size_t>(n);
        if (s && sendq_.size() > 1 && sendq_.front() == s) {
            // Round robin between streams with data.
            sendq_.pop_front();
            sendq_.push_back(s);
        }
    }
    flush_tx();
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    // Before the first RTT sample pacing would use the 333 ms initial RTT
    // and hold handshake packets back for tens of milliseconds.
    if (cs.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    arm_timer();
}

bool Conn::flush_tx() {
    if (tx_count_ == 0 || send_blocked_) return tx_count_ == 0;
    auto& so = ep_->sock(sock_);
    int fd = so.sock.native_handle();
    mmsghdr msgs[kTxBatch];
    iovec iov[kTxBatch];
    std::memset(msgs, 0, sizeof msgs);
    for (std::size_t i = 0; i < tx_count_; ++i) {
        iov[i].iov_base = tx_.data() + i * tx_slot_;
        iov[i].iov_len = tx_len_[i];
        msgs[i].msg_hdr.msg_name = &remote_sa_;
        msgs[i].msg_hdr.msg_namelen = remote_len_;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t done = 0;
    bool would_block = false;
    if (gso_usable.load(std::memory_order_relaxed) && tx_count_ > 1 && tx_count_ * tx_len_[0] <= 65000) {
        // Equal-sized datagrams (the last may be shorter) leave in one call
        // with segmentation offload; that is where bulk throughput comes from.
        std::size_t seg = tx_len_[0];
        bool uniform = true;
        for (std::size_t i = 1; i < tx_count_ && uniform; ++i)
            uniform = tx_len_[i] == seg || (i + 1 == tx_count_ && tx_len_[i] < seg);
        if (uniform) {
            msghdr mh{};
            mh.msg_name = &remote_sa_;
            mh.msg_namelen = remote_len_;
            mh.msg_iov = iov;
            mh.msg_iovlen = tx_count_;
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
            mh.msg_control = control;
            mh.msg_controllen = sizeof control;
            cmsghdr* cm = CMSG_FIRSTHDR(&mh);
            cm->cmsg_level = SOL_UDP;
            cm->cmsg_type = UDP_SEGMENT;
            cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            std::uint16_t seg16 = static_cast<std::uint16_t>(seg);
            std::memcpy(CMSG_DATA(cm), &seg16, sizeof seg16);
            ssize_t r;
            do {
                r = ::sendmsg(fd, &mh, MSG_DONTWAIT);
            } while (r < 0 && errno == EINTR);
            if (r >= 0) {
                tx_count_ = 0;
                return true;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                would_block = true;
            } else if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
                gso_usable.store(false, std::memory_order_relaxed);  // no offload here: one datagram each
            } else {
                tx_count_ = 0;  // lost like any datagram
                return true;
            }
        }
    }
    while (!would_block && done < tx_count_) {
        int r = ::sendmmsg(fd, msgs + done, static_cast<unsigned>(tx_count_ - done), MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) would_block = true;
            else ++done;  // an unroutable datagram is lost like any other; the rest go on
            if (would_block) break;
            continue;
        }
        done += static_cast<std::size_t>(r);
    }
    if (!would_block) {
        tx_count_ = 0;
        return true;
    }
    // Keep the unsent datagrams in order and wait for the socket.
    std::size_t left = tx_count_ - done;
    for (std::size_t i = 0; i < left; ++i) {
        std::memmove(tx_.data() + i * tx_slot_, tx_.data() + (done + i) * tx_slot_, tx_len_[done + i]);
        tx_len_[i] = tx_len_[done + i];
    }
    tx_count_ = left;
    send_blocked_ = true;
    std::weak_ptr<Conn> weak = shared_from_this();
    so.sock.async_wait(asio::ip::udp::socket::wait_write, [weak](const asio::error_code& ec) {
        auto self = weak.lock();
        if (!self) return;
        self->send_blocked_ = false;
        if (ec) {
            self->tx_count_ = 0;
            return;
        }
        if (self->flush_tx()) self->after_io();
    });
    return false;
}

void Conn::arm_timer() {
    if (dead_ || !conn_) return;
    ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn_);
    if (exp == armed_expiry_) return;
    armed_expiry_ = exp;
    if (exp == UINT64_MAX) {
        timer_.cancel();
        return;
    }
    timer_.expires_at(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(exp))));
    std::weak_ptr<Conn> weak = shared_from_this();
    timer_.async_wait([weak](const asio::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->on_timer();
    });
}

void Conn::on_timer() {
    armed_expiry_ = 0;
    if (dead_ || !conn_) return;
    int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        mark_closed(CloseInfo{CloseInfo::Kind::TimedOut, 0, "idle timeout"}, "timed out");
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        mark_closed(CloseInfo{CloseInfo::Kind::TimedOut, 0, "handshake timeout"}, "handshake timed out");
    } else if (rv != 0) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        std::string text = ngtcp2_strerror(rv);
        close_with(ccerr, CloseInfo{CloseInfo::Kind::Failed, ccerr.error_code, text}, text);
    }
    after_io();
}

void Conn::process_opens() {
    while (!pending_opens_.empty() && !dead_) {
        std::int64_t sid = -1;
        int rv = ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr);
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
        auto done = std::move(pending_opens_.front());
        pending_opens_.pop_front();
        if (rv != 0) {
            done(io_fail(IoKind::Other, std::string("open stream: ") + ngtcp2_strerror(rv)));
            continue;
        }
        auto s = std::make_shared<StreamCore>();
        s->id = sid;
        s->local = true;
        streams_[sid] = s;
        done(IoResult<StreamPtr>(s));
    }
}

void Conn::process_credit(const StreamPtr& s) {
    std::uint64_t n = 0;
    {
        std::lock_guard lock(mu_);
        n = s->credit_pending;
        s->credit_pending = 0;
        s->credit_posted = false;
    }
    if (dead_ || n == 0) return;
    if (!s->ng_closed) ngtcp2_conn_extend_max_stream_offset(conn_, s->id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    after_io();
}

// ---- Conn: application side of streams ----

Poll<IoResult<std::size_t>> Conn::poll_read(StreamCore& s, std::span<std::byte> buf, Wake wake) {
    std::unique_lock lock(mu_);
    if (buf.empty()) return IoResult<std::size_t>(0);
    std::size_t n = 0;
    while (n < buf.size() && !s.rbuf.empty()) {
        auto& front = s.rbuf.front();
        std::size_t take = std::min(front.size() - s.rfront, buf.size() - n);
        std::memcpy(buf.data() + n, front.data() + s.rfront, take);
        n += take;
        s.rfront += take;
        if (s.rfront == front.size()) {
            s.rbuf.pop_front();
            s.rfront = 0;
        }
    }
    if (n > 0) {
        s.credit_pending += n;
        bool post = !s.credit_posted;
        s.credit_posted = true;
        lock.unlock();
        if (post)
            asio::post(ep_->io(), [self = shared_from_this(), sp = s.shared_from_this()] { self->process_credit(sp); });
        return IoResult<std::size_t>(n);
    }
    if (s.fin_received) return IoResult<std::size_t>(0);
    if (s.recv_error) return IoResult<std::size_t>(io_fail(IoKind::Other, *s.recv_error));
    if (closed_) return IoResult<std::size_t>(lost_error());
    s.read_waiters.push_back(std::move(wake));
    return std::nullopt;
}

Poll<IoResult<std::size_t>> Conn::poll_write(StreamCore& s, std::span<const std::byte> data, Wake wake) {
    std::unique_lock lock(mu_);
    if (s.fin_requested) return IoResult<std::size_t>(io_fail(IoKind::Other, "stream already finished"));
    if (s.send_error) return IoResult<std::size_t>(io_fail(IoKind::Other, *s.send_error));
    if (closed_) return IoResult<std::size_t>(lost_error());
    if (data.empty()) return IoResult<std::size_t>(0);
    std::size_t held = static_cast<std::size_t>(s.written - s.sfront);
    if (held >= kSendCap) {
        s.write_waiters.push_back(std::move(wake));
        return std::nullopt;
    }
    std::size_t n = std::min(data.size(), kSendCap - held);
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    std::size_t left = n;
    while (left > 0) {
        if (s.sbuf.empty() || s.sbuf.back().size() == kChunk) {
            s.sbuf.emplace_back();
            s.sbuf.back().reserve(kChunk);
        }
        auto& b = s.sbuf.back();
        std::size_t take = std::min(kChunk - b.size(), left);
        b.insert(b.end(), p, p + take);  // within the reserved capacity: no reallocation
        p += take;
        left -= take;
    }
    s.written += n;
    kick_send(s, lock);
    return IoResult<std::size_t>(n);
}

void Conn::kick_send(StreamCore& s, std::unique_lock<std::mutex>& lock) {
    bool post = !s.kick_posted;
    s.kick_posted = true;
    lock.unlock();
    if (post) {
        asio::post(ep_->io(), [self = shared_from_this(), sp = s.shared_from_this()] {
            {
                std::lock_guard l(self->mu_);
                sp->kick_posted = false;
            }
            if (self->dead_) return;
            self->enqueue_send(sp);
            self->after_io();
        });
    }
}

IoResult<void> Conn::finish(StreamCore& s) {
    std::unique_lock lock(mu_);
    if (s.fin_requested) return io_fail(IoKind::Other, "stream already finished");
    if (s.send_error) return io_fail(IoKind::Other, *s.send_error);
    if (closed_) return lost_error();
    s.fin_requested = true;
    kick_send(s, lock);
    return {};
}

void Conn::release_send(StreamCore& s) {
    asio::post(ep_->io(), [self = shared_from_this(), sp = s.shared_from_this()] {
        bool reset = false;
        {
            std::lock_guard lock(self->mu_);
            sp->send_released = true;
            // A half dropped without finish is reset, so the peer never takes
            // a cut-off message for a complete one.
            if (!sp->fin_requested && !sp->send_error) {
                sp->send_error = "stream reset";
                reset = true;
            }
        }
        if (self->dead_) return;
        if (reset && sp->ng_pending) sp->shut_wr_later = true;
        else if (reset && !sp->ng_closed) ngtcp2_conn_shutdown_stream_write(self->conn_, sp->id, 0);
        self->after_io();
    });
}

void Conn::release_recv(StreamCore& s) {
    asio::post(ep_->io(), [self = shared_from_this(), sp = s.shared_from_this()] {
        std::uint64_t unread = 0;
        bool stop = false;
        {
            std::lock_guard lock(self->mu_);
            sp->recv_released = true;
            for (const auto& c : sp->rbuf) unread += c.size();
            unread -= sp->rfront;
            sp->rbuf.clear();
            sp->rfront = 0;
            stop = !sp->fin_received && !sp->recv_error;
        }
        if (self->dead_) return;
        if (stop && sp->ng_pending) sp->shut_rd_later = true;
        else if (stop && !sp->ng_closed) ngtcp2_conn_shutdown_stream_read(self->conn_, sp->id, 0);
        if (unread > 0) ngtcp2_conn_extend_max_offset(self->conn_, unread);
        self->after_io();
    });
}

// ---- Endpoint ----

ConnRef Endpoint::connect(const PeerId& peer, std::vector<SocketAddr> addrs, std::string alpn) {
    auto c = Conn::make(shared_from_this(), false);
    ConnRef ref(c);
    asio::post(io(), [c, peer, addrs = std::move(addrs), alpn = std::move(alpn)]() mutable {
        c->start_client(peer, std::move(addrs), std::move(alpn));
    });
    return ref;
}

Poll<ConnRef> Endpoint::poll_accept(Wake wake) {
    std::lock_guard lock(mu_);
    if (!incoming_.empty()) {
        auto c = incoming_.front();
        incoming_.pop_front();
        return ConnRef(c);
    }
    if (!accepting_) return ConnRef();
    accept_waiters_.push_back(std::move(wake));
    return std::nullopt;
}

void Endpoint::stop_accepting() {
    std::deque<std::shared_ptr<Conn>> queued;
    std::vector<Wake> wakes;
    {
        std::lock_guard lock(mu_);
        accepting_ = false;
        queued.swap(incoming_);
        take_waiters(accept_waiters_, wakes);
    }
    run_wakes(wakes);
    {
        // Withdrawn at once: a dial by id must not find an endpoint that went.
        std::lock_guard lock(mu_);
        lookup_.reset();
    }
    asio::post(io(), [queued = std::move(queued)] {
        for (const auto& c : queued) c->refuse();
    });
}

bool Endpoint::push_incoming(const std::shared_ptr<Conn>& c) {
    std::vector<Wake> wakes;
    {
        // Checked again under the lock: accepting may have stopped since the
        // datagram was looked at, and nobody would take or refuse it then.
        std::lock_guard lock(mu_);
        if (!accepting_) return false;
        incoming_.push_back(c);
        take_waiters(accept_waiters_, wakes);
    }
    run_wakes(wakes);
    return true;
}

void Endpoint::on_readable(std::size_t i) {
    auto self = shared_from_this();
    int fd = socks_[i]->sock.native_handle();
    std::vector<std::shared_ptr<Conn>> touched;
    mmsghdr msgs[kRxBatch];
    iovec iov[kRxBatch];
    sockaddr_storage from[kRxBatch];
    for (int round = 0; round < 8; ++round) {
        std::memset(msgs, 0, sizeof msgs);
        for (std::size_t k = 0; k < kRxBatch; ++k) {
            iov[k].iov_base = rx_.data() + k * kRxSlot;
            iov[k].iov_len = kRxSlot;
            msgs[k].msg_hdr.msg_name = &from[k];
            msgs[k].msg_hdr.msg_namelen = sizeof from[k];
            msgs[k].msg_hdr.msg_iov = &iov[k];
            msgs[k].msg_hdr.msg_iovlen = 1;
        }
        int r = ::recvmmsg(fd, msgs, kRxBatch, MSG_DONTWAIT, nullptr);
        if (r <= 0) break;
        ngtcp2_tstamp ts = now_ts();
        for (int k = 0; k < r; ++k) {
            if (msgs[k].msg_hdr.msg_flags & MSG_TRUNC) continue;
            on_datagram(i, rx_.data() + k * kRxSlot, msgs[k].msg_len, reinterpret_cast<sockaddr*>(&from[k]),
                        msgs[k].msg_hdr.msg_namelen, touched, ts);
        }
        if (static_cast<std::size_t>(r) < kRxBatch) break;
    }
    for (auto& c : touched) {
        c->touched = false;
        c->after_io();
    }
    arm_read(i);
}

void Endpoint::on_datagram(std::size_t sock_index, std::uint8_t* data, std::size_t len, const sockaddr* from,
                           socklen_t fromlen, std::vector<std::shared_ptr<Conn>>& touched, ngtcp2_tstamp ts) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kScidLen) != 0) return;
    std::shared_ptr<Conn> c;
    auto it = cids_.find(cid_key(vc.dcid, vc.dcidlen));
    if (it != cids_.end()) {
        c = it->second;
    } else {
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, data, len) != 0) return;
        {
            std::lock_guard lock(mu_);
            if (!accepting_ || incoming_.size() >= kAcceptQueueCap) return;
        }
        c = Conn::make(shared_from_this(), true);
        if (!c->init_server(sock_index, from, fromlen, hd)) return;
        if (!push_incoming(c)) {
            c->on_datagram(from, fromlen, data, len, ts);
            c->refuse();
            return;
        }
    }
    c->on_datagram(from, fromlen, data, len, ts);
    if (!c->touched) {
        c->touched = true;
        touched.push_back(c);
    }
}

}  // namespace

// ---- public pieces of the core ----

ConnRef::ConnRef(std::shared_ptr<ConnCore> c) : c_(std::move(c)) {
    if (c_) c_->acquire();
}
ConnRef::ConnRef(const ConnRef& o) : c_(o.c_) {
    if (c_) c_->acquire();
}
ConnRef& ConnRef::operator=(const ConnRef& o) {
    if (this != &o) {
        drop();
        c_ = o.c_;
        if (c_) c_->acquire();
    }
    return *this;
}
ConnRef& ConnRef::operator=(ConnRef&& o) noexcept {
    if (this != &o) {
        drop();
        c_ = std::move(o.c_);
    }
    return *this;
}
ConnRef::~ConnRef() { drop(); }
void ConnRef::drop() {
    if (c_) {
        c_->release();
        c_.reset();
    }
}

std::expected<std::shared_ptr<EndpointCore>, std::string> EndpointCore::bind(const EndpointConfig& cfg) {
    if (cfg.alpns.empty()) return std::unexpected(std::string("no ALPN identifiers"));
    for (const auto& a : cfg.alpns)
        if (a.empty() || a.size() > 31) return std::unexpected("bad ALPN identifier \"" + a + "\"");
    if (cfg.bind_addrs.empty()) return std::unexpected(std::string("no bind address"));
    auto tls = TlsCredentials::make(cfg.seed);
    if (!tls) return std::unexpected(tls.error());
    auto loop = std::make_shared<Loop>();
    auto owned = std::make_unique<Endpoint>(loop, cfg, *tls);
    if (auto r = owned->open_sockets(); !r) return std::unexpected(r.error());
    std::shared_ptr<Endpoint> ep(owned.release(), [loop](Endpoint* p) {
        // Sockets belong to the loop thread; the loop ends after this.
        asio::post(loop->io, [p] { delete p; });
    });
    ep->start();
    // A plain thread: only runtime workers carry names.
    kiv::spawn_thread([loop] { loop->io.run(); });
    return std::shared_ptr<EndpointCore>(ep);
}

}  // namespace kiv::quic::detail
