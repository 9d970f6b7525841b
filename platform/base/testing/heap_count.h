#pragma once
// Test support: how many bytes the program holds on the heap through operator
// new, so a test can tell what a structure keeps while it lives. It replaces
// the program's global operator new and delete, as freed_watch.h does, so a
// test program includes at most one of the two, in exactly one file.
// Header-only; tests only.
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace kiv::testing {
namespace heap_count_detail {

inline std::atomic<std::int64_t> live{0};

inline void* counted_new(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    live.fetch_add(static_cast<std::int64_t>(::malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}

inline void counted_delete(void* p) noexcept {
    if (p == nullptr) return;
    live.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace heap_count_detail

// Bytes held now through the plain operator new (blocks as the allocator
// sized them), by every thread of the program.
inline std::int64_t heap_bytes_live() { return heap_count_detail::live.load(std::memory_order_relaxed); }

}  // namespace kiv::testing

// The array and no-throw forms forward to these; the aligned forms are left
// to the library on both sides, so they are not counted.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) { return kiv::testing::heap_count_detail::counted_new(n); }
void operator delete(void* p) noexcept { kiv::testing::heap_count_detail::counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { kiv::testing::heap_count_detail::counted_delete(p); }
#pragma GCC diagnostic pop
