#pragma once
// Hand-over cells and the asynchronous mutex.
//
// Completion<T>: a one-shot cell that any thread may set (the first set wins)
// and one task awaits. It is how threads outside the runtime (an event loop)
// hand results to tasks. When the awaiting task goes away before taking the
// value (aborted, or its deadline passed), the cell is abandoned: the cancel
// callback runs, and a value that is or will be set goes to the unclaimed
// callback instead (a rollback), or is dropped.
//
// Oneshot: a sender/receiver pair; dropping the sender unsent gives the
// receiver RecvError, and sending to a dropped receiver gives the value back.
//
// AsyncMutex: a FIFO mutex for tasks with cancellable waiters.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rt/task.h"

namespace kiv::rt {

namespace detail {

template <class T>
struct Cell {
    std::mutex m;
    std::optional<T> value;
    bool consumed = false;   // the waiter took the value
    bool abandoned = false;  // nobody will take a value any more
    bool closed = false;     // no value will come (oneshot sender dropped)
    Waker waiter;
    std::function<void()> on_cancel;
    std::function<void(T&&)> on_unclaimed;

    // A value still here was never taken: its waiter went away before it
    // even started to wait (or never came). It goes to the rollback too.
    ~Cell() {
        if (value && !consumed && on_unclaimed) on_unclaimed(std::move(*value));
    }

    enum class Put { Stored, Refused, Unclaimed };

    // Stores `v` and wakes the waiter. Refused: a value came before, the
    // cell closed, or it is abandoned with no unclaimed callback (`v` is
    // dropped, or handed back through `back`). Unclaimed: abandoned, and `v`
    // went to the unclaimed callback.
    Put put(T v, std::optional<T>* back = nullptr) {
        Waker w;
        std::function<void(T&&)> rollback;
        {
            std::lock_guard lock(m);
            if (value || consumed || closed || (abandoned && !on_unclaimed)) {
                if (back) back->emplace(std::move(v));
                return Put::Refused;
            }
            if (abandoned) {
                rollback = on_unclaimed;
            } else {
                value.emplace(std::move(v));
                w = std::move(waiter);
                waiter.reset();
            }
        }
        if (rollback) {
            rollback(std::move(v));
            return Put::Unclaimed;
        }
        w.wake();
        return Put::Stored;
    }

    // The stored value, marking it taken; nothing when none is there.
    std::optional<T> take() {
        std::lock_guard lock(m);
        if (!value) return std::nullopt;
        consumed = true;
        auto v = std::move(value);
        value.reset();
        return v;
    }

    void close() {
        Waker w;
        {
            std::lock_guard lock(m);
            if (value || consumed || closed) return;
            closed = true;
            w = std::move(waiter);
            waiter.reset();
        }
        w.wake();
    }
};

// Awaits a cell. `abandon` says whether a cancelled wait abandons the cell
// (Completion) or only leaves it (Oneshot: the receiver may wait again).
template <class T, bool abandon>
class CellAwaiter {
public:
    explicit CellAwaiter(std::shared_ptr<Cell<T>> cell) : cell_(std::move(cell)) {}
    CellAwaiter(const CellAwaiter&) = delete;
    CellAwaiter& operator=(const CellAwaiter&) = delete;
    ~CellAwaiter() {
        if (resumed_ || !cell_) return;
        std::optional<T> unclaimed;
        std::function<void()> cancel;
        std::function<void(T&&)> rollback;
        {
            std::lock_guard lock(cell_->m);
            if (cell_->waiter.same_as(waker_)) cell_->waiter.reset();
            if (!abandon || cell_->consumed) return;
            cell_->abandoned = true;
            if (cell_->value) {
                unclaimed = std::move(cell_->value);
                cell_->value.reset();
                rollback = cell_->on_unclaimed;
            } else {
                cancel = std::move(cell_->on_cancel);
            }
        }
        if (unclaimed && rollback) rollback(std::move(*unclaimed));
        if (cancel) cancel();
    }

    bool await_ready() {
        std::lock_guard lock(cell_->m);
        return cell_->value || cell_->closed || cell_->consumed;
    }
    bool await_suspend(std::coroutine_handle<> h) {
        auto w = current_waker(h);
        std::lock_guard lock(cell_->m);
        if (cell_->value || cell_->closed || cell_->consumed) return false;
        waker_ = w;
        cell_->waiter = std::move(w);
        return true;
    }
    // The value, or nothing when the cell closed (or was already taken).
    std::optional<T> take() {
        resumed_ = true;
        return cell_->take();
    }

private:
    std::shared_ptr<Cell<T>> cell_;
    Waker waker_;
    bool resumed_ = false;
};

}  // namespace detail

template <class T>
class Completion {
public:
    Completion() : cell_(std::make_shared<detail::Cell<T>>()) {}

