#pragma once
// Sleeping and deadlines for tasks. A deadline races an operation inside the
// same task: when the bound passes first, the operation's frame is destroyed
// where it waits (nothing it started is committed afterwards), and when the
// operation finishes in the same wake-up in which the bound passes, the
// operation wins.
#include <chrono>
#include <coroutine>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "rt/task.h"

namespace kiv::rt {

// Elapsed: the error of an operation whose bound passed first.
struct Elapsed {
    std::string fmt() const { return "deadline has elapsed"; }
};

namespace detail {
struct TimerBox;
struct DeadlineBox;
}  // namespace detail

// The awaiter of sleep(); a zero or negative duration does not suspend.
class SleepAwaiter {
public:
    explicit SleepAwaiter(std::chrono::nanoseconds d);
    SleepAwaiter(const SleepAwaiter&) = delete;
    SleepAwaiter& operator=(const SleepAwaiter&) = delete;
    ~SleepAwaiter();

    bool await_ready() const noexcept { return d_.count() <= 0; }
    void await_suspend(std::coroutine_handle<> h);
    void await_resume() noexcept {}

private:
    std::chrono::nanoseconds d_;
    std::unique_ptr<detail::TimerBox> box_;
};

inline SleepAwaiter sleep(std::chrono::nanoseconds d) { return SleepAwaiter(d); }

namespace detail {

// Starts an operation and arms the deadline; resumes the awaiting coroutine
// with true when the operation finished, false when the bound passed.
class DeadlineRace {
public:
    explicit DeadlineRace(std::chrono::nanoseconds d);
    DeadlineRace(const DeadlineRace&) = delete;
    DeadlineRace& operator=(const DeadlineRace&) = delete;
    ~DeadlineRace();

protected:
    void arm(std::coroutine_handle<> self);
    bool settle();

private:
    std::chrono::nanoseconds d_;
    std::unique_ptr<DeadlineBox> box_;
};

template <class P>
class RaceAwaiter : public DeadlineRace {
public:
    RaceAwaiter(std::chrono::nanoseconds d, std::coroutine_handle<P> op) : DeadlineRace(d), op_(op) {}
    bool await_ready() const noexcept { return op_.done(); }
    bool await_suspend(std::coroutine_handle<> self) {
        arm(self);
        return start_inline(op_, self);
    }
    bool await_resume() { return op_.done() ? (settle(), true) : settle(); }

private:
    std::coroutine_handle<P> op_;
};

template <class T, class F>
struct CommitResult {
    using type = std::invoke_result_t<F, T>;
};
template <class F>
struct CommitResult<void, F> {
    using type = std::invoke_result_t<F>;
};

}  // namespace detail

// Runs `op` with a bound of `d`. Errors: Elapsed when the bound passed first
// (the operation was destroyed at its waiting point). A zero bound still
// lets an operation that completes without waiting succeed.
template <class T>
Task<std::expected<T, Elapsed>> timeout(std::chrono::nanoseconds d, Task<T> op) {
    bool finished = co_await detail::RaceAwaiter<typename Task<T>::promise_type>(d, op.handle());
    if (!finished) {
        op.reset();
        co_return std::unexpected(Elapsed{});
    }
    if constexpr (std::is_void_v<T>) {
        co_await op;  // rethrows a failure of the operation
        co_return std::expected<void, Elapsed>{};
    } else {
        co_return co_await op;
    }
}

// The all-or-nothing form: `commit` runs with the operation's value, with no
// waiting point between, exactly when the result is reported as success. A
// result the operation would have produced after the bound is never
// committed (see Completion::on_unclaimed for results made elsewhere).
// Errors: Elapsed.
template <class T, class Commit>
Task<std::expected<typename detail::CommitResult<T, Commit>::type, Elapsed>> timeout_commit(
    std::chrono::nanoseconds d, Task<T> op, Commit commit) {
    using R = typename detail::CommitResult<T, Commit>::type;
    auto r = co_await timeout(d, std::move(op));
    if (!r) co_return std::unexpected(r.error());
    if constexpr (std::is_void_v<T>) {
        if constexpr (std::is_void_v<R>) {
            commit();
            co_return std::expected<void, Elapsed>{};
        } else {
            co_return commit();
        }
    } else {
        if constexpr (std::is_void_v<R>) {
            commit(std::move(*r));
            co_return std::expected<void, Elapsed>{};
        } else {
            co_return commit(std::move(*r));
        }
    }
}

}  // namespace kiv::rt
