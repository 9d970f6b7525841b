#include "quic/detail/conn.h"

#include <cstring>

#include "quic/detail/endpoint.h"

namespace kiv::quic::detail {

void ConnImpl::write_loop() {
    if (dead_ || !conn_) return;
    if (!send_blocked_) {
        start_write_pass();
        // Passes go on at once while each writes its whole quantum; ngtcp2
        // paces them by the packet time each sets, and a pass it holds back
        // writes nothing and ends the run. The last pass's packet time or
        // any other deadline is then the timer's. The passes fill one send
        // batch, which leaves when full and after the last pass of a round:
        // a quantum is a few datagrams, and a send call for each would cost
        // more than its datagrams.
        ep_->tx().start(tx_slot_);
        for (int round = 0; round < 2; ++round) {
            PassEnd end = PassEnd::QuantumSent;
            for (int i = 0; i < MAX_PASSES_AT_ONCE && end == PassEnd::QuantumSent; ++i) {
                end = write_pass();
                if (end == PassEnd::Closed) return;
            }
            // Sent before ngtcp2 acts on a deadline, which may close the
            // connection: the batch is the endpoint's.
            if (!flush_tx() || end == PassEnd::QuantumSent || round > 0) break;
            // A deadline already due, or a pacing deadline within the
            // slack (ngtcp2 would have let those packets out), is handled
            // here instead of by a timer that fires at once; what it makes
            // due (a probe after a loss timeout) goes out in one more round.
            if (ngtcp2_conn_get_expiry(conn_) > now_ts() + PACING_SLACK_NS) break;
            handle_expiry();
            if (dead_) return;
        }
    }
    arm_timer();
}

ConnImpl::PassEnd ConnImpl::write_pass() {
    auto& batch = ep_->tx();
    const ngtcp2_tstamp ts = now_ts();
    // The only place outside a run of coalesced writes where the pass may
    // ask ngtcp2 about the connection's credit.
    WritePass pass;
    pass.conn_credit_out = ngtcp2_conn_get_max_data_left(conn_) == 0;
    const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
    std::size_t written = 0;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    PassEnd end = PassEnd::NothingDue;
    for (;;) {
        if (batch.full() && !flush_tx()) {
            end = PassEnd::SocketFull;
            break;
        }
        StreamChunk chunk;
        if (!pass.skip_streams && !sendq_.empty()) chunk = next_stream_chunk(pass.conn_credit_out);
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
        if (step == WriteStep::Closed) return PassEnd::Closed;
        if (step == WriteStep::Done) break;
        if (n > 0) {
            // A packet is complete here, so the pass may end between packets.
            written += static_cast<std::size_t>(n);
            if (written >= quantum) {
                end = PassEnd::QuantumSent;
                break;
            }
        }
    }
    // Out of the run of writes: the streams that met flow control learn
    // whose credit stopped them.
    for (const StreamPtr& s : pass.data_blocked) {
        s->blocked = false;
        if (s->ng_closed || dead_) continue;
        if (ngtcp2_conn_get_max_stream_data_left(conn_, s->id) == 0) {
            // The stream's own credit: it comes back with extend_max_stream_data.
            s->blocked = true;
            blocked_.push_back(s);
        } else {
            // The connection's credit: stay queued; MAX_DATA restarts the loop.
            enqueue_send(s);
        }
    }
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    return end;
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
        // Out of credit, the stream's own or the connection's; which one is
        // asked once the run of writes is over. Until then it sits out.
        std::lock_guard lock(mu_);
        s->blocked = true;
        drop_from_sendq(s);
        pass.data_blocked.push_back(s);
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
        auto out = b.send(ep_->sock(sock_).sock.native_handle(), remote_raw_, local_raw_, offload_);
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
        // After a failed wait the backlog is dropped as lost, and the
        // connection goes on with its timer like after any loss.
        if (self->flush_backlog(!ec) || ec) self->after_io();
    });
}

bool ConnImpl::flush_backlog(bool writable) {
    int fd = ep_->sock(sock_).sock.native_handle();
    while (!backlog_.empty()) {
        auto& d = backlog_.front();
        if (writable) {
            std::size_t len = d.len;
            if (send_datagrams(fd, remote_raw_, local_raw_, d.data, len, {&len, 1}).would_block) {
                wait_writable();
                return false;
            }
        }
        ep_->pool()->give(d.data, BACKLOG_SIZE, d.len);
        backlog_.pop_front();
    }
    return writable;
}

}  // namespace kiv::quic::detail
