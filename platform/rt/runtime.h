#pragma once
// Runtime: a multi-thread asynchronous runtime with named workers. Tasks are
// spawned onto it and run on its workers; plain threads block on one task at
// a time with block_on. Each spawned task runs on a serial queue of its own,
// so its frame is never resumed on two threads at once, and an abort (which
// destroys the frame at its suspension point) is serialized with resumption.
//
// Lifetime: the Runtime object owns the workers. Releasing it stops them,
// destroys every unfinished task's frame (their joiners see cancellation)
// and then the event loop. RuntimeHandle keeps only enough alive to spawn
// (a spawn on a stopped runtime gives an already-cancelled task).
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/io_error.h"
#include "rt/task.h"

namespace kiv::rt {

// JoinError: why a spawned task gave no value.
struct JoinError {
    enum class Kind {
        Cancelled,  // aborted, or its runtime stopped
        Failed,     // an exception (such as a thread stop) escaped the task
        Taken,      // its result was already taken by an earlier join
    };
    Kind kind = Kind::Cancelled;
    std::uint64_t task_id = 0;

    bool is_cancelled() const { return kind == Kind::Cancelled; }
    // "task 7 was cancelled", "task 7 failed", "task 7 result already taken"
    std::string fmt() const;
};

// BlockOnError: why block_on gave no value.
struct BlockOnError {
    enum class Kind {
        OnOwnWorker,  // called on a worker of the same runtime: it would deadlock
        Cancelled,
        Failed,
    };
    Kind kind = Kind::Cancelled;
    // "block_on called on a worker of its own runtime", or the JoinError text.
    std::string text;
    const std::string& fmt() const { return text; }
};

namespace detail {

struct RuntimeImpl;

enum class Outcome { Completed, Cancelled, Failed };

// Receives the end of a spawned task, after its frame is destroyed.
struct Sink {
    virtual ~Sink() = default;
    virtual void finish(Outcome outcome, std::uint64_t task_id) = 0;
};

// The root frame of a spawned task: it awaits the user's Task and stages the
// value in the join state; the runtime destroys it and then calls the sink.
struct RootCoro {
    struct promise_type {
        std::exception_ptr error;
        RootCoro get_return_object() noexcept {
            return RootCoro{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { error = std::current_exception(); }
    };
    std::coroutine_handle<promise_type> h;
};

template <class T>
class JoinState final : public Sink {
public:
    void stage(Stored<T> v) {
        std::lock_guard lock(m_);
        staged_.emplace(std::move(v));
    }

    void finish(Outcome outcome, std::uint64_t task_id) override {
        std::vector<Waker> ws;
        std::function<void()> listener;
        {
            std::lock_guard lock(m_);
            if (result_) return;
            if (outcome == Outcome::Completed && staged_) {
                if constexpr (std::is_void_v<T>)
                    result_.emplace();
                else
                    result_.emplace(std::move(*staged_));
            } else {
                auto kind = outcome == Outcome::Failed ? JoinError::Kind::Failed : JoinError::Kind::Cancelled;
                result_.emplace(std::unexpected(JoinError{kind, task_id}));
            }
            staged_.reset();
            ws = std::move(waiters_);
            waiters_.clear();
            listener = std::move(listener_);
            listener_ = nullptr;
        }
        cv_.notify_all();
        for (auto& w : ws) w.wake();
        if (listener) listener();
    }

    bool finished() {
        std::lock_guard lock(m_);
        return result_.has_value() || taken_;
    }

    // Registers `w` unless finished; true when registered. Several joiners
    // (copies of one handle) may wait: all are woken, the first takes.
    bool register_waiter(Waker w) {
        std::lock_guard lock(m_);
        if (result_ || taken_) return false;
        waiters_.push_back(std::move(w));
        return true;
    }
    void unregister_waiter(const Waker& w) {
        std::lock_guard lock(m_);
        std::erase_if(waiters_, [&](const Waker& o) { return o.same_as(w); });
    }
    // Runs `l` once when the task finishes (at once if it has).
    void set_listener(std::function<void()> l) {
        {
            std::lock_guard lock(m_);
            if (!result_ && !taken_) {
                listener_ = std::move(l);
                return;
            }
        }
        l();
    }

