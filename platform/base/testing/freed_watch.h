#pragma once
// Test support: tells whether a heap block released during a test still held
// some secret bytes (a buffer that grew and was freed without being wiped),
// and how large the largest block asked for was (what a reader allocates
// ahead of the data it has). It replaces the program's global operator new
// and delete, so include it in exactly one file of a test program.
// Header-only; tests only.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>

#include "base/testing/wait.h"

namespace kiv::testing {
namespace freed_watch_detail {

// The watched bytes live outside the heap so that the watch never finds itself.
inline std::atomic<const std::uint8_t*> pattern{nullptr};
inline std::atomic<std::size_t> pattern_size{0};
inline std::atomic<int> hits{0};
inline std::atomic<std::size_t> largest{0};
// Inspections that may be reading the pattern: a watch that ends waits for
// them, as the pattern's bytes may go out of scope right after it.
inline std::atomic<int> reading{0};

inline void note_new(std::size_t n) noexcept {
    std::size_t seen = largest.load(std::memory_order_relaxed);
    while (n > seen && !largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
}

inline void inspect(void* p) noexcept {
    if (p == nullptr || pattern.load(std::memory_order_relaxed) == nullptr) return;
    reading.fetch_add(1);
    // Looked at again once counted: a watch that ended meanwhile is not read.
    if (const std::uint8_t* pat = pattern.load()) {
        const std::size_t n = pattern_size.load(std::memory_order_relaxed);
        const auto* begin = static_cast<const std::uint8_t*>(p);
        const auto* end = begin + ::malloc_usable_size(p);
        if (std::search(begin, end, pat, pat + n) != end) hits.fetch_add(1, std::memory_order_relaxed);
    }
    reading.fetch_sub(1);
}

}  // namespace freed_watch_detail

// FreedWatch: while it lives, counts released heap blocks that contain
// `secret`. `secret` must outlive the watch and must not be on the heap.
class FreedWatch {
public:
    explicit FreedWatch(std::span<const std::uint8_t> secret) {
        freed_watch_detail::hits.store(0);
        freed_watch_detail::pattern_size.store(secret.size());
        freed_watch_detail::pattern.store(secret.data(), std::memory_order_release);
    }
    ~FreedWatch() {
        freed_watch_detail::pattern.store(nullptr);
        wait_until([] { return freed_watch_detail::reading.load() == 0; });
    }
    FreedWatch(const FreedWatch&) = delete;
    FreedWatch& operator=(const FreedWatch&) = delete;

    // Released blocks seen so far that still held the secret.
    int hits() const { return freed_watch_detail::hits.load(); }
};

// The largest block asked for through operator new, by any thread, since the
// last reset_largest_new (or the program's start).
inline std::size_t largest_new() { return freed_watch_detail::largest.load(); }
inline void reset_largest_new() { freed_watch_detail::largest.store(0); }

}  // namespace kiv::testing

// The replaced allocation functions: plain malloc and free, with a look at
// every size asked for and every block on its way out. The array and
// no-throw forms forward to these. The compiler cannot know that this new is
// malloc, so it would warn below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    kiv::testing::freed_watch_detail::note_new(n);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    kiv::testing::freed_watch_detail::inspect(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    kiv::testing::freed_watch_detail::inspect(p);
    std::free(p);
}
#pragma GCC diagnostic pop
