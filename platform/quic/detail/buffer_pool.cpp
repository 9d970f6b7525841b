/*
 * Keeps the pool as two mutex-guarded stacks of free buffers, one per Size. take pops the top
 * buffer or allocates a new one outside the lock. give wipes the written prefix, then pushes the
 * buffer back unless the shelf is at kMaxIdleBytes, and signals on_idle once per trim cycle
 * through trim_due_. trim frees each shelf's bottom low entries, those never taken since the
 * previous trim.
 */
#include "quic/detail/buffer_pool.h"

#include <sodium.h>

#include <algorithm>
#include <new>

namespace kiv::quic::detail {

namespace {

// Plain operator new and delete, so that a test's watch on freed blocks
// sees these buffers too.
std::uint8_t* allocate(std::size_t n) { return static_cast<std::uint8_t*>(::operator new(n)); }
void release(std::uint8_t* p) { ::operator delete(p); }

}  // namespace

BufferPool::BufferPool(std::function<void()> on_idle) : on_idle_(std::move(on_idle)) {}

BufferPool::~BufferPool() {
    for (auto& s : shelves_)
        for (auto* p : s.free) release(p);
}

std::uint8_t* BufferPool::take(Size size) {
    {
        std::lock_guard lock(mu_);
        auto& s = shelf(size);
        if (!s.free.empty()) {
            std::uint8_t* p = s.free.back();
            s.free.pop_back();
            // low is the shallowest depth since the last trim. For example, 5 free, taken down to
            // 2, then back up to 6 gives low 2, so trim frees the bottom two.
            s.low = std::min(s.low, s.free.size());
            return p;
        }
    }
    return allocate(bytes(size));
}

void BufferPool::give(std::uint8_t* p, Size size, std::size_t used) {
    sodium_memzero(p, std::min(used, bytes(size)));
    bool notify = false;
    {
        std::lock_guard lock(mu_);
        auto& s = shelf(size);
        // This caps a shelf at 1024 small or 256 large buffers; one given beyond that is freed.
        if (s.free.size() * bytes(size) < kMaxIdleBytes) {
            s.free.push_back(p);
            p = nullptr;
            // Only the false-to-true change notifies, so on_idle runs once until trim clears
            // trim_due_.
            notify = !trim_due_;
            trim_due_ = true;
        }
    }
    if (p) release(p);
    if (notify && on_idle_) on_idle_();
}

bool BufferPool::trim() {
    std::vector<std::uint8_t*> gone;
    bool left = false;
    {
        std::lock_guard lock(mu_);
        for (auto& s : shelves_) {
            // The bottom of the stack is what waited longest.
            auto n = static_cast<std::ptrdiff_t>(std::min(s.low, s.free.size()));
            gone.insert(gone.end(), s.free.begin(), s.free.begin() + n);
            s.free.erase(s.free.begin(), s.free.begin() + n);
            s.low = s.free.size();
            left = left || !s.free.empty();
        }
        // trim_due_ stays set while buffers remain, so give stays quiet and the owner keeps
        // trimming.
        trim_due_ = left;
    }
    for (auto* p : gone) release(p);
    return left;
}

std::size_t BufferPool::idle(Size size) const {
    std::lock_guard lock(mu_);
    return shelves_[static_cast<std::size_t>(size)].free.size();
}

}  // namespace kiv::quic::detail
