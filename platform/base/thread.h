#pragma once
// Thread entry discipline. An invariant failure that normal operation cannot
// reach "stops the thread with a text": stop_thread raises it, and the guard
// at the entry of every thread we start prints the text to standard error and
// ends that thread only. Threads we start are detached; nothing joins them.
// Starting one is a result like any other: a process that has no thread to
// give fails the one operation that asked, and goes on.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace kiv {

// Ends the calling thread (when it runs under run_guarded) with `text`.
[[noreturn]] void stop_thread(std::string text);

// Runs `body`, catching a stop_thread (and any stray exception): its text goes
// to standard error as one line. Returns false when the body was stopped.
bool run_guarded(const std::function<void()>& body) noexcept;

// The text of a failure caught by a catch-all handler: a stop's own text, an
// exception's what(), or "thread stopped by an unknown failure".
std::string failure_text(const std::exception_ptr& failure);

// The stack a thread starts with. The system's default (8 MiB) is far more
// than most threads touch, and the C library keeps only about 40 MiB of ended
// threads' stacks for reuse, so with it nearly every thread's end unmaps its
// stack and the next start maps a new one, both under the process's
// memory-map lock. Most of our threads (a session's reader, writer and
// watcher, a connection's sender) move bytes and small frames, and get
// SHALLOW_STACK; the few whose work nests deeply get DEEP_STACK: a control
// connection (127-deep JSON, every request handler), a runtime worker and the
// endpoint loop (TLS handshake, QUIC), blocking work for a task and bounded
// calls (store files, name lookups). The sizes are for an optimised build and
// leave most of each unused there; an unoptimised build's frames are larger,
// an address sanitizer's several times larger, and a thread sanitizer keeps
// its own state of most of a megabyte at the top of every stack.
struct ThreadStack {
    std::size_t bytes;
};

namespace detail {
inline constexpr std::size_t STACK_SCALE =
#if defined(__SANITIZE_ADDRESS__)
    4
#elif defined(__SANITIZE_THREAD__)
    4
#elif !defined(__OPTIMIZE__)
    2
#else
    1
#endif
    ;
}  // namespace detail

inline constexpr ThreadStack SHALLOW_STACK{std::size_t{256} * 1024 * detail::STACK_SCALE};
inline constexpr ThreadStack DEEP_STACK{std::size_t{1024} * 1024 * detail::STACK_SCALE};

// Starts a detached plain thread running `body` under run_guarded, on a stack
// of `stack` (SHALLOW_STACK unless given). `what` says what the thread is for,
// in the error and to the test seams below.
// Errors: the system's refusal (kind would block for EAGAIN, as when a
// process or user limit is reached), "failed to spawn thread for the
// {what}: {system text}"; `body` is then released unrun.
[[nodiscard]] IoResult<void> spawn_thread(std::string_view what, std::function<void()> body);
[[nodiscard]] IoResult<void> spawn_thread(std::string_view what, ThreadStack stack, std::function<void()> body);

// Test seam: while set, every start first asks `refuse` with its `what`; a
// true answer fails that start as the system's EAGAIN would. Null clears it.
using ThreadStartFault = bool (*)(std::string_view what);
void set_thread_start_fault(ThreadStartFault refuse) noexcept;

// Test seam: while set, every thread started calls `entered` on itself, with
// its `what`, before its body. Null clears it.
using ThreadEntryWatch = void (*)(std::string_view what);
void set_thread_entry_watch(ThreadEntryWatch entered) noexcept;

// Sets the calling thread's name (Linux keeps at most 15 bytes).
void set_thread_name(const std::string& name);

// Runs `body` on a thread of its own (spawn_thread) and waits at most `bound`
// for it: its result, or none when the bound passed first. The thread then
// runs on to the end of `body` and its result is dropped, so `body` owns what
// it uses. For blocking calls that take no timeout of their own; since those
// are a library's (a name lookup's modules), the thread has DEEP_STACK.
// Errors: those of spawn_thread.
template <class T>
IoResult<std::optional<T>> call_bounded(std::string_view what, std::chrono::nanoseconds bound,
                                        std::function<T()> body) {
    struct Slot {
        std::mutex m;
        std::condition_variable cv;
        std::optional<T> value;
    };
    auto slot = std::make_shared<Slot>();
    auto started = spawn_thread(what, DEEP_STACK, [slot, body = std::move(body)] {
        T value = body();
        {
            std::lock_guard lock(slot->m);
            slot->value = std::move(value);
        }
        slot->cv.notify_all();
    });
    if (!started) return std::unexpected(std::move(started.error()));
    std::unique_lock lock(slot->m);
    slot->cv.wait_for(lock, bound, [&] { return slot->value.has_value(); });
    return std::move(slot->value);
}

}  // namespace kiv
