#pragma once
// The one way into asio for the platform layers; no other file includes an
// asio header. asio settles some of its settings, aligned allocation among
// them, from macros that the C++ library defines in its first header. A
// translation unit that reached asio before any C++ header would build
// asio's inline allocation functions one way and the others another way, and
// the program would keep one build of each: memory from `operator new`
// returned to `free`. Reading <cstddef> first gives every translation unit
// the same settings.
#include <cstddef>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

// asio was configured earlier in this translation unit, before the C++
// library: some file included it directly.
#if defined(_GLIBCXX_HAVE_ALIGNED_ALLOC) && !defined(ASIO_HAS_STD_ALIGNED_ALLOC)
#error "asio is configured without the C++ library's settings: include it only through rt/asio.h"
#endif
