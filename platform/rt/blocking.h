#pragma once
// Blocking work for tasks. A task that must wait in a call with no time limit
// of its own on the runtime (a file lock, a read, a flush to storage) hands
// the work to run_blocking: it runs on a plain thread started for it, and the
// task is suspended meanwhile, so the runtime's workers go on with every
// other task (connections, streams, timers).
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/io_error.h"
#include "rt/sync.h"
#include "rt/task.h"

namespace kiv::rt {

namespace detail {

// Starts a detached plain thread for `what` running `body` (spawn_thread of
// base/thread.h). Errors: those of spawn_thread; `body` is then released unrun.
IoResult<void> start_blocking(std::string_view what, std::function<void()> body);

// The error of work for `what` that `failure` escaped: "the {what} stopped:
// {failure_text}".
IoError stopped_error(std::string_view what, const std::exception_ptr& failure);

}  // namespace detail

// Runs `work` on a thread of its own and gives what it returns. `what` names
// the work for the thread (spawn_thread's `what`), so that a failure to start
// it says which operation went without. A failure that escapes `work` (a
// thread stop, an exception such as std::bad_alloc) is an error too, so the
// awaiting task goes on and its caller fails that one operation. When the
// awaiting task goes first (aborted, or cut off by a bound), the work still
// runs to its end and what it returns is dropped: so `work` owns whatever it
// uses (copies, never references into the task's frame), and its own waits
// must be bounded. Inside a coroutine, pass a named callable (std::move of a
// local), not a lambda written in the co_await expression: g++ 12 may destroy
// such a temporary twice.
// Errors: those of spawn_thread, when no thread could be had ("failed to
// spawn thread for the {what}: {system text}"); `work` has not run then.
// Kind other "the {what} stopped: {text}" when a failure escaped `work`,
// with the stop's text or the exception's what().
template <class F>
Task<IoResult<std::invoke_result_t<F&>>> run_blocking(std::string what, F work) {
    using T = std::invoke_result_t<F&>;
    using Outcome = std::variant<detail::Stored<T>, std::exception_ptr>;
    Completion<Outcome> done;
    auto started = detail::start_blocking(what, [done, job = std::make_shared<F>(std::move(work))] {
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
    if (!started) co_return std::unexpected(std::move(started.error()));
    Outcome outcome = co_await done.wait();
    if (outcome.index() == 1) co_return std::unexpected(detail::stopped_error(what, std::get<1>(outcome)));
    if constexpr (std::is_void_v<T>) {
        co_return IoResult<void>{};
    } else {
        co_return IoResult<T>(std::in_place, std::move(std::get<0>(outcome)));
    }
}

}  // namespace kiv::rt
