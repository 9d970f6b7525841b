/*
 * Turns ngtcp2's callbacks into the connection's reactions, on the loop thread inside ngtcp2
 * calls. conn_callbacks builds each side's table: the TLS and packet-protection hooks are
 * ngtcp2_crypto's own, and the rest are thin functions that cast user_data back to a ConnImpl and
 * call its on_* member. Stream callbacks go through remote_frame, which opens peer streams the
 * first time their id appears. State that application threads read (buffers, errors, the accept
 * queue) changes under mu_, and waiters are moved into wakes_ rather than woken inside ngtcp2.
 * Connection IDs are registered with the endpoint here so that datagrams sent to them reach this
 * connection.
 */
#include "quic/detail/conn.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <string>

#include "crypto/secret.h"
#include "quic/detail/endpoint.h"

namespace kiv::quic::detail {

namespace {

// Every callback below relies on user_data being the ConnImpl that the ngtcp2 connection was made
// with.
ConnImpl* conn_of(void* user_data) { return static_cast<ConnImpl*>(user_data); }

// The TLS session's way back to its ngtcp2 connection, installed by link_conn_ref.
ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) { return conn_of(ref->user_data)->ngconn(); }

// Each request ngtcp2 makes for randomness is filled by random_bytes.
void rand_cb(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx*) { random_bytes(std::span(dest, destlen)); }

int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
    return conn_of(ud)->on_new_cid(cid, token, cidlen);
}
int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) { return conn_of(ud)->on_remove_cid(cid); }
// Notes that a packet carried handshake data, which is what answers a dial.
int recv_crypto_data_cb(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset, const std::uint8_t* data,
                        std::size_t len, void* ud) {
    // The mark is set before the crypto helper runs, so it stands even when the helper then fails
    // the packet.
    conn_of(ud)->on_recv_crypto();
    return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, ud);
}
int handshake_completed_cb(ngtcp2_conn*, void* ud) { return conn_of(ud)->on_handshake_completed(); }
int handshake_confirmed_cb(ngtcp2_conn*, void* ud) { return conn_of(ud)->on_handshake_confirmed(); }
int stream_open_cb(ngtcp2_conn*, std::int64_t sid, void* ud) { return conn_of(ud)->on_stream_open(sid); }
// The stream offset is not passed on: the data is appended to rbuf after whatever came before it.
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
// Only the application error code is passed on; the final size is dropped.
int stream_reset_cb(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t code, void* ud, void*) {
    return conn_of(ud)->on_stream_reset(sid, code);
}
int stream_stop_sending_cb(ngtcp2_conn*, std::int64_t sid, std::uint64_t code, void* ud, void*) {
    return conn_of(ud)->on_stop_sending(sid, code);
}
int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* ud, void*) {
    return conn_of(ud)->on_extend_stream_data(sid);
}
}  // namespace

// Callbacks left unset stay null through the value-initialization. A server only receives a client
// Initial, while a client sends one and may receive a Retry.
ngtcp2_callbacks conn_callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = recv_crypto_data_cb;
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
    return cb;
}

// `c` must outlive every use the TLS session makes of `ref`, since get_conn_cb dereferences it.
void link_conn_ref(ngtcp2_crypto_conn_ref& ref, ConnImpl* c) {
    ref.get_conn = get_conn_cb;
    ref.user_data = c;
}

// ---- ConnImpl: callbacks ----

StreamPtr ConnImpl::find_stream(std::int64_t sid) {
    // A stream leaves streams_ in on_stream_close, so a later callback for its id gets null here.
    auto it = streams_.find(sid);
    return it == streams_.end() ? nullptr : it->second;
}

// Both the CID and its stateless reset token are random. The key is recorded in my_cids_ and given
// to the endpoint with a shared_ptr to this connection, which must therefore already be owned by
// one (make).
int ConnImpl::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
    random_bytes(std::span(cid->data, cidlen));
    cid->datalen = cidlen;
    random_bytes(std::span(token, NGTCP2_STATELESS_RESET_TOKENLEN));
    std::string key = cid_key(cid->data, cidlen);
    my_cids_.push_back(key);
    ep_->add_cid(key, shared_from_this());
    return 0;
}

// Undoes on_new_cid: the endpoint stops routing the key here, and std::erase drops every equal
// entry.
int ConnImpl::on_remove_cid(const ngtcp2_cid* cid) {
    std::string key = cid_key(cid->data, cid->datalen);
    ep_->remove_cid(key);
    std::erase(my_cids_, key);
    return 0;
}

