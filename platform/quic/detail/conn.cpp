#include "quic/detail/conn.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <utility>

#include "crypto/secret.h"
#include "quic/detail/endpoint.h"

namespace kiv::quic::detail {

namespace {

constexpr std::size_t DIAL_DCID_LEN = 18;
// The largest datagram payload on ordinary paths (an IPv6 path of MTU
// 1500). A path starts at QUIC's 1200 bytes and is raised only as far as
// ngtcp2's path-MTU probes come back: the sockets never fragment, so a probe
// larger than the path is lost (or refused by the send), never delivered.
constexpr std::size_t WAN_PAYLOAD = 1452;
constexpr std::size_t LOOPBACK_PAYLOAD = MAX_TX_PAYLOAD;  // loopback's path MTU is 64 KiB
constexpr ngtcp2_duration LOOPBACK_INITIAL_RTT_NS = 1'000'000;
constexpr ngtcp2_tstamp BLOCKED_TIMER_FLOOR_NS = 1'000'000;  // the timer's soonest while the socket is full

std::atomic<std::uint64_t> timer_arm_count{0};

ngtcp2_cid random_cid(std::size_t len) {
    ngtcp2_cid cid;
    cid.datalen = len;
    random_bytes(std::span(cid.data, len));
    return cid;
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

}  // namespace

std::uint64_t timer_arms() { return timer_arm_count.load(std::memory_order_relaxed); }

// ---- ConnImpl: life and the application's view ----

ConnImpl::ConnImpl(std::shared_ptr<EndpointImpl> ep, bool server)
    : ep_(std::move(ep)), server_(server), timer_(ep_->io()), max_pkt_(WAN_PAYLOAD), tx_slot_(WAN_PAYLOAD) {
    link_conn_ref(link_.conn_ref, this);
}

ConnImpl::~ConnImpl() {
    end_handshake();
    for (const auto& d : backlog_) ep_->pool()->give(d.data, BACKLOG_SIZE, d.len);
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
}

std::shared_ptr<ConnImpl> ConnImpl::make(const std::shared_ptr<EndpointImpl>& ep, bool server) {
    auto loop = ep->loop();
    return std::shared_ptr<ConnImpl>(new ConnImpl(ep, server), [loop](ConnImpl* p) {
        // ngtcp2, GnuTLS and the timer belong to the loop thread.
        asio::post(loop->io, [p] { delete p; });
    });
}

void ConnImpl::refuse() {
    if (dead_) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    close_with(ccerr, CloseInfo{CloseInfo::Kind::Local, NGTCP2_CONNECTION_REFUSED, "refused"});
    after_io();
}

void ConnImpl::hold_handshake(std::string source) { hs_source_ = std::move(source); }

void ConnImpl::end_handshake() {
    if (!hs_source_) return;
    ep_->end_handshake(*hs_source_);
    hs_source_.reset();
}

Poll<std::expected<void, Error>> ConnImpl::poll_established(Wake wake) {
    std::lock_guard lock(mu_);
    if (outcome_) return *outcome_;
    if (wake) established_waiters_.push_back(std::move(wake));
    return std::nullopt;
}

PeerId ConnImpl::remote_id() const {
    std::lock_guard lock(mu_);
    return remote_id_;
}

std::string ConnImpl::alpn() const {
    std::lock_guard lock(mu_);
    return alpn_;
}

std::vector<SocketAddr> ConnImpl::remote_addrs() const {
    std::lock_guard lock(mu_);
    if (closed_ || !remote_) return {};
    return {*remote_};
}

void ConnImpl::close(std::uint64_t code, std::string reason) {
    asio::post(ep_->io(), [self = shared_from_this(), code, reason = std::move(reason)] {
        self->close_app(code, reason);
    });
}

Poll<CloseInfo> ConnImpl::poll_closed(Wake wake) {
    std::lock_guard lock(mu_);
    if (closed_) return *closed_;
    if (wake) closed_waiters_.push_back(std::move(wake));
    return std::nullopt;
}

void ConnImpl::release() {
    if (app_refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        asio::post(ep_->io(), [self = shared_from_this()] { self->close_app(0, ""); });
}

std::unexpected<IoError> ConnImpl::lost_error() const {
    return io_fail(IoKind::Other, "connection lost: " + (closed_ ? closed_->fmt() : std::string("closed")));
}

void ConnImpl::fail_start(Error why) {
    CloseInfo info{CloseInfo::Kind::Failed, 0, why.text};
    mark_closed(std::move(info), std::move(why));
    run_wakes(wakes_);
}

void ConnImpl::close_app(std::uint64_t code, const std::string& reason) {
    if (dead_) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // ngtcp2 writes no close at all when the frame does not fit a packet.
    ngtcp2_connection_close_error_set_application_error(&ccerr, code,
                                                        reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                        std::min(reason.size(), MAX_CLOSE_REASON));
    close_with(ccerr, CloseInfo{CloseInfo::Kind::Local, code, reason});
    after_io();
}

// ---- ConnImpl: set up ----

ngtcp2_path ConnImpl::own_path() {
    return ngtcp2_path{{local_raw_.get(), local_raw_.len}, {remote_raw_.get(), remote_raw_.len}, nullptr};
}

void ConnImpl::setup_common(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
    const TransportConfig& tc = *ep_->config().transport;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    // On a loopback path large datagrams cost nothing and save per-packet
    // work; elsewhere ngtcp2 shapes them to what its probes showed (see
    // WAN_PAYLOAD).
    {
        std::lock_guard lock(mu_);
        if (remote_ && remote_->is_loopback()) {
            max_pkt_ = LOOPBACK_PAYLOAD;
            offload_ = true;
            settings.no_tx_udp_payload_size_shaping = 1;
            // Until its first sample ngtcp2 paces by this RTT; the default
            // (333 ms) would hold the padded first datagram's successors
            // back by a hundred milliseconds on a path of microseconds.
            settings.initial_rtt = LOOPBACK_INITIAL_RTT_NS;
            settings.no_pmtud = 1;
        }
    }
    tx_slot_ = max_pkt_;
    settings.max_tx_udp_payload_size = max_pkt_;
    settings.max_stream_window = std::max<std::uint64_t>(tc.stream_receive_window, 16u << 20);
    settings.max_window = std::max<std::uint64_t>(tc.connection_receive_window, 24u << 20);
    // A dial has no handshake limit of ngtcp2's own, which would end it
    // before a longer bound of its caller's: an attempt that hears nothing
    // ends only at that bound, or at the idle timeout. An accepted attempt
    // has one, so a dialer that goes silent holds its state only that long.
    settings.handshake_timeout =
        server_ ? static_cast<ngtcp2_duration>(
                      std::chrono::duration_cast<std::chrono::nanoseconds>(ACCEPT_HANDSHAKE_TIMEOUT).count())
                : UINT64_MAX;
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

bool ConnImpl::setup_tls(std::vector<std::string> alpns) {
    auto s = make_session(server_, ep_->tls(), alpns, &link_);
    if (!s) {
        fail_start(Error{Error::Kind::Tls, s.error()});
        return false;
    }
    session_ = *s;
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    return true;
}

void ConnImpl::start_client(const PeerId& peer, SocketAddr target, std::string alpn,
                            std::shared_ptr<DialGroup> group) {
    if (!join_dial(std::move(group))) return;
    // The IPv6 sockets take no IPv4: a mapped address goes out as IPv4.
    if (auto v4 = unmapped(target)) target = *v4;
    std::optional<std::size_t> si = ep_->sock_for(target);
    if (!si) return fail_start(Error{Error::Kind::NoAddress, "no local socket can reach " + target.to_string()});
    // Datagrams to an address without a route are lost without a word: a
    // path that cannot carry any fails now, so the dial's other paths go on.
    std::optional<RawAddr> source = route_source(ep_->sock(*si).local_raw, target);
    if (!source) return fail_start(Error{Error::Kind::NoAddress, "no route to " + target.to_string()});
    if (alpn.empty() || alpn.size() > 31) return fail_start(Error{Error::Kind::Config, "bad ALPN identifier"});
    sock_ = *si;
    local_raw_ = *source;
    remote_raw_ = to_raw(target);
    {
        std::lock_guard lock(mu_);
        remote_ = target;
    }
    link_.expected_peer = peer;
    link_.own_key = ep_->tls().public_key();

    ngtcp2_cid dcid = random_cid(DIAL_DCID_LEN);
    ngtcp2_cid scid = random_cid(SCID_LEN);
    ngtcp2_path path = own_path();
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    setup_common(settings, params);
    ngtcp2_callbacks cb = conn_callbacks(false);
    int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                    nullptr, this);
    if (rv != 0) {
        conn_ = nullptr;
        return fail_start(Error{Error::Kind::Protocol, std::string("connection setup: ") + ngtcp2_strerror(rv)});
    }
    if (!setup_tls({alpn})) return;
    std::string key = cid_key(scid.data, scid.datalen);
    my_cids_.push_back(key);
    ep_->add_cid(key, shared_from_this());
    after_io();
}

bool ConnImpl::init_server(std::size_t sock_index, const RawAddr& local, const sockaddr* from, socklen_t fromlen,
                           const ngtcp2_pkt_hd& hd) {
    sock_ = sock_index;
    local_raw_ = local;
    std::memcpy(&remote_raw_.storage, from, fromlen);
    remote_raw_.len = fromlen;
    {
        std::lock_guard lock(mu_);
        remote_ = from_raw(from);
    }
    ngtcp2_cid scid = random_cid(SCID_LEN);
    ngtcp2_path path = own_path();
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    setup_common(settings, params);
    params.original_dcid = hd.dcid;
    ngtcp2_callbacks cb = conn_callbacks(true);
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

// ---- ConnImpl: packets in, closing ----

void ConnImpl::on_datagram(const RawAddr& local, const sockaddr* from, socklen_t fromlen, const std::uint8_t* data,
                           std::size_t len, ngtcp2_tstamp ts) {
    if (dead_ || !conn_) return;
    // A dial that could not ask the route holds the socket's unspecified
    // address and lets the system pick each source: its path stays that.
    const RawAddr& at = is_unspecified(local_raw_) ? local_raw_ : local;
    ngtcp2_path path{{const_cast<sockaddr*>(at.get()), at.len}, {const_cast<sockaddr*>(from), fromlen}, nullptr};
    ngtcp2_pkt_info pi{};
    crypto_in_ = false;
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, ts);
    if (rv != 0) return handle_read_error(rv);
    if (!server_) after_client_read(from, fromlen);
}

void ConnImpl::handle_read_error(int rv) {
    if (rv == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
        CloseInfo info;
        info.code = ccerr.error_code;
        info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
        std::optional<Error> failure;
        if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
            info.kind = CloseInfo::Kind::PeerApplication;
        } else {
            info.kind = CloseInfo::Kind::PeerTransport;
            if (ccerr.error_code >= NGTCP2_CRYPTO_ERROR && ccerr.error_code < NGTCP2_CRYPTO_ERROR + 256)
                failure = Error{Error::Kind::Refused,
                                "peer refused the handshake: " +
                                    alert_text(static_cast<std::uint8_t>(ccerr.error_code - NGTCP2_CRYPTO_ERROR))};
        }
        mark_closed(std::move(info), std::move(failure));
        return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
        mark_closed(CloseInfo{CloseInfo::Kind::Failed, 0, "dropped"});
        return;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    Error failure;
    if (rv == NGTCP2_ERR_CRYPTO) {
        std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
        failure = link_.failure.value_or(Error{Error::Kind::Tls, "TLS handshake failed: " + alert_text(alert)});
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        failure = Error{Error::Kind::Protocol, ngtcp2_strerror(rv)};
    }
    CloseInfo info{CloseInfo::Kind::Failed, ccerr.error_code, failure.text};
    close_with(ccerr, std::move(info), std::move(failure));
}

void ConnImpl::close_with(const ngtcp2_connection_close_error& ccerr, CloseInfo info, std::optional<Error> failure) {
    if (dead_) return;
    if (conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
        // Packets already batched go first; the close follows them (held
        // back with them when the socket is full).
        auto& b = ep_->tx();
        if (b.count() == 0) b.start(tx_slot_);
        if (b.full()) flush_tx();
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize n =
            ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, b.slot(), b.stride(), &ccerr, now_ts());
        if (n > 0) b.commit(static_cast<std::size_t>(n));
        flush_tx();
    }
    mark_closed(std::move(info), std::move(failure));
}

void ConnImpl::mark_closed(CloseInfo info, std::optional<Error> failure) {
    if (dead_) return;
    dead_ = true;
    if (link_.reached_self) reached_self_.store(true, std::memory_order_relaxed);
    end_handshake();
    asio::error_code ec;
    timer_.cancel();
    if (!server_ && !hs_completed_) ep_->retire_cids(my_cids_);
    for (const auto& key : my_cids_) ep_->remove_cid(key);
    my_cids_.clear();
    std::string lost;
    {
        std::lock_guard lock(mu_);
        closed_ = info;
        lost = "connection lost: " + info.fmt();
        if (!outcome_) {
            if (!failure) failure = link_.failure;
            // A dialer that reads the peer's application close in the same
            // batch as what confirmed its handshake (a host turning the
            // connection away at once): the connection was made, and its
            // first use says why it ended.
            if (!server_ && !failure && hs_confirmed_ && link_.peer &&
                info.kind == CloseInfo::Kind::PeerApplication) {
                remote_id_ = *link_.peer;
                alpn_ = negotiated_alpn(session_).value_or("");
                outcome_ = std::expected<void, Error>();
            } else {
                outcome_ = std::unexpected(failure.value_or(Error{Error::Kind::Closed, info.fmt()}));
            }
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
    sendq_.clear();
    blocked_.clear();
    shut_later_.clear();
    // An ngtcp2 call or callback may still be on the stack, and ngtcp2 points
    // into the streams' unacknowledged data until it is freed: the freeing
    // waits for a turn of its own.
    asio::post(ep_->io(), [self = shared_from_this(), streams = std::exchange(streams_, {})] {
        self->release_transport(streams);
    });
}

void ConnImpl::release_transport(const std::map<std::int64_t, StreamPtr>& streams) {
    if (conn_) ngtcp2_conn_del(conn_);
    conn_ = nullptr;
    if (session_) gnutls_deinit(session_);
    session_ = nullptr;
    {
        // Every one of these streams failed its sends at the close, so
        // nothing reads their send buffers again.
        std::lock_guard lock(mu_);
        for (const auto& [sid, s] : streams) s->sbuf.drop();
    }
    std::vector<std::string>().swap(my_cids_);
    std::vector<StreamPtr>().swap(blocked_);
    std::vector<StreamPtr>().swap(shut_later_);
    // A backlog (the close among it) still waits for the socket, whose
    // wait gives the buffers back either way.
}

void ConnImpl::after_io() {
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
                    outcome_ = std::expected<void, Error>();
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
            // The task waiting for the handshake goes on while this thread
            // writes the acknowledgements and connection ids that follow it.
            run_wakes(wakes_);
        }
        if (refuse) {
            ngtcp2_connection_close_error ccerr;
            ngtcp2_connection_close_error_default(&ccerr);
            ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_PROTOCOL_VIOLATION, nullptr, 0);
            close_with(ccerr, CloseInfo{CloseInfo::Kind::Failed, 0, "peer presented no key"},
                       Error{Error::Kind::PeerAuth, "peer presented no key"});
        }
        if (!dead_) write_loop();
    }
    run_wakes(wakes_);
}

// ---- ConnImpl: the timer ----

void ConnImpl::arm_timer() {
    if (dead_ || !conn_) return;
    ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn_);
    // While the socket is full the wait for it restarts the writes; the
    // timer still serves loss detection and the idle bound, but a deadline
    // that only a write clears must not make it fire over and over.
    if (send_blocked_ && exp != UINT64_MAX) exp = std::max(exp, now_ts() + BLOCKED_TIMER_FLOOR_NS);
    // Only a sooner deadline re-arms: every packet in or out moves the
    // deadline, mostly later, and a timer that fires early only checks
    // again and arms for what is due then.
    if (exp >= armed_expiry_) return;
    armed_expiry_ = exp;
    timer_arm_count.fetch_add(1, std::memory_order_relaxed);
    timer_.expires_at(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(exp))));
    std::weak_ptr<ConnImpl> weak = shared_from_this();
    timer_.async_wait([weak](const asio::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->on_timer();
    });
}

void ConnImpl::on_timer() {
    armed_expiry_ = UINT64_MAX;
    if (dead_ || !conn_) return;
    handle_expiry();
    after_io();
}

void ConnImpl::handle_expiry() {
    int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        mark_closed(CloseInfo{CloseInfo::Kind::TimedOut, 0, "idle timeout"}, Error{Error::Kind::TimedOut, "timed out"});
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        mark_closed(CloseInfo{CloseInfo::Kind::TimedOut, 0, "handshake timeout"},
                    Error{Error::Kind::TimedOut, "handshake timed out"});
    } else if (rv != 0) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        std::string text = ngtcp2_strerror(rv);
        close_with(ccerr, CloseInfo{CloseInfo::Kind::Failed, ccerr.error_code, text}, Error{Error::Kind::Protocol, text});
    }
}

}  // namespace kiv::quic::detail
