#pragma once
// Stream buffers of the QUIC core: the bytes a stream's send half holds until
// the peer acknowledges them, the bytes its receive half holds until the
// application reads them, and the stream's state. Private to platform/quic.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quic/detail/core.h"
#include "rt/buffer_pool.h"

namespace kiv::quic::detail {

// SendBuffer: the bytes accepted from the application, from the oldest one
// not yet acknowledged, in pool buffers of CHUNK bytes. Each chunk is filled
// before the next one starts and its bytes never move, so ngtcp2 may point
// into them until they are acknowledged.
class SendBuffer {
public:
    static constexpr std::size_t CHUNK = rt::BufferPool::LARGE;

    explicit SendBuffer(std::shared_ptr<rt::BufferPool> pool) : pool_(std::move(pool)) {}
    ~SendBuffer();
    SendBuffer(const SendBuffer&) = delete;
    SendBuffer& operator=(const SendBuffer&) = delete;

    // Stream offset just past the last byte accepted.
    std::uint64_t end() const { return end_; }
    // Bytes held (accepted and not yet released).
    std::size_t held() const { return static_cast<std::size_t>(end_ - front_); }
    void append(std::span<const std::uint8_t> data);
    // Up to out.size() ranges of held bytes from `offset` (not before the
    // first held byte) to the end; returns how many it filled.
    std::size_t gather(std::uint64_t offset, std::span<std::span<const std::uint8_t>> out) const;
    // Releases the chunks that lie wholly before `acked` (the last, partly
    // filled one too once every byte is acknowledged); true when any went.
    bool release_acked(std::uint64_t acked);
    // Gives every chunk back, sent or not; end() stays.
    void drop();

private:
    std::shared_ptr<rt::BufferPool> pool_;
    std::deque<std::uint8_t*> chunks_;  // all full but the last
    std::uint64_t front_ = 0;           // stream offset of chunks_.front()
    std::uint64_t end_ = 0;
};

// StreamCore: one bidirectional stream's buffers and state. Fields are
// guarded by the owning connection's mutex except those marked loop-only.
class StreamCore : public std::enable_shared_from_this<StreamCore> {
public:
    explicit StreamCore(const std::shared_ptr<rt::BufferPool>& pool) : rbuf(pool), sbuf(pool) {}

    std::int64_t id = -1;
    bool local = false;

    // Receive half.
    rt::PooledBytes rbuf;
    bool fin_received = false;
    std::optional<std::string> recv_error;
    std::uint64_t credit_pending = 0;
    bool credit_posted = false;
    bool recv_released = false;
    std::vector<Wake> read_waiters;

    // Send half.
    SendBuffer sbuf;
    std::uint64_t acked = 0;
    std::uint64_t sent = 0;  // bytes handed to ngtcp2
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
    // A peer stream that ngtcp2 closed while bytes it received were still
    // unread: its place goes back to the peer once they are read or let go.
    bool place_owed = false;
};

}  // namespace kiv::quic::detail