// From here the endpoint no longer counts this connection as a handshake in progress.
int ConnImpl::on_handshake_completed() {
    hs_completed_ = true;
    end_handshake();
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
    // Only the peer's bidirectional streams are opened here; a unidirectional id or one of our own
    // gives null.
    if (!ngtcp2_is_bidi_stream(sid) || ngtcp2_conn_is_local_stream(conn_, sid)) return nullptr;
    // The first peer id sets the kind bits. For example, sid 8 gives 0, and the loop then opens 0,
    // 4 and 8, queues all three for accept_bi, and marks 0 and 4 ng_pending.
    if (next_remote_bidi_ < 0) next_remote_bidi_ = sid & 3;
    if (sid < next_remote_bidi_) return nullptr;  // seen before: open or gone
    StreamPtr s;
    std::lock_guard lock(mu_);
    for (; next_remote_bidi_ <= sid; next_remote_bidi_ += 4) {
        s = std::make_shared<StreamCore>(ep_->pool());
        s->id = next_remote_bidi_;
        s->local = false;
        // ng_pending: ngtcp2 has not named this stream yet, so nothing is sent on it until
        // remote_frame clears the mark.
        s->ng_pending = s->id != sid;
        streams_[s->id] = s;
        accept_bi_.push_back(s);
    }
    // Accept waiters go into wakes_ and are run after ngtcp2 returns (after_io), not under mu_.
    take_waiters(accept_bi_waiters_, wakes_);
    return s;
}

StreamPtr ConnImpl::remote_frame(std::int64_t sid) {
    auto s = find_stream(sid);
    if (!s) return open_remote(sid);
    // A stream opened early for a lower id is named now: its sending may start, and shutdowns
    // asked for in the meantime go to shut_later_ for start_write_pass.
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
    // Bytes for a missing stream, or for one whose receive half was let go, are dropped; below,
    // their stream credit goes back at once.
    bool unread = !s;
    if (s) {
        std::lock_guard lock(mu_);
        if (s->recv_released) {
            unread = true;
        } else {
            s->rbuf.push({data, len});
            if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
            take_waiters(s->read_waiters, wakes_);
        }
    }
    if (len > 0) {
        // The connection's credit goes back as the bytes arrive: what a
        // stream holds unread is bounded by its own window, and a stream
        // nobody reads never holds up the others.
        ngtcp2_conn_extend_max_offset(conn_, len);
        // Nobody will read these bytes: the stream's credit goes back too.
        if (unread) ngtcp2_conn_extend_max_stream_offset(conn_, sid, len);
    }
    return 0;
}

// The highest acknowledged end is kept. When release_acked frees buffer up to it, writers waiting
// for room are woken.
int ConnImpl::on_acked(std::int64_t sid, std::uint64_t offset, std::uint64_t len) {
    auto s = find_stream(sid);
    if (!s) return 0;
    std::lock_guard lock(mu_);
    s->acked = std::max(s->acked, offset + len);
    if (s->sbuf.release_acked(s->acked)) take_waiters(s->write_waiters, wakes_);
    return 0;
}

// The stream leaves streams_ here. Each half that has not ended gets an error: reading unless the
// FIN arrived, writing while data is unacknowledged or a requested FIN is unsent. Code 7 with the
// app flag reads "stream reset with code 7".
int ConnImpl::on_stream_close(std::uint32_t flags, std::int64_t sid, std::uint64_t code) {
    auto s = find_stream(sid);
    if (!s) return 0;
    s->ng_closed = true;
    streams_.erase(sid);
    bool unread = false;
    {
        std::lock_guard lock(mu_);
        unread = !s->recv_released && !s->rbuf.empty();
        std::string why = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                              ? "stream reset with code " + std::to_string(code)
                              : std::string("stream closed");
        if (!s->fin_received && !s->recv_error) s->recv_error = why;
        if (!s->send_error && (s->acked < s->sbuf.end() || (s->fin_requested && !s->fin_sent))) s->send_error = why;
        take_waiters(s->read_waiters, wakes_);
        take_waiters(s->write_waiters, wakes_);
    }
    // A peer stream's place goes back once what it holds has been read or
    // let go (process_credit, release_recv), so unread streams stay within
    // the number the peer may open.
    if (!ngtcp2_conn_is_local_stream(conn_, sid)) {
        if (unread) s->place_owed = true;
        else ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    }
    return 0;
}

int ConnImpl::on_stream_reset(std::int64_t sid, std::uint64_t code) {
    // Only the receive half fails, and only if no FIN or earlier error came; the send half is left
    // alone.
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

// ngtcp2 granted the stream more credit, so a stream parked as blocked returns to the send queue;
// one that was not blocked is left where it is.
int ConnImpl::on_extend_stream_data(std::int64_t sid) {
    auto s = find_stream(sid);
    if (!s) return 0;
    if (s->blocked) {
        s->blocked = false;
        enqueue_send(s);
    }
    return 0;
}

}  // namespace kiv::quic::detail
