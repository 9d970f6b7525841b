#pragma once
// BufferPool: fixed-size byte buffers that stream bytes pass through while
// they wait (a QUIC endpoint's stream buffers, the in-memory pipes). Reusing
// them keeps the allocator from handing the pages back to the system and
// faulting them in again on the next allocation, which costs more than the
// copy into them; a holder takes one only while it has bytes to keep, so an
// idle stream holds none. Safe to use from any thread.
//
// Stream bytes may be secrets (the mesh's re-key messages carry seeds), so a
// buffer is wiped as it comes back, whether it waits in the pool or is freed.
// The pool keeps at most `max_idle_bytes` of each size, and trim frees what
// stayed idle for a whole trim period, so an owner that trims gives its
// memory back when idle.
//
// PooledBytes: bytes in arrival order until they are read, packed into Small
// buffers of a pool; each buffer goes back as its last byte is read.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace kiv::rt {

class BufferPool {
public:
    enum class Size : unsigned char { Small, Large };
    static constexpr std::size_t SMALL = 16 * 1024;  // received stream data
    static constexpr std::size_t LARGE = 64 * 1024;  // a send chunk
    static constexpr std::size_t MAX_IDLE_BYTES = 16u << 20;

    static constexpr std::size_t bytes(Size s) { return s == Size::Small ? SMALL : LARGE; }

    // `on_idle` runs, without the pool's lock held, when a buffer starts to
    // wait while no trim is due; its owner then calls trim after a trim
    // period, and again after each period while trim returns true.
    explicit BufferPool(std::function<void()> on_idle = {}, std::size_t max_idle_bytes = MAX_IDLE_BYTES);
    ~BufferPool();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // A buffer of bytes(size) bytes; what it holds is unspecified but never
    // an earlier user's bytes.
    std::uint8_t* take(Size size);
    // Gives back a buffer of which at most the first `used` bytes were written.
    void give(std::uint8_t* p, Size size, std::size_t used);
    // Frees the buffers that stayed idle since the previous trim; true while
    // idle ones remain.
    bool trim();

    // Buffers waiting in the pool.
    std::size_t idle(Size size) const;
    // Buffers taken and not yet given back.
    std::size_t lent(Size size) const;

private:
    struct Shelf {
        std::vector<std::uint8_t*> free;  // the last given back on top
        std::size_t low = 0;              // fewest idle since the previous trim
        std::size_t lent = 0;
    };
    Shelf& shelf(Size s) { return shelves_[static_cast<std::size_t>(s)]; }

    std::function<void()> on_idle_;
    std::size_t max_idle_bytes_;
    mutable std::mutex mu_;
    Shelf shelves_[2];
    bool trim_due_ = false;
};

class PooledBytes {
public:
    explicit PooledBytes(std::shared_ptr<BufferPool> pool) : pool_(std::move(pool)) {}
    ~PooledBytes();
    PooledBytes(const PooledBytes&) = delete;
    PooledBytes& operator=(const PooledBytes&) = delete;

    bool empty() const { return size_ == 0; }
    // Bytes waiting to be read.
    std::size_t size() const { return size_; }
    void push(std::span<const std::uint8_t> data);
    // Moves the oldest bytes into `out`; returns how many.
    std::size_t read(std::span<std::byte> out);
    // Moves the oldest bytes, at most `max`, onto the end of `out`, which
    // grows by exactly as many, copied once and never zero-filled first;
    // returns how many.
    std::size_t read_into(std::vector<std::uint8_t>& out, std::size_t max);
    // Drops everything; returns how many unread bytes went.
    std::uint64_t clear();

private:
    static constexpr auto SIZE = BufferPool::Size::Small;
    struct Piece {
        std::uint8_t* data;
        std::size_t len;  // bytes filled
    };
    // Hands the oldest bytes, at most `max`, to `copy(from, n)` piece by
    // piece, giving back each buffer as it is emptied; returns how many.
    template <class Copy>
    std::size_t take(std::size_t max, Copy copy);

    std::shared_ptr<BufferPool> pool_;
    // The pieces from head_ on, oldest first. A vector rather than a list:
    // a list would allocate a node for every piece that comes, and a vector
    // allocates nothing until the first push and keeps its few words of room
    // once emptied.
    std::vector<Piece> pieces_;
    std::size_t head_ = 0;
    std::size_t front_read_ = 0;  // bytes of pieces_[head_] already read
    std::size_t size_ = 0;
};

}  // namespace kiv::rt
