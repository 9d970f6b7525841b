/*
 * Runs one endpoint's UDP side on its loop thread and routes each datagram to a connection. Reads
 * go arm_read, then on_readable in batches, then on_datagram, which finds the connection by
 * destination connection ID or opens a server connection for a new Initial; each touched
 * connection then gets one after_io. Incoming connections wait in a queue under mu_ until
 * poll_accept takes them or stop_accepting refuses them. Handshakes are counted per source
 * address, and pool buffers are trimmed on a timer once the pool asks for it.
 */
#include "quic/detail/endpoint.h"

#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "quic/detail/conn.h"
#include "quic/types.h"

namespace kiv::quic::detail {

namespace {

// Past this many queued attempts, on_datagram drops a new Initial before it makes any state.
constexpr std::size_t ACCEPT_QUEUE_CAP = 256;  // attempts waiting for accept
// How long a pool buffer may wait unused before it is freed (one to two periods).
constexpr auto TRIM_PERIOD = std::chrono::seconds(1);

}  // namespace

// Lets the connection-ID maps be searched with the raw bytes and no copy; cid_key makes the owning
// copy for storing.
std::string_view cid_view(const std::uint8_t* data, std::size_t len) {
    return std::string_view(reinterpret_cast<const char*>(data), len);
}

std::string cid_key(const std::uint8_t* data, std::size_t len) { return std::string(cid_view(data, len)); }

// Only the IP address bytes, never the port, so every port of one host shares one handshake count:
// 4 bytes for IPv4, 16 for IPv6. Any family other than AF_INET6 is read as IPv4.
std::string source_key(const sockaddr* from) {
    if (from->sa_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6*>(from)->sin6_addr;
        return std::string(reinterpret_cast<const char*>(&a), sizeof a);
    }
    const auto& a = reinterpret_cast<const sockaddr_in*>(from)->sin_addr;
    return std::string(reinterpret_cast<const char*>(&a), sizeof a);
}

// Monotonic nanoseconds, the scale of ngtcp2's timestamps.
std::uint64_t now_ts() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

EndpointImpl::EndpointImpl(std::shared_ptr<Loop> loop, EndpointConfig cfg, std::shared_ptr<TlsCredentials> tls)
    : loop_(std::move(loop)),
      cfg_(std::move(cfg)),
      tls_(std::move(tls)),
      id_(tls_->public_key()),
      trim_timer_(loop_->io) {
    // bind has already built the credentials from the seed, and this copy is overwritten with
    // zeros; nothing here reads it afterwards.
    std::fill(cfg_.seed.begin(), cfg_.seed.end(), 0);
    if (!cfg_.transport) cfg_.transport = std::make_shared<TransportConfig>();
}

// Runs on the loop thread through the deleter set in bind; resetting the guard lets the loop
// finish once its queued work is done.
EndpointImpl::~EndpointImpl() {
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

std::expected<void, Error> EndpointImpl::open_sockets() {
    std::string skipped;
    // A host without IPv6 still binds its IPv4 addresses.
    auto no_family = [](int err) { return err == EAFNOSUPPORT || err == EADDRNOTAVAIL; };
    for (const auto& a : cfg_.bind_addrs) {
        auto bound = bind_udp(a);
        // An IPv6 bind that fails for lack of the family is skipped, with its text kept; any other
        // failure aborts the whole bind.
        if (!bound && a.v6 && no_family(bound.error().os_code)) {
            skipped = bound.error().text;
            continue;
        }
        if (!bound) return std::unexpected(Error{Error::Kind::Socket, bound.error().text});
        auto s = std::make_unique<Sock>(loop_->io);
        s->local = bound->local;
        s->local_raw = bound->local_raw;
        asio::error_code ec;
        s->sock.assign(a.v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), bound->fd, ec);
        if (ec) {
            // The socket did not take the descriptor, so it is closed here or it would leak.
            close_udp(bound->fd);
            return std::unexpected(Error{Error::Kind::Socket, "socket: " + ec.message()});
        }
        socks_.push_back(std::move(s));
    }
    // All addresses skipped gives the last skipped error; an empty list gives the configuration
    // error.
    if (socks_.empty())
        return std::unexpected(skipped.empty() ? Error{Error::Kind::Config, "no bind address"}
                                               : Error{Error::Kind::Socket, skipped});
    return {};
}

// Must run after the endpoint is owned by a shared_ptr, because arm_read and the pool callback
// take shared and weak references.
void EndpointImpl::start() {
    // The lookup serves dials from this machine: an unspecified bind is
    // reached at the loopback address of its family (a dial to the
    // unspecified address would be answered from another address).
    std::vector<SocketAddr> addrs;
    // For example, a bind to [::]:4433 is published as [::1]:4433.
    for (const auto& a : local_addrs()) {
        if (!a.is_unspecified()) addrs.push_back(a);
        else addrs.push_back(a.v6 ? SocketAddr::loopback_v6(a.port) : SocketAddr::loopback_v4(a.port));
    }
    lookup_ = std::make_unique<LookupEntry>(id_, addrs, cfg_.lookup_dir);
    // Buffers come back on any thread; trimming runs on the loop.
    pool_ = std::make_shared<rt::BufferPool>([weak = weak_from_this(), loop = loop_] {
        asio::post(loop->io, [weak] {
            if (auto self = weak.lock()) self->arm_trim();
        });
    });
    for (std::size_t i = 0; i < socks_.size(); ++i) arm_read(i);
}

// trim_armed_ keeps at most one timer pending; the timer re-arms itself while trim reports that
// buffers remain.
void EndpointImpl::arm_trim() {
    if (trim_armed_) return;
    trim_armed_ = true;
    trim_timer_.expires_after(TRIM_PERIOD);
    trim_timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
        auto self = weak.lock();
        if (!self || ec) return;
        self->trim_armed_ = false;
        if (self->pool_->trim()) self->arm_trim();
    });
}