    std::expected<T, JoinError> take(std::uint64_t task_id) {
        std::lock_guard lock(m_);
        return take_locked(task_id);
    }
    std::expected<T, JoinError> wait_blocking(std::uint64_t task_id) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return result_.has_value() || taken_; });
        return take_locked(task_id);
    }

private:
    std::expected<T, JoinError> take_locked(std::uint64_t task_id) {
        if (!result_) return std::unexpected(JoinError{JoinError::Kind::Taken, task_id});
        auto r = std::move(*result_);
        result_.reset();
        taken_ = true;
        return r;
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::optional<Stored<T>> staged_;
    std::optional<std::expected<T, JoinError>> result_;
    bool taken_ = false;
    std::vector<Waker> waiters_;
    std::function<void()> listener_;
};

template <class T>
RootCoro run_root(Task<T> task, std::shared_ptr<JoinState<T>> js) {
    if constexpr (std::is_void_v<T>) {
        co_await task;
        js->stage(std::monostate{});
    } else {
        js->stage(co_await task);
    }
}

// Creates the task's core, queues its first step and gives the core back.
std::shared_ptr<Core> spawn_root(const std::shared_ptr<RuntimeImpl>& rt, RootCoro root, std::shared_ptr<Sink> sink);
void abort_core(const std::shared_ptr<Core>& core);
std::uint64_t core_id(const Core& core);
bool on_worker_of(const RuntimeImpl& rt);
std::shared_ptr<RuntimeImpl> current_runtime();  // of the task running on this thread, or null
[[noreturn]] void stop_outside_task();

}  // namespace detail

// JoinHandle<T>: the handle of one spawned task. Dropping it detaches the
// task, which keeps running.
template <class T = void>
class JoinHandle {
public:
    JoinHandle() = default;
    JoinHandle(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::JoinState<T>> js)
        : core_(std::move(core)), js_(std::move(js)) {}

    explicit operator bool() const { return core_ != nullptr; }
    std::uint64_t id() const { return core_ ? detail::core_id(*core_) : 0; }

    // Destroys the task at its current suspension point (queued behind a step
    // that is running now; never waits). Safe from any thread; idempotent; no
    // effect on a finished task. Its joiner then gets JoinError Cancelled.
    void abort() const {
        if (core_) detail::abort_core(core_);
    }
    bool is_finished() const { return !js_ || js_->finished(); }

    // Awaitable: the task's value, or JoinError. The result is taken once:
    // when copies of the handle are joined together, each joiner is woken
    // and all but the first get Taken.
    class JoinAwaiter {
    public:
        JoinAwaiter(std::shared_ptr<detail::JoinState<T>> js, std::uint64_t id) : js_(std::move(js)), id_(id) {}
        JoinAwaiter(const JoinAwaiter&) = delete;
        JoinAwaiter& operator=(const JoinAwaiter&) = delete;
        ~JoinAwaiter() {
            if (waiting_) js_->unregister_waiter(waker_);
        }
        bool await_ready() const { return !js_ || js_->finished(); }
        bool await_suspend(std::coroutine_handle<> h) {
            waker_ = detail::current_waker(h);
            waiting_ = js_->register_waiter(waker_);
            return waiting_;
        }
        std::expected<T, JoinError> await_resume() {
            waiting_ = false;
            if (!js_) return std::unexpected(JoinError{JoinError::Kind::Taken, 0});
            return js_->take(id_);
        }

    private:
        std::shared_ptr<detail::JoinState<T>> js_;
        std::uint64_t id_;
        detail::Waker waker_;
        bool waiting_ = false;
    };
    JoinAwaiter join() const { return JoinAwaiter(js_, id()); }

