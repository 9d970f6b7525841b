/*
 * Keeps idle buffers in one stack per size under a mutex: take pops the newest or allocates, give
 * wipes and shelves or frees, and trim frees what stayed below each stack's low mark. PooledBytes
 * queues bytes in Small buffers from such a pool, filling the last and handing back each front one
 * as reads empty it.
 */
#include "rt/buffer_pool.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "crypto/secret.h"

namespace kiv::rt {

namespace {

// Plain operator new and delete, so that a test's watch on freed blocks
// sees these buffers too.
std::uint8_t* allocate(std::size_t n) { return static_cast<std::uint8_t*>(::operator new(n)); }
void release(std::uint8_t* p) { ::operator delete(p); }

}  // namespace

BufferPool::BufferPool(std::function<void()> on_idle, std::size_t max_idle_bytes)
    : on_idle_(std::move(on_idle)), max_idle_bytes_(max_idle_bytes) {}

BufferPool::~BufferPool() {
    for (auto& s : shelves_)
        for (auto* p : s.free) release(p);
}

// Counts the buffer as lent whichever way it comes; popping may lower low, the fewest idle since
// the last trim, so entries below it sat untouched all period.
std::uint8_t* BufferPool::take(Size size) {
    {
        std::lock_guard lock(mu_);
        auto& s = shelf(size);
        ++s.lent;
        if (!s.free.empty()) {
            std::uint8_t* p = s.free.back();
            s.free.pop_back();
            s.low = std::min(s.low, s.free.size());
            return p;
        }
    }
    return allocate(bytes(size));
}

void BufferPool::give(std::uint8_t* p, Size size, std::size_t used) {
    // Wipes only the written prefix, capped at the buffer's size, before the buffer is either
    // shelved or freed.
    wipe_bytes(std::span(p, std::min(used, bytes(size))));
    bool notify = false;
    {
        std::lock_guard lock(mu_);
        auto& s = shelf(size);
        --s.lent;
        // With the default 16 MiB, up to 1024 Small or 256 Large buffers wait; past that the
        // buffer is freed.
        if (s.free.size() * bytes(size) < max_idle_bytes_) {
            s.free.push_back(p);
            p = nullptr;
            // on_idle fires only on the first shelving after trim_due_ was clear, once per quiet
            // spell rather than on every give.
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
            // The next period's watch starts at what stays: with 5 idle and low 2, the bottom 2 go
            // and low becomes 3.
            s.low = s.free.size();
            left = left || !s.free.empty();
        }
        // While buffers remain trim_due_ stays set, so give calls on_idle no further while the
        // owner keeps trimming.
        trim_due_ = left;
    }
    for (auto* p : gone) release(p);
    return left;
}

std::size_t BufferPool::idle(Size size) const {
    std::lock_guard lock(mu_);
    return shelves_[static_cast<std::size_t>(size)].free.size();
}

std::size_t BufferPool::lent(Size size) const {
    std::lock_guard lock(mu_);
    return shelves_[static_cast<std::size_t>(size)].lent;
}

PooledBytes::~PooledBytes() { (void)clear(); }

void PooledBytes::push(std::span<const std::uint8_t> data) {
    size_ += data.size();
    while (!data.empty()) {
        // A new buffer comes when nothing is queued or the last is full: 20000 bytes into an empty
        // queue fill one 16384-byte piece and 3616 bytes of another.
        if (head_ == pieces_.size() || pieces_.back().len == BufferPool::SMALL) {
            pieces_.push_back({pool_->take(SIZE), 0});
        }
        auto& tail = pieces_.back();
        std::size_t take = std::min(BufferPool::SMALL - tail.len, data.size());
        std::memcpy(tail.data + tail.len, data.data(), take);
        tail.len += take;
        data = data.subspan(take);
    }
}

template <class Copy>
std::size_t PooledBytes::take(std::size_t max, Copy copy) {
    std::size_t n = 0;
    while (n < max && head_ < pieces_.size()) {
        auto& front = pieces_[head_];
        std::size_t take = std::min(front.len - front_read_, max - n);
        copy(front.data + front_read_, take);
        n += take;
        front_read_ += take;
        if (front_read_ == front.len) {
            // Passing len wipes only the filled part of the emptied buffer.
            pool_->give(front.data, SIZE, front.len);
            ++head_;
            front_read_ = 0;
        }
    }
    if (head_ == pieces_.size()) {
        pieces_.clear();
        head_ = 0;
    } else if (head_ > pieces_.size() / 2) {
        // A reader that never quite catches up would otherwise let the read
        // pieces pile up in front.
        pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    size_ -= n;
    return n;
}

std::size_t PooledBytes::read(std::span<std::byte> out) {
    std::byte* to = out.data();
    return take(out.size(), [&to](const std::uint8_t* from, std::size_t n) {
        std::memcpy(to, from, n);
        to += n;
    });
}

std::size_t PooledBytes::read_into(std::vector<std::uint8_t>& out, std::size_t max) {
    out.reserve(out.size() + std::min(max, size_));
    return take(max, [&out](const std::uint8_t* from, std::size_t n) { out.insert(out.end(), from, from + n); });
}

std::uint64_t PooledBytes::clear() {
    std::uint64_t unread = size_;
    // Pieces before head_ were given back as they were read.
    for (std::size_t i = head_; i < pieces_.size(); ++i) pool_->give(pieces_[i].data, SIZE, pieces_[i].len);
    pieces_.clear();
    head_ = 0;
    front_read_ = 0;
    size_ = 0;
    return unread;
}

}  // namespace kiv::rt