    // Sets the value unless one was set before; true when this set won. A
    // value set after the waiter went away goes to the unclaimed callback
    // (and false is returned).
    bool set(T v) const { return cell_->put(std::move(v)) == detail::Cell<T>::Put::Stored; }
    bool is_abandoned() const {
        std::lock_guard lock(cell_->m);
        return cell_->abandoned;
    }
    // Runs once if the waiting task goes away before any value was set.
    void on_cancel(std::function<void()> f) const {
        std::lock_guard lock(cell_->m);
        cell_->on_cancel = std::move(f);
    }
    // Receives a value that was set but will never be taken by the waiter:
    // set after the waiter went away, left when it went away, or still held
    // when the last handle is released without a wait having taken it.
    void on_unclaimed(std::function<void(T&&)> f) const {
        std::lock_guard lock(cell_->m);
        cell_->on_unclaimed = std::move(f);
    }

    class Awaiter : public detail::CellAwaiter<T, true> {
    public:
        using detail::CellAwaiter<T, true>::CellAwaiter;
        T await_resume() { return std::move(*this->take()); }
    };
    // Awaitable by one task: the value.
    Awaiter wait() const { return Awaiter(cell_); }

private:
    std::shared_ptr<detail::Cell<T>> cell_;
};

// RecvError: the sender was dropped without sending.
struct RecvError {
    std::string fmt() const { return "sender dropped without sending"; }
};

template <class T>
class OneshotSender {
public:
    explicit OneshotSender(std::shared_ptr<detail::Cell<T>> cell) : cell_(std::move(cell)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        if (this != &o) {
            if (cell_) cell_->close();
            cell_ = std::move(o.cell_);
        }
        return *this;
    }
    ~OneshotSender() {
        if (cell_) cell_->close();
    }

    // Sends once. Errors: the value itself, when the receiver is gone or a
    // value was sent before.
    std::expected<void, T> send(T v) {
        if (!cell_) return std::unexpected(std::move(v));
        auto cell = std::move(cell_);
        std::optional<T> back;
        if (cell->put(std::move(v), &back) == detail::Cell<T>::Put::Stored) return {};
        return std::unexpected(std::move(*back));
    }
    bool is_closed() const {
        if (!cell_) return true;
        std::lock_guard lock(cell_->m);
        return cell_->abandoned;
    }

private:
    std::shared_ptr<detail::Cell<T>> cell_;
};

template <class T>
class OneshotReceiver {
public:
    explicit OneshotReceiver(std::shared_ptr<detail::Cell<T>> cell) : cell_(std::move(cell)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
        if (this != &o) {
            release();
            cell_ = std::move(o.cell_);
        }
        return *this;
    }
    ~OneshotReceiver() { release(); }

    class Awaiter : public detail::CellAwaiter<T, false> {
    public:
        using detail::CellAwaiter<T, false>::CellAwaiter;
        std::expected<T, RecvError> await_resume() {
            auto v = this->take();
            if (!v) return std::unexpected(RecvError{});
            return std::move(*v);
        }
    };
    // Awaitable: the value, or RecvError. May be awaited again after a
    // cancelled wait.
    Awaiter wait() const { return Awaiter(cell_); }

    // Without waiting: the value if it is there.
    std::optional<T> try_recv() {
        return cell_->take();
    }

private:
    void release() {
        if (!cell_) return;
        std::lock_guard lock(cell_->m);
        cell_->abandoned = true;
    }
    std::shared_ptr<detail::Cell<T>> cell_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto cell = std::make_shared<detail::Cell<T>>();
    return {OneshotSender<T>(cell), OneshotReceiver<T>(cell)};
}

// AsyncMutex: a mutual-exclusion lock for tasks. Waiters get it in the order
// they asked; a waiter whose task is aborted leaves the queue (and passes the
// lock on if it had just been handed over). The mutex must outlive its guards.
// One that nobody waits for holds nothing on the heap (a host keeps one per
// stream for good).
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        explicit operator bool() const { return m_ != nullptr; }
        void unlock() {
            if (m_) std::exchange(m_, nullptr)->release();
        }

    private:
        AsyncMutex* m_ = nullptr;
    };

    class LockAwaiter {
    public:
        explicit LockAwaiter(AsyncMutex* m) : m_(m) {}
        LockAwaiter(const LockAwaiter&) = delete;
        LockAwaiter& operator=(const LockAwaiter&) = delete;
        ~LockAwaiter();
        bool await_ready();
        bool await_suspend(std::coroutine_handle<> h);
        Guard await_resume();

    private:
        friend class AsyncMutex;
        AsyncMutex* m_;
        detail::Waker waker_;
        bool queued_ = false;
        bool granted_ = false;
        bool resumed_ = false;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Awaitable: a guard once the lock is this task's.
    LockAwaiter lock() { return LockAwaiter(this); }
    // Without waiting: a guard when the lock is free and nobody queues for it.
    std::optional<Guard> try_lock();
    bool is_locked();
    std::size_t waiters();

private:
    void release();

    std::mutex m_;
    bool locked_ = false;
    std::vector<LockAwaiter*> queue_;  // oldest first; waiters are few
};

}  // namespace kiv::rt
