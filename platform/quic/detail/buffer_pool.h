#pragma once
// BufferPool: the fixed-size buffers that carry one endpoint's stream bytes.
// Reusing them keeps the allocator from handing the pages back to the system
// and faulting them in again on the next allocation, which costs more than
// the copy into them. Private to platform/quic; safe to use from any thread.
//
// Stream bytes may be secrets (the mesh's re-key messages carry seeds), so a
// buffer is wiped as it comes back, whether it waits in the pool or is freed.
// The pool keeps at most kMaxIdleBytes of each size, and trim frees what
// stayed idle for a whole trim period, so an idle endpoint gives its memory
// back.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace kiv::quic::detail {

class BufferPool {
public:
    enum class Size : unsigned char { Small, Large };
    static constexpr std::size_t kSmall = 16 * 1024;  // received stream data
    static constexpr std::size_t kLarge = 64 * 1024;  // a send chunk
    static constexpr std::size_t kMaxIdleBytes = 16u << 20;

    static constexpr std::size_t bytes(Size s) { return s == Size::Small ? kSmall : kLarge; }

    // `on_idle` runs, without the pool's lock held, when a buffer starts to
    // wait while no trim is due; its owner then calls trim after a trim
    // period, and again after each period while trim returns true.
    explicit BufferPool(std::function<void()> on_idle = {});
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

private:
    struct Shelf {
        std::vector<std::uint8_t*> free;  // the last given back on top
        std::size_t low = 0;              // fewest idle since the previous trim
    };
    Shelf& shelf(Size s) { return shelves_[static_cast<std::size_t>(s)]; }

    std::function<void()> on_idle_;
    mutable std::mutex mu_;
    Shelf shelves_[2];
    bool trim_due_ = false;
};

}  // namespace kiv::quic::detail
