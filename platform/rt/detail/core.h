#pragma once
// Private to platform/rt: the runtime's event loop and the per-task core.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "rt/asio.h"
#include "rt/runtime.h"

namespace kiv::rt::detail {

struct RuntimeImpl {
    std::string name;
    std::optional<asio::io_context> ctx;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;

    // Guards `alive` and `running`; a post holds it so that the event loop
    // is never destroyed under a post from another thread.
    std::mutex m;
    std::condition_variable cv;
    bool alive = true;     // the event loop exists
    unsigned running = 0;  // worker threads inside their loop

    std::mutex live_m;
    bool accepting = true;           // new tasks are started
    std::unordered_set<Core*> live;  // cores whose frame has not ended

    std::atomic<std::uint64_t> next_id{1};

    // Posts `fn` to the event loop; false (and `fn` dropped) once it is gone.
    bool post(std::function<void()> fn);
    void shutdown();      // stop workers, cancel every task, destroy the loop
    void stop_workers();  // the first step of shutdown alone: takes no wait
};

// Core: one spawned task. Everything that touches its frames runs as an
// operation of its serial queue, one at a time, on some worker.
struct Core : std::enable_shared_from_this<Core> {
    using Fn = std::function<void(Core&)>;
    struct Op {
        std::coroutine_handle<> h;  // a resumption ...
        std::uint64_t epoch = 0;    // ... valid only at this epoch
        Fn fn;                      // or a callable, when set
    };

    std::shared_ptr<RuntimeImpl> rt;
    std::uint64_t id = 0;

    std::mutex m;
    // The ops not yet run: queue[head] on. A task waits most of its life
    // with nothing queued (an idle stream's reader for good), so the queue
    // allocates nothing until its first op and keeps room for a few times
    // its deepest backlog, up to SPARE_OPS once it has emptied.
    std::vector<Op> queue;
    std::size_t head = 0;
    bool scheduled = false;
    std::uint64_t woken_epoch = 0;  // newest epoch of a queued resumption

    // Serial-context state. `epoch` counts resumptions; a waker names the
    // epoch it was made in, so any resumption invalidates older wakers.
    std::atomic<std::uint64_t> epoch{0};
    std::coroutine_handle<RootCoro::promise_type> root;
    std::shared_ptr<Sink> sink;
    bool ended = false;

    ~Core();

    static constexpr std::size_t SPARE_OPS = 4;

    void submit(Op op);
    void submit_fn(Fn fn) { submit(Op{{}, 0, std::move(fn)}); }
    void drain();

    // Serial context only.
    void resume_in_context(std::coroutine_handle<> h);
    void end(Outcome outcome);
    bool wake_pending();
    asio::io_context& ctx() { return *rt->ctx; }
};

// The core of the task running on this thread (inside a resumption), or null.
Core* current_core();

}  // namespace kiv::rt::detail
