#pragma once
// Task<T>: a lazy coroutine that produces a T. It starts when it is awaited
// (from another Task) or spawned on a Runtime (runtime.h). A task's body
// returns its value with co_return; failures travel inside T (std::expected),
// never as exceptions. An escaped exception ends the spawned task as failed.
//
// Destroying a Task destroys its coroutine frame wherever it is suspended,
// together with the frames it is awaiting: that is how abort and timeouts
// cancel work, so every awaiter here unregisters itself in its destructor.
#include <coroutine>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kiv::rt {

template <class T = void>
class Task;

namespace detail {

struct Core;  // one spawned task: its serial queue and root frame (runtime.cpp)

// Waker: the right to resume one suspended task at one suspension point. It
// may be used from any thread; the resumption is queued on the task's own
// serial queue. A waker whose suspension point is gone (the task moved on,
// was aborted, or the awaited frame was destroyed by a timeout) is ignored,
// so waking late or twice is harmless.
class Waker {
public:
    Waker() = default;
    Waker(std::shared_ptr<Core> core, std::coroutine_handle<> h, std::uint64_t epoch)
        : core_(std::move(core)), h_(h), epoch_(epoch) {}

    explicit operator bool() const { return core_ != nullptr; }
    // Queues the resumption and empties this waker.
    void wake();
    // True when both name the same suspension point.
    bool same_as(const Waker& o) const { return core_ == o.core_ && epoch_ == o.epoch_ && h_ == o.h_; }
    void reset() { core_.reset(); }

private:
    std::shared_ptr<Core> core_;
    std::coroutine_handle<> h_;
    std::uint64_t epoch_ = 0;
};

// The waker for coroutine `h` of the task running on this thread. Stops the
// thread when called outside a task of a Runtime.
Waker current_waker(std::coroutine_handle<> h);

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

struct PromiseBase {
    std::coroutine_handle<> continuation;
    // Set while the awaiting coroutine starts this one inline: a completion
    // without suspending then returns to it by plain return instead of a
    // nested resumption, so loops over synchronously finishing tasks run in
    // constant stack even where the compiler makes no tail calls.
    bool* finished_inline = nullptr;

    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            auto& p = h.promise();
            if (p.finished_inline) {
                *p.finished_inline = true;
                return std::noop_coroutine();
            }
            return p.continuation ? p.continuation : std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
    std::exception_ptr error;
};

// Starts (or resumes) `h`, which continues `cont` when it finishes. True when
// `h` suspended; false when it already finished (the caller goes on inline).
template <class P>
bool start_inline(std::coroutine_handle<P> h, std::coroutine_handle<> cont) {
    bool finished = false;
    auto& p = h.promise();
    p.continuation = cont;
    p.finished_inline = &finished;
    h.resume();
    if (finished) return false;
    p.finished_inline = nullptr;
    return true;
}

template <class T>
struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <class U = T>
        requires std::is_convertible_v<U&&, T>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle h) noexcept : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    explicit operator bool() const { return static_cast<bool>(h_); }
    bool done() const { return h_ && h_.done(); }

    // Destroys the frame now (and everything it awaits).
    void reset() {
        if (h_) std::exchange(h_, {}).destroy();
    }

    struct Awaiter {
        Handle h;
        bool await_ready() const noexcept { return !h || h.done(); }
        bool await_suspend(std::coroutine_handle<> cont) { return detail::start_inline(h, cont); }
        T await_resume() {
            auto& p = h.promise();
            if (p.error) std::rethrow_exception(p.error);
            if constexpr (!std::is_void_v<T>) return std::move(*p.value);
        }
    };
    Awaiter operator co_await() noexcept { return Awaiter{h_}; }

    // For combinators: starts nothing; the caller sets the continuation and
    // resumes the handle itself.
    Handle handle() const noexcept { return h_; }

private:
    Handle h_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

}  // namespace kiv::rt
