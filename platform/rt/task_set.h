#pragma once
// TaskSet<T>: a group of spawned tasks whose results are taken in the order
// they finish. Releasing the set aborts the tasks still in it.
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "rt/runtime.h"

namespace kiv::rt {

template <class T = void>
class TaskSet {
    struct State {
        std::mutex m;
        std::deque<std::uint64_t> ready;
        std::map<std::uint64_t, JoinHandle<T>> tasks;
        detail::Waker waiter;
    };

public:
    // Spawns on the runtime of the task that calls spawn.
    TaskSet() : st_(std::make_shared<State>()) {}
    explicit TaskSet(RuntimeHandle rt) : st_(std::make_shared<State>()), rt_(std::move(rt)) {}
    TaskSet(TaskSet&&) noexcept = default;
    TaskSet& operator=(TaskSet&& o) noexcept {
        if (this != &o) {
            abort_all();
            st_ = std::move(o.st_);
            rt_ = std::move(o.rt_);
        }
        return *this;
    }
    ~TaskSet() { abort_all(); }

    // Spawns `task` into the set; gives its task id.
    std::uint64_t spawn(Task<T> task) {
        auto h = rt_ ? rt_.spawn(std::move(task)) : rt::spawn(std::move(task));
        auto id = h.id();
        {
            std::lock_guard lock(st_->m);
            st_->tasks.emplace(id, h);
        }
        h.on_finish([w = std::weak_ptr<State>(st_), id] {
            auto st = w.lock();
            if (!st) return;
            detail::Waker waker;
            {
                std::lock_guard lock(st->m);
                st->ready.push_back(id);
                waker = std::move(st->waiter);
                st->waiter.reset();
            }
            waker.wake();
        });
        return id;
    }

    // Tasks in the set: running, or finished with their result not yet taken.
    std::size_t size() const {
        std::lock_guard lock(st_->m);
        return st_->tasks.size();
    }
    bool empty() const { return size() == 0; }

    // Aborts every task in the set; each still gives its result (Cancelled
    // unless it had finished) through next().
    void abort_all() {
        if (!st_) return;
        std::vector<JoinHandle<T>> hs;
        {
            std::lock_guard lock(st_->m);
            for (auto& [id, h] : st_->tasks) hs.push_back(h);
        }
        for (auto& h : hs) h.abort();
    }

    class NextAwaiter {
    public:
        explicit NextAwaiter(std::shared_ptr<State> st) : st_(std::move(st)) {}
        NextAwaiter(const NextAwaiter&) = delete;
        NextAwaiter& operator=(const NextAwaiter&) = delete;
        ~NextAwaiter() {
            if (!waiting_) return;
            std::lock_guard lock(st_->m);
            if (st_->waiter.same_as(waker_)) st_->waiter.reset();
        }
        bool await_ready() {
            std::lock_guard lock(st_->m);
            return !st_->ready.empty() || st_->tasks.empty();
        }
        bool await_suspend(std::coroutine_handle<> h) {
            auto w = detail::current_waker(h);
            std::lock_guard lock(st_->m);
            if (!st_->ready.empty() || st_->tasks.empty()) return false;
            waker_ = w;
            st_->waiter = std::move(w);
            waiting_ = true;
            return true;
        }
        std::optional<std::expected<T, JoinError>> await_resume() {
            waiting_ = false;
            JoinHandle<T> h;
            {
                std::lock_guard lock(st_->m);
                if (st_->ready.empty()) return std::nullopt;
                auto id = st_->ready.front();
                st_->ready.pop_front();
                auto node = st_->tasks.extract(id);
                h = std::move(node.mapped());
            }
            return h.take_finished();
        }

    private:
        std::shared_ptr<State> st_;
        detail::Waker waker_;
        bool waiting_ = false;
    };
    // Awaitable: the result of the next task to finish, or nothing when the
    // set is empty.
    NextAwaiter next() { return NextAwaiter(st_); }

private:
    std::shared_ptr<State> st_;
    RuntimeHandle rt_;
};

}  // namespace kiv::rt
