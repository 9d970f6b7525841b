#include "quic/detail/conn.h"

#include <algorithm>

#include <fmt/format.h>

#include "quic/detail/endpoint.h"

namespace kiv::quic::detail {

namespace {

constexpr std::size_t SEND_CAP = 4u << 20;  // unacknowledged bytes buffered per stream

// A peer stream's place goes back to the peer once ngtcp2 has closed it and
// nothing it received is left unread, so the peer's open streams bound what
// this side holds unread.
void give_place_back(ngtcp2_conn* conn, StreamCore& s) {
    if (!s.place_owed) return;
    s.place_owed = false;
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
}

}  // namespace

// ---- ConnImpl: opening and accepting ----

void ConnImpl::open_bi(std::function<void(IoResult<StreamPtr>)> done) {
    asio::post(ep_->io(), [self = shared_from_this(), done = std::move(done)] { done(self->open_local()); });
}

IoResult<StreamPtr> ConnImpl::open_local() {
    if (dead_) {
        std::lock_guard lock(mu_);
        return lost_error();
    }
    std::int64_t sid = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
        // The peer grants a place again as one of ours ends in both
        // directions; waiting for that could take forever, so the caller
        // learns at once.
        const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_);
        return io_fail(IoKind::Other, fmt::format("the peer allows at most {} open streams on this connection",
                                                  params ? params->initial_max_streams_bidi : 0));
    }
    if (rv != 0) return io_fail(IoKind::Other, std::string("open stream: ") + ngtcp2_strerror(rv));
    auto s = std::make_shared<StreamCore>(ep_->pool());
    s->id = sid;
    s->local = true;
    streams_[sid] = s;
    return s;
}

Poll<IoResult<StreamPtr>> ConnImpl::poll_accept_bi(Wake wake) {
    std::lock_guard lock(mu_);
    if (!accept_bi_.empty()) {
        auto s = accept_bi_.front();
        accept_bi_.pop_front();
        return IoResult<StreamPtr>(std::move(s));
    }
    if (closed_) return IoResult<StreamPtr>(lost_error());
    if (wake) accept_bi_waiters_.push_back(std::move(wake));
    return std::nullopt;
}

// ---- ConnImpl: application side of streams ----

template <class Take>
Poll<IoResult<std::size_t>> ConnImpl::poll_take(StreamCore& s, Wake& wake, Take take) {
    std::unique_lock lock(mu_);
    std::size_t n = take(s.rbuf);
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
    if (wake) s.read_waiters.push_back(std::move(wake));
    return std::nullopt;
}

Poll<IoResult<std::size_t>> ConnImpl::poll_read(StreamCore& s, std::span<std::byte> buf, Wake wake) {
    if (buf.empty()) return IoResult<std::size_t>(0);
    return poll_take(s, wake, [buf](rt::PooledBytes& bytes) { return bytes.read(buf); });
}

Poll<IoResult<std::optional<std::vector<std::uint8_t>>>> ConnImpl::poll_read_chunk(StreamCore& s, std::size_t max,
                                                                                  Wake wake) {
    using Chunk = std::optional<std::vector<std::uint8_t>>;
    std::vector<std::uint8_t> out;
    auto r = poll_take(s, wake, [&out, most = std::max<std::size_t>(max, 1)](rt::PooledBytes& bytes) {
        return bytes.read_into(out, most);
    });
    if (!r) return std::nullopt;
    if (!*r) return IoResult<Chunk>(std::unexpected(std::move(r->error())));
    if (**r == 0) return IoResult<Chunk>(Chunk{});
    return IoResult<Chunk>(Chunk(std::move(out)));
}

std::size_t ConnImpl::buffered(const StreamCore& s) const {
    std::lock_guard lock(mu_);
    return s.rbuf.size();
}

Poll<IoResult<std::size_t>> ConnImpl::poll_write(StreamCore& s, std::span<const std::byte> data, Wake wake) {
    std::unique_lock lock(mu_);
    if (s.fin_requested) return IoResult<std::size_t>(io_fail(IoKind::Other, "stream already finished"));
    if (s.send_error) return IoResult<std::size_t>(io_fail(IoKind::Other, *s.send_error));
    if (closed_) return IoResult<std::size_t>(lost_error());
    if (data.empty()) return IoResult<std::size_t>(0);
    // The write joins whole or not yet, so a writer that gives up while it
    // waits has put none of its bytes on the stream; one larger than the
    // buffer waits for it to empty.
    std::size_t held = s.sbuf.held();
    if (held > 0 && held + data.size() > SEND_CAP) {
        if (wake) s.write_waiters.push_back(std::move(wake));
        return std::nullopt;
    }
    s.sbuf.append({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    kick_send(s, lock);
    return IoResult<std::size_t>(data.size());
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
        bool stop = false;
        {
            std::lock_guard lock(self->mu_);
            sp->recv_released = true;
            (void)sp->rbuf.clear();
            stop = !sp->fin_received && !sp->recv_error;
        }
        if (self->dead_) return;
        if (stop && sp->ng_pending) sp->shut_rd_later = true;
        else if (stop && !sp->ng_closed) ngtcp2_conn_shutdown_stream_read(self->conn_, sp->id, 0);
        // The connection's credit for the unread bytes went back as they arrived.
        give_place_back(self->conn_, *sp);
        self->after_io();
    });
}

void ConnImpl::process_credit(const StreamPtr& s) {
    std::uint64_t n = 0;
    bool drained = false;
    {
        std::lock_guard lock(mu_);
        n = s->credit_pending;
        s->credit_pending = 0;
        s->credit_posted = false;
        drained = s->rbuf.empty();
    }
    if (dead_ || n == 0) return;
    // Only the stream's own credit: the connection's went back as the bytes arrived.
    if (!s->ng_closed) ngtcp2_conn_extend_max_stream_offset(conn_, s->id, n);
    if (drained) give_place_back(conn_, *s);
    after_io();
}

void ConnImpl::enqueue_send(const StreamPtr& s) {
    if (!s->in_sendq && !s->blocked && !s->ng_pending) {
        s->in_sendq = true;
        sendq_.push_back(s);
    }
}

}  // namespace kiv::quic::detail
