#pragma once
// Blocking work for tasks. A task that must wait in a call with no time limit
// of its own on the runtime (a file lock, a read, a flush to storage) hands
// the work to run_blocking: it runs on a plain thread started for it, and the
// task is suspended meanwhile, so the runtime's workers go on with every
// other task (connections, streams, timers).
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "rt/sync.h"
#include "rt/task.h"

namespace kiv::rt {

namespace detail {

// Starts a detached plain thread running `body` (spawn_thread of base/thread.h).
// Null once it runs; when no thread could be had, `body` is released unrun
// and the failure comes back as the stop that run_blocking's task fails with.
std::exception_ptr start_blocking(std::function<void()> body);

}  // namespace detail

// Runs `work` on a thread of its own and gives what it returns. A failure
// that escapes `work` (a thread stop) fails the awaiting task as if it had
// escaped there; so does a thread that cannot start (its text is
// spawn_thread's error). When the awaiting task goes first (aborted, or cut off by a
// bound), the work still runs to its end and what it returns is dropped: so
// `work` owns whatever it uses (copies, never references into the task's
// frame), and its own waits must be bounded. Inside a coroutine, pass a named
// callable (std::move of a local), not a lambda written in the co_await
// expression: g++ 12 may destroy such a temporary twice.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F work) {
    using T = std::invoke_result_t<F&>;
    using Outcome = std::variant<detail::Stored<T>, std::exception_ptr>;
    Completion<Outcome> done;
    std::exception_ptr unstarted = detail::start_blocking([done, job = std::make_shared<F>(std::move(work))] {
        try {
            if constexpr (std::is_void_v<T>) {
                (*job)();
                done.set(Outcome(std::in_place_index<0>));
            } else {
                done.set(Outcome(std::in_place_index<0>, (*job)()));
            }
        } catch (...) {
            done.set(Outcome(std::in_place_index<1>, std::current_exception()));
        }
    });
    if (unstarted) done.set(Outcome(std::in_place_index<1>, std::move(unstarted)));
    Outcome outcome = co_await done.wait();
    if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
    if constexpr (!std::is_void_v<T>) co_return std::move(std::get<0>(outcome));
}

}  // namespace kiv::rt
