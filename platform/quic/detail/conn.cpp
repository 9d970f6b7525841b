#include "quic/detail/conn.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "crypto/secret.h"
#include "quic/detail/endpoint.h"
#include "quic/detail/lookup.h"

namespace kiv::quic::detail {

namespace {

constexpr std::size_t DIAL_DCID_LEN = 18;
constexpr std::size_t WAN_PAYLOAD = 1452;        // datagram payload on ordinary paths
constexpr std::size_t LOOPBACK_PAYLOAD = MAX_TX_PAYLOAD;  // loopback's path MTU is 64 KiB
constexpr std::size_t SEND_CAP = 4u << 20;       // unacknowledged bytes buffered per stream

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

// ---- ngtcp2 callbacks: file-local trampolines ----

ConnImpl* conn_of(void* user_data) { return static_cast<ConnImpl*>(user_data); }

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) { return conn_of(ref->user_data)->ngconn(); }

void rand_cb(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx*) { random_bytes(std::span(dest, destlen)); }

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

}  // namespace

// ---- ConnImpl: life and the application's view ----

ConnImpl::ConnImpl(std::shared_ptr<EndpointImpl> ep, bool server)
    : ep_(std::move(ep)), server_(server), timer_(ep_->io()), max_pkt_(WAN_PAYLOAD), tx_slot_(WAN_PAYLOAD) {
    link_.conn_ref.get_conn = get_conn_cb;
    link_.conn_ref.user_data = this;
}