std::vector<SocketAddr> EndpointImpl::local_addrs() const {
    std::vector<SocketAddr> out;
    for (const auto& s : socks_) out.push_back(s->local);
    return out;
}

std::optional<std::size_t> EndpointImpl::sock_for(const SocketAddr& remote) const {
    std::optional<std::size_t> fallback;
    for (std::size_t i = 0; i < socks_.size(); ++i) {
        const auto& l = socks_[i]->local;
        if (l.v6 != remote.v6) continue;
        if (l.is_loopback() == remote.is_loopback() || l.is_unspecified()) return i;
        if (!fallback) fallback = i;
    }
    return fallback;
}

// The handle exists before the loop starts the client, so the caller can drop it at once and
// abandon the attempt.
ConnRef EndpointImpl::connect(const PeerId& peer, SocketAddr addr, std::string alpn,
                              std::shared_ptr<DialGroup> group) {
    auto c = ConnImpl::make(shared_from_this(), false);
    ConnRef ref(c);
    asio::post(io(), [c, peer, addr, alpn = std::move(alpn), group = std::move(group)]() mutable {
        c->start_client(peer, addr, std::move(alpn), std::move(group));
    });
    return ref;
}

void EndpointImpl::lookup(const PeerId& peer, std::function<void(std::vector<SocketAddr>)> done) {
    // The directory is read on the loop thread, never on a runtime worker.
    asio::post(io(), [peer, dir = cfg_.lookup_dir, done = std::move(done)] { done(lookup_addrs(peer, dir)); });
}

Poll<ConnRef> EndpointImpl::poll_accept(Wake wake) {
    std::lock_guard lock(mu_);
    if (!incoming_.empty()) {
        auto c = incoming_.front();
        incoming_.pop_front();
        return ConnRef(c);
    }
    // After stop_accepting the queue is empty, so every later call returns the null ConnRef at
    // once.
    if (!accepting_) return ConnRef();
    if (wake) accept_waiters_.push_back(std::move(wake));
    return std::nullopt;
}

void EndpointImpl::stop_accepting() {
    std::deque<std::shared_ptr<ConnImpl>> queued;
    std::vector<Wake> wakes;
    {
        std::lock_guard lock(mu_);
        accepting_ = false;
        queued.swap(incoming_);
        take_waiters(accept_waiters_, wakes);
    }
    // The wakes run outside mu_, so a woken waiter can call poll_accept without deadlocking.
    run_wakes(wakes);
    {
        // Withdrawn at once: a dial by id must not find an endpoint that went.
        std::lock_guard lock(mu_);
        lookup_.reset();
    }
    // The queued attempts are refused on the loop thread, which owns their ngtcp2 state.
    asio::post(io(), [queued = std::move(queued)] {
        for (const auto& c : queued) c->refuse();
    });
}

