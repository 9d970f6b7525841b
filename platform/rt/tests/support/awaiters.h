#pragma once
// Test support for the runtime's tests: a frame local that shows it was
// destroyed, and an awaiter that hands its task's waker to the test.
#include <atomic>
#include <coroutine>

#include "base/testing/wait.h"
#include "rt/detail/core.h"

namespace kiv::rt::support {

// Sets a flag when destroyed: shows that an aborted frame ran its destructors.
struct DropFlag {
    std::atomic<bool>* flag;
    explicit DropFlag(std::atomic<bool>* f) : flag(f) {}
    DropFlag(const DropFlag&) = delete;
    ~DropFlag() { flag->store(true); }
};

// Where a LeakyWait leaves its task's waker.
struct Published {
    detail::Waker waker;
    std::atomic<bool> ready{false};
};

// An awaiter that hands its waker out and never unregisters it, as an event
// loop holding on to a registration would.
struct LeakyWait {
    Published* out;
    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        out->waker = detail::current_waker(h);
        out->ready.store(true, std::memory_order_release);
    }
    void await_resume() {}
};

// Waits (up to the guard) until the task has handed its waker out.
inline bool wait_published(const Published& p) {
    return kiv::testing::wait_until([&] { return p.ready.load(std::memory_order_acquire); });
}

}  // namespace kiv::rt::support