ConnImpl::~ConnImpl() {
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

Poll<std::expected<void, Error>> ConnImpl::poll_established(Wake wake) {
    std::lock_guard lock(mu_);
    if (outcome_) return *outcome_;
    established_waiters_.push_back(std::move(wake));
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

void ConnImpl::open_bi(std::function<void(IoResult<StreamPtr>)> done) {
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

Poll<IoResult<StreamPtr>> ConnImpl::poll_accept_bi(Wake wake) {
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

void ConnImpl::close(std::uint64_t code, std::string reason) {
    asio::post(ep_->io(), [self = shared_from_this(), code, reason = std::move(reason)] {
        self->close_app(code, reason);
    });
}

Poll<CloseInfo> ConnImpl::poll_closed(Wake wake) {
    std::lock_guard lock(mu_);
    if (closed_) return *closed_;
    closed_waiters_.push_back(std::move(wake));
    return std::nullopt;
}

void ConnImpl::release() {
    if (app_refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        asio::post(ep_->io(), [self = shared_from_this()] { self->close_app(0, ""); });
}

int ConnImpl::on_extend_local_bidi() {
    opens_unblocked_ = true;
    return 0;
}

int ConnImpl::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
    random_bytes(std::span(cid->data, cidlen));
    cid->datalen = cidlen;
    random_bytes(std::span(token, NGTCP2_STATELESS_RESET_TOKENLEN));
    std::string key = cid_key(cid->data, cidlen);
    my_cids_.push_back(key);
    ep_->add_cid(key, shared_from_this());
    return 0;
}

int ConnImpl::on_remove_cid(const ngtcp2_cid* cid) {
    std::string key = cid_key(cid->data, cid->datalen);
    ep_->remove_cid(key);
    std::erase(my_cids_, key);
    return 0;
}

std::unexpected<IoError> ConnImpl::lost_error() const {
    return io_fail(IoKind::Other, "connection lost: " + (closed_ ? closed_->fmt() : std::string("closed")));
}

StreamPtr ConnImpl::find_stream(std::int64_t sid) {
    auto it = streams_.find(sid);
    return it == streams_.end() ? nullptr : it->second;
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

void ConnImpl::enqueue_send(const StreamPtr& s) {
    if (!s->in_sendq && !s->blocked && !s->ng_pending) {
        s->in_sendq = true;
        sendq_.push_back(s);
    }
}

// ---- ConnImpl: set up ----

ngtcp2_path ConnImpl::own_path() {
    auto& so = ep_->sock(sock_);
    return ngtcp2_path{{so.local_raw.get(), so.local_raw.len}, {remote_raw_.get(), remote_raw_.len}, nullptr};
}

void ConnImpl::setup_common(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
    const TransportConfig& tc = *ep_->config().transport;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    // On a loopback path large datagrams cost nothing and save per-packet work.
    {
        std::lock_guard lock(mu_);
        if (remote_ && remote_->is_loopback()) {
            max_pkt_ = LOOPBACK_PAYLOAD;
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

void ConnImpl::start_client(const PeerId& peer, std::vector<SocketAddr> addrs, std::string alpn) {
    if (addrs.empty()) addrs = lookup_addrs(peer, ep_->config().lookup_dir);
    if (addrs.empty())
        return fail_start(Error{Error::Kind::NoAddress, "no address known for endpoint " + peer_id_hex(peer)});
    std::optional<std::size_t> si;
    SocketAddr target;
    for (const auto& a : addrs) {
        if ((si = ep_->sock_for(a))) {
            target = a;
            break;
        }
    }
    if (!si)
        return fail_start(Error{Error::Kind::NoAddress, "no local socket can reach " + addrs.front().to_string()});
    if (alpn.empty() || alpn.size() > 31) return fail_start(Error{Error::Kind::Config, "bad ALPN identifier"});
    sock_ = *si;
    remote_raw_ = to_raw(target);
    {
        std::lock_guard lock(mu_);
        remote_ = target;
    }
    link_.expected_peer = peer;

    ngtcp2_cid dcid = random_cid(DIAL_DCID_LEN);
    ngtcp2_cid scid = random_cid(SCID_LEN);
    ngtcp2_path path = own_path();
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    setup_common(settings, params);
    ngtcp2_callbacks cb = make_callbacks(false);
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

bool ConnImpl::init_server(std::size_t sock_index, const sockaddr* from, socklen_t fromlen, const ngtcp2_pkt_hd& hd) {
    sock_ = sock_index;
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

// ---- ConnImpl: callbacks ----

int ConnImpl::on_handshake_completed() {
    hs_completed_ = true;
    return 0;
}

int ConnImpl::on_handshake_confirmed() {
    hs_confirmed_ = true;
    return 0;
}

// A peer stream with id N means the peer opened every lower id of its kind,
// so those are opened (and queued for accept_bi) first, in id order; their
// frames may come later.
StreamPtr ConnImpl::open_remote(std::int64_t sid) {
    if (!ngtcp2_is_bidi_stream(sid) || ngtcp2_conn_is_local_stream(conn_, sid)) return nullptr;
    if (next_remote_bidi_ < 0) next_remote_bidi_ = sid & 3;
    if (sid < next_remote_bidi_) return nullptr;  // seen before: open or gone
    StreamPtr s;
    std::lock_guard lock(mu_);
    for (; next_remote_bidi_ <= sid; next_remote_bidi_ += 4) {
        s = std::make_shared<StreamCore>(ep_->pool());
        s->id = next_remote_bidi_;
        s->local = false;
        s->ng_pending = s->id != sid;
        streams_[s->id] = s;
        accept_bi_.push_back(s);
    }
    take_waiters(accept_bi_waiters_, wakes_);
    return s;
}

StreamPtr ConnImpl::remote_frame(std::int64_t sid) {
    auto s = find_stream(sid);
    if (!s) return open_remote(sid);
    if (s->ng_pending) {
        s->ng_pending = false;
        enqueue_send(s);
        if (s->shut_wr_later || s->shut_rd_later) shut_later_.push_back(s);
    }
    return s;
}

int ConnImpl::on_stream_open(std::int64_t sid) {
    remote_frame(sid);
    return 0;
}

int ConnImpl::on_recv_stream_data(std::uint32_t flags, std::int64_t sid, const std::uint8_t* data, std::size_t len) {
    auto s = remote_frame(sid);
    bool credit_now = !s;
    if (s) {
        std::lock_guard lock(mu_);
        if (s->recv_released) {
            credit_now = true;
        } else {
            s->rbuf.push({data, len});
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

int ConnImpl::on_acked(std::int64_t sid, std::uint64_t offset, std::uint64_t len) {
    auto s = find_stream(sid);
    if (!s) return 0;
    std::lock_guard lock(mu_);
    s->acked = std::max(s->acked, offset + len);
    if (s->sbuf.release_acked(s->acked)) take_waiters(s->write_waiters, wakes_);
    return 0;
}

int ConnImpl::on_stream_close(std::uint32_t flags, std::int64_t sid, std::uint64_t code) {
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
        if (!s->send_error && (s->acked < s->sbuf.end() || (s->fin_requested && !s->fin_sent))) s->send_error = why;
        take_waiters(s->read_waiters, wakes_);
        take_waiters(s->write_waiters, wakes_);
    }
    if (!ngtcp2_conn_is_local_stream(conn_, sid)) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    return 0;
}

int ConnImpl::on_stream_reset(std::int64_t sid, std::uint64_t code) {
    auto s = remote_frame(sid);
    if (!s) return 0;
    std::lock_guard lock(mu_);
    if (!s->fin_received && !s->recv_error) s->recv_error = "stream reset by peer with code " + std::to_string(code);
    take_waiters(s->read_waiters, wakes_);
    return 0;
}

int ConnImpl::on_stop_sending(std::int64_t, std::uint64_t) {
    // ngtcp2 reports here that this side stopped reading (release_recv);
    // the send half is untouched.
    return 0;
}

int ConnImpl::on_extend_stream_data(std::int64_t sid) {
    auto s = find_stream(sid);
    if (!s) return 0;
    if (s->blocked) {
        s->blocked = false;
        enqueue_send(s);
    }
    return 0;
}

// ---- ConnImpl: I/O ----

void ConnImpl::on_datagram(const sockaddr* from, socklen_t fromlen, const std::uint8_t* data, std::size_t len,
                       ngtcp2_tstamp ts) {
    if (dead_ || !conn_) return;
    auto& so = ep_->sock(sock_);
    ngtcp2_path path{{so.local_raw.get(), so.local_raw.len},
                     {const_cast<sockaddr*>(from), fromlen},
                     nullptr};
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, ts);
    if (rv != 0) handle_read_error(rv);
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
        lost = "connection lost: " + info.fmt();
        if (!outcome_) {
            if (!failure) failure = link_.failure;
            outcome_ = std::unexpected(failure.value_or(Error{Error::Kind::Closed, info.fmt()}));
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
        if (!dead_ && opens_unblocked_) {
            opens_unblocked_ = false;
            process_opens();
        }
        if (!dead_) write_loop();
    }
    run_wakes(wakes_);
}

void ConnImpl::write_loop() {
    if (dead_ || !conn_ || send_blocked_) return;
    auto& batch = ep_->tx();
    batch.start(tx_slot_);
    ngtcp2_tstamp ts = now_ts();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    start_write_pass();
    WritePass pass;
    for (;;) {
        if (batch.full() && !flush_tx()) break;
        StreamChunk chunk;
        if (!pass.skip_streams && !sendq_.empty())
            chunk = next_stream_chunk(pass.conn_credit_out || ngtcp2_conn_get_max_data_left(conn_) == 0);
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        std::int64_t sid = -1;
        if (chunk.stream) {
            sid = chunk.stream->id;
            flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (chunk.fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
        }
        ngtcp2_ssize ndatalen = -1;
        ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, batch.slot(), max_pkt_, &ndatalen, flags, sid,
                                                   chunk.nvec ? chunk.vec : nullptr, chunk.nvec, ts);
        const WriteStep step =
            n < 0 ? after_write_error(chunk, n, ndatalen, pass) : after_write(chunk, n, ndatalen, pass);
        if (step == WriteStep::Closed) return;
        if (step == WriteStep::Done) break;
    }
    flush_tx();
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    // Before the first RTT sample pacing would use the 333 ms initial RTT
    // and hold handshake packets back for tens of milliseconds.
    if (cs.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    arm_timer();
}

void ConnImpl::start_write_pass() {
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
}

ConnImpl::StreamChunk ConnImpl::next_stream_chunk(bool conn_blocked) {
    StreamChunk chunk;
    std::lock_guard lock(mu_);
    for (std::size_t n = sendq_.size(); n > 0; --n) {
        StreamPtr c = sendq_.front();
        bool has_data = c->sent < c->sbuf.end();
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
        chunk.stream = c;
        std::span<const std::uint8_t> ranges[StreamChunk::MAX_RANGES];
        chunk.nvec = c->sbuf.gather(c->sent, ranges);
        std::uint64_t off = c->sent;
        for (std::size_t i = 0; i < chunk.nvec; ++i) {
            chunk.vec[i] = ngtcp2_vec{const_cast<std::uint8_t*>(ranges[i].data()), ranges[i].size()};
            off += ranges[i].size();
        }
        chunk.fin = c->fin_requested && off == c->sbuf.end();
        break;
    }
    return chunk;
}

void ConnImpl::drop_from_sendq(const StreamPtr& s) {
    std::erase(sendq_, s);
    s->in_sendq = false;
}

void ConnImpl::account_sent(const StreamChunk& chunk, ngtcp2_ssize ndatalen) {
    const StreamPtr& s = chunk.stream;
    std::lock_guard lock(mu_);
    s->sent += static_cast<std::uint64_t>(ndatalen);
    if (chunk.fin && s->sent == s->sbuf.end()) s->fin_sent = true;
    if (s->sent >= s->sbuf.end() && (!s->fin_requested || s->fin_sent)) drop_from_sendq(s);
}

ConnImpl::WriteStep ConnImpl::after_write(const StreamChunk& chunk, ngtcp2_ssize n, ngtcp2_ssize ndatalen,
                                          WritePass& pass) {
    const StreamPtr& s = chunk.stream;
    if (s && ndatalen >= 0) account_sent(chunk, ndatalen);
    pass.skip_streams = false;
    if (n == 0) return WriteStep::Done;
    ep_->tx().commit(static_cast<std::size_t>(n));
    if (s && sendq_.size() > 1 && sendq_.front() == s) {
        // Round robin between streams with data.
        sendq_.pop_front();
        sendq_.push_back(s);
    }
    return WriteStep::Next;
}

ConnImpl::WriteStep ConnImpl::after_write_error(const StreamChunk& chunk, ngtcp2_ssize n, ngtcp2_ssize ndatalen,
                                                WritePass& pass) {
    const StreamPtr& s = chunk.stream;
    if (n == NGTCP2_ERR_WRITE_MORE) {
        if (s && ndatalen >= 0) account_sent(chunk, ndatalen);
        if (ndatalen <= 0) pass.skip_streams = true;
        return WriteStep::Next;
    }
    if (s && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        if (ngtcp2_conn_get_max_stream_data_left(conn_, s->id) == 0) {
            // The stream's own credit: it comes back with extend_max_stream_data.
            std::lock_guard lock(mu_);
            s->blocked = true;
            drop_from_sendq(s);
            blocked_.push_back(s);
        } else {
            // The connection's credit: stay queued; MAX_DATA restarts the loop.
            pass.conn_credit_out = true;
        }
        return WriteStep::Next;
    }
    if (s && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // The peer asked us to stop sending (ngtcp2 reset the stream).
        std::lock_guard lock(mu_);
        if (!s->send_error) s->send_error = "stream stopped by peer";
        take_waiters(s->write_waiters, wakes_);
        drop_from_sendq(s);
        return WriteStep::Next;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n), nullptr, 0);
    std::string text = ngtcp2_strerror(static_cast<int>(n));
    close_with(ccerr, CloseInfo{CloseInfo::Kind::Failed, ccerr.error_code, text}, Error{Error::Kind::Protocol, text});
    return WriteStep::Closed;
}

bool ConnImpl::flush_tx() {
    auto& b = ep_->tx();
    if (b.count() == 0) return !send_blocked_;
    std::size_t done = 0;
    if (!send_blocked_) {
        auto out = b.send(ep_->sock(sock_).sock.native_handle(), remote_raw_);
        if (!out.would_block) {
            b.clear();
            return true;
        }
        done = out.done;
    }
    // The batch is the endpoint's: what the socket would not take waits
    // here, in order, until it is writable.
    for (std::size_t i = done; i < b.count(); ++i) {
        auto d = b.datagram(i);
        std::uint8_t* p = ep_->pool()->take(BACKLOG_SIZE);
        std::memcpy(p, d.data(), d.size());
        backlog_.push_back({p, d.size()});
    }
    b.clear();
    if (!send_blocked_) wait_writable();
    return false;
}

void ConnImpl::wait_writable() {
    send_blocked_ = true;
    std::weak_ptr<ConnImpl> weak = shared_from_this();
    ep_->sock(sock_).sock.async_wait(asio::ip::udp::socket::wait_write, [weak](const asio::error_code& ec) {
        auto self = weak.lock();
        if (!self) return;
        self->send_blocked_ = false;
        if (self->flush_backlog(!ec)) self->after_io();
    });
}

bool ConnImpl::flush_backlog(bool writable) {
    int fd = ep_->sock(sock_).sock.native_handle();
    while (!backlog_.empty()) {
        auto& d = backlog_.front();
        if (writable) {
            std::size_t len = d.len;
            if (send_datagrams(fd, remote_raw_, d.data, len, {&len, 1}).would_block) {
                wait_writable();
                return false;
            }
        }
        ep_->pool()->give(d.data, BACKLOG_SIZE, d.len);
        backlog_.pop_front();
    }
    return writable;
}

void ConnImpl::arm_timer() {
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
    std::weak_ptr<ConnImpl> weak = shared_from_this();
    timer_.async_wait([weak](const asio::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->on_timer();
    });
}

void ConnImpl::on_timer() {
    armed_expiry_ = 0;
    if (dead_ || !conn_) return;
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
    after_io();
}

void ConnImpl::process_opens() {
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
        auto s = std::make_shared<StreamCore>(ep_->pool());
        s->id = sid;
        s->local = true;
        streams_[sid] = s;
        done(IoResult<StreamPtr>(s));
    }
}

void ConnImpl::process_credit(const StreamPtr& s) {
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

// ---- ConnImpl: application side of streams ----

Poll<IoResult<std::size_t>> ConnImpl::poll_read(StreamCore& s, std::span<std::byte> buf, Wake wake) {
    std::unique_lock lock(mu_);
    if (buf.empty()) return IoResult<std::size_t>(0);
    std::size_t n = s.rbuf.read(buf);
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

Poll<IoResult<std::size_t>> ConnImpl::poll_write(StreamCore& s, std::span<const std::byte> data, Wake wake) {
    std::unique_lock lock(mu_);
    if (s.fin_requested) return IoResult<std::size_t>(io_fail(IoKind::Other, "stream already finished"));
    if (s.send_error) return IoResult<std::size_t>(io_fail(IoKind::Other, *s.send_error));
    if (closed_) return IoResult<std::size_t>(lost_error());
    if (data.empty()) return IoResult<std::size_t>(0);
    std::size_t held = s.sbuf.held();
    if (held >= SEND_CAP) {
        s.write_waiters.push_back(std::move(wake));
        return std::nullopt;
    }
    std::size_t n = std::min(data.size(), SEND_CAP - held);
    s.sbuf.append({reinterpret_cast<const std::uint8_t*>(data.data()), n});
    kick_send(s, lock);
    return IoResult<std::size_t>(n);
}

void ConnImpl::kick_send(StreamCore& s, std::unique_lock<std::mutex>& lock) {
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

IoResult<void> ConnImpl::finish(StreamCore& s) {
    std::unique_lock lock(mu_);
    if (s.fin_requested) return io_fail(IoKind::Other, "stream already finished");
    if (s.send_error) return io_fail(IoKind::Other, *s.send_error);
    if (closed_) return lost_error();
    s.fin_requested = true;
    kick_send(s, lock);
    return {};
}

void ConnImpl::release_send(StreamCore& s) {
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

void ConnImpl::release_recv(StreamCore& s) {
    asio::post(ep_->io(), [self = shared_from_this(), sp = s.shared_from_this()] {
        std::uint64_t unread = 0;
        bool stop = false;
        {
            std::lock_guard lock(self->mu_);
            sp->recv_released = true;
            unread = sp->rbuf.clear();
            stop = !sp->fin_received && !sp->recv_error;
        }
        if (self->dead_) return;
        if (stop && sp->ng_pending) sp->shut_rd_later = true;
        else if (stop && !sp->ng_closed) ngtcp2_conn_shutdown_stream_read(self->conn_, sp->id, 0);
        if (unread > 0) ngtcp2_conn_extend_max_offset(self->conn_, unread);
        self->after_io();
    });
}

}  // namespace kiv::quic::detail
