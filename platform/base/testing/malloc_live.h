#pragma once
// Test support: how many bytes the program holds through malloc, C libraries
// included, which a count of operator new alone does not see. It replaces
// nothing, so it goes with heap_count.h or freed_watch.h in one program.
// Under a sanitizer the sanitizer's allocator keeps the count, as glibc's
// figures then stay empty. Header-only; tests only.
#include <malloc.h>

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtimes define it; this compiler ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kiv::testing {

// Bytes allocated and not yet freed, by every thread of the program (the
// allocator's own caches of freed blocks count as held in a plain build).
inline std::int64_t malloc_bytes_live() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    struct mallinfo2 mi = ::mallinfo2();
    return static_cast<std::int64_t>(mi.uordblks + mi.hblkhd);
#endif
}

}  // namespace kiv::testing