    // Blocks a plain thread until the task ends (used by block_on).
    std::expected<T, JoinError> wait_blocking() const {
        if (!js_) return std::unexpected(JoinError{JoinError::Kind::Taken, 0});
        return js_->wait_blocking(id());
    }

    // Without waiting: the result of a finished task (Taken when there is
    // none yet or it was taken).
    std::expected<T, JoinError> take_finished() const {
        if (!js_) return std::unexpected(JoinError{JoinError::Kind::Taken, 0});
        return js_->take(id());
    }

    // For TaskSet: runs `l` once when the task ends.
    void on_finish(std::function<void()> l) const { js_->set_listener(std::move(l)); }

private:
    std::shared_ptr<detail::Core> core_;
    std::shared_ptr<detail::JoinState<T>> js_;
};

// RuntimeHandle: a spawning reference to a runtime that does not keep its
// workers running.
class RuntimeHandle {
public:
    RuntimeHandle() = default;
    explicit RuntimeHandle(std::shared_ptr<detail::RuntimeImpl> impl) : impl_(std::move(impl)) {}
    explicit operator bool() const { return impl_ != nullptr; }

    // The runtime of the task running on this thread, if any.
    static std::optional<RuntimeHandle> current();

    template <class T>
    JoinHandle<T> spawn(Task<T> task) const {
        auto js = std::make_shared<detail::JoinState<T>>();
        auto root = detail::run_root<T>(std::move(task), js);
        auto core = detail::spawn_root(impl_, root, js);
        return JoinHandle<T>(std::move(core), std::move(js));
    }

    // True on a worker thread of this runtime.
    bool on_worker() const { return impl_ && detail::on_worker_of(*impl_); }

    const std::shared_ptr<detail::RuntimeImpl>& impl() const { return impl_; }

private:
    std::shared_ptr<detail::RuntimeImpl> impl_;
};

class Runtime {
public:
    // Starts `workers` threads (at least 1), each named `worker_name` (cut to
    // the 15 bytes Linux keeps).
    // Errors: those of spawn_thread; the workers already started are then
    // stopped again.
    static IoResult<std::shared_ptr<Runtime>> start(std::string worker_name, unsigned workers);

    explicit Runtime(std::shared_ptr<detail::RuntimeImpl> impl) : handle_(std::move(impl)) {}
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    const RuntimeHandle& handle() const { return handle_; }
    bool on_worker() const { return handle_.on_worker(); }

    template <class T>
    JoinHandle<T> spawn(Task<T> task) const {
        return handle_.spawn(std::move(task));
    }

    // Runs `task` on the workers and blocks the calling thread until it ends.
    // Errors: OnOwnWorker when called on a worker of this runtime (nothing is
    // spawned); Cancelled or Failed as the task ended.
    template <class T>
    std::expected<T, BlockOnError> block_on(Task<T> task) const {
        if (on_worker())
            return std::unexpected(
                BlockOnError{BlockOnError::Kind::OnOwnWorker, "block_on called on a worker of its own runtime"});
        auto r = spawn(std::move(task)).wait_blocking();
        if (r) {
            if constexpr (std::is_void_v<T>)
                return {};
            else
                return std::move(*r);
        }
        auto kind = r.error().kind == JoinError::Kind::Failed ? BlockOnError::Kind::Failed
                                                              : BlockOnError::Kind::Cancelled;
        return std::unexpected(BlockOnError{kind, r.error().fmt()});
    }

private:
    RuntimeHandle handle_;
};

// Spawns onto the runtime of the calling task. Stops the thread when called
// outside a task.
template <class T>
JoinHandle<T> spawn(Task<T> task) {
    auto h = RuntimeHandle::current();
    if (!h) detail::stop_outside_task();
    return h->spawn(std::move(task));
}

}  // namespace kiv::rt