bool EndpointImpl::push_incoming(const std::shared_ptr<ConnImpl>& c) {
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

// Checks both caps before counting anything, so a refused attempt leaves no count behind. The
// total is atomic because handshakes_in_progress reads it from any thread.
bool EndpointImpl::begin_handshake(const std::string& source) {
    if (handshakes_.load(std::memory_order_relaxed) >= MAX_HANDSHAKES_IN_PROGRESS) return false;
    std::size_t& from_source = handshakes_by_source_[source];
    if (from_source >= MAX_HANDSHAKES_PER_SOURCE) return false;
    ++from_source;
    handshakes_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void EndpointImpl::end_handshake(const std::string& source) {
    auto it = handshakes_by_source_.find(source);
    if (it == handshakes_by_source_.end()) return;
    // The entry is erased at zero, so the map holds only sources with a handshake in progress.
    if (--it->second == 0) handshakes_by_source_.erase(it);
    handshakes_.fetch_sub(1, std::memory_order_relaxed);
}

void EndpointImpl::arm_read(std::size_t i) {
    std::weak_ptr<EndpointImpl> weak = shared_from_this();
    socks_[i]->sock.async_wait(asio::ip::udp::socket::wait_read, [weak, i](const asio::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->on_readable(i);
    });
}

void EndpointImpl::on_readable(std::size_t i) {
    auto self = shared_from_this();
    int fd = socks_[i]->sock.native_handle();
    // One wakeup takes at most 8 full batches; a short batch means the socket is drained.
    for (int round = 0; round < 8; ++round) {
        std::size_t r = rx_.receive(fd);
        if (r == 0) break;
        std::uint64_t ts = now_ts();
        for (std::size_t k = 0; k < r; ++k) {
            // Truncated datagrams are dropped unread.
            if (rx_.truncated(k)) continue;
            auto d = rx_.data(k);
            on_datagram(i, rx_.to(k, socks_[i]->local_raw), d.data(), d.size(), rx_.from(k), rx_.from_len(k), ts);
        }
        if (r < RxBatch::COUNT) break;
    }
    // Each connection runs after_io once, after all batches, so many datagrams lead to a single
    // write pass.
    for (auto& c : touched_) {
        c->touched = false;
        c->after_io();
    }
    touched_.clear();
    arm_read(i);
}

void EndpointImpl::retire_cids(const std::vector<std::string>& keys) {
    const auto now = std::chrono::steady_clock::now();
    // Expired entries are pruned on every call, so the map stays bounded by the IDs retired within
    // the timeout.
    std::erase_if(retired_, [&](const auto& entry) { return entry.second <= now; });
    for (const auto& key : keys) retired_[key] = now + ACCEPT_HANDSHAKE_TIMEOUT;
}

void EndpointImpl::on_datagram(std::size_t sock_index, const RawAddr& local, std::uint8_t* data, std::size_t len,
                               const sockaddr* from, socklen_t fromlen, std::uint64_t ts) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data, len, SCID_LEN) != 0) return;
    std::shared_ptr<ConnImpl> c;
    auto it = cids_.find(cid_view(vc.dcid, vc.dcidlen));
    if (it != cids_.end()) {
        c = it->second;
    } else {
        if (auto r = retired_.find(cid_view(vc.dcid, vc.dcidlen)); r != retired_.end()) {
            // A retired ID inside its window is dropped instead of opening a new connection; past
            // the window it is erased and treated as new.
            if (std::chrono::steady_clock::now() < r->second) return;
            retired_.erase(r);
        }
        ngtcp2_pkt_hd hd;
        // Anything that is not an acceptable client Initial is dropped here.
        if (ngtcp2_accept(&hd, data, len) != 0) return;
        {
            std::lock_guard lock(mu_);
            if (!accepting_ || incoming_.size() >= ACCEPT_QUEUE_CAP) return;
        }
        // Past the caps an Initial gets no state at all; a stateless retry
        // would not help here, as a flood from real addresses passes it.
        std::string source = source_key(from);
        if (!begin_handshake(source)) return;
        c = ConnImpl::make(shared_from_this(), true);
        c->hold_handshake(std::move(source));
        if (!c->init_server(sock_index, local, from, fromlen, hd)) return;
        // If accepting stopped in the meantime, the connection still takes its datagram and is
        // refused at once, since no one else would take or refuse it.
        if (!push_incoming(c)) {
            c->on_datagram(local, from, fromlen, data, len, ts);
            c->refuse();
            return;
        }
    }
    c->on_datagram(local, from, fromlen, data, len, ts);
    // The flag keeps each connection in touched_ only once per wakeup.
    if (!c->touched) {
        c->touched = true;
        touched_.push_back(c);
    }
}

}  // namespace kiv::quic::detail
