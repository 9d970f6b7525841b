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

namespace kiv::quic::detail {

// Stream bytes may be secrets (the mesh's re-key messages carry seeds), so
// every buffer that holds them is wiped when it is released.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept;
    friend bool operator==(const WipingAllocator&, const WipingAllocator&) noexcept { return true; }
};
using StreamBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// SendBuffer: the bytes accepted from the application, from the oldest one
// not yet acknowledged. Chunks are filled to kChunk before the next one
// starts; their bytes never move, so ngtcp2 may point into them until they
// are acknowledged.
class SendBuffer {
public:
    static constexpr std::size_t kChunk = 64 * 1024;

    // Stream offset just past the last byte accepted.
    std::uint64_t end() const { return end_; }
    // Bytes held (accepted and not yet released).
    std::size_t held() const { return static_cast<std::size_t>(end_ - front_); }
    void append(std::span<const std::uint8_t> data);
    // Up to out.size() ranges of held bytes from `offset` (not before the
    // first held byte) to the end; returns how many it filled.
    std::size_t gather(std::uint64_t offset, std::span<std::span<const std::uint8_t>> out) const;
    // Releases whole chunks that lie before `acked`; true when any went.
    bool release_acked(std::uint64_t acked);

private:
    std::deque<StreamBytes> chunks_;
    std::uint64_t front_ = 0;  // stream offset of chunks_.front()
    std::uint64_t end_ = 0;
};

// RecvBuffer: received bytes in arrival order, until the application reads them.
class RecvBuffer {
public:
    bool empty() const { return chunks_.empty(); }
    void push(std::span<const std::uint8_t> data);
    // Moves the oldest bytes into `out`; returns how many.
    std::size_t read(std::span<std::byte> out);
    // Drops everything; returns how many unread bytes went.
    std::uint64_t clear();

private:
    std::deque<StreamBytes> chunks_;
    std::size_t front_read_ = 0;  // bytes of chunks_.front() already read
};

// StreamCore: one bidirectional stream's buffers and state. Fields are
// guarded by the owning connection's mutex except those marked loop-only.
class StreamCore : public std::enable_shared_from_this<StreamCore> {
public:
    std::int64_t id = -1;
    bool local = false;

    // Receive half.
    RecvBuffer rbuf;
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
};

}  // namespace kiv::quic::detail
