#include "rt/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "rt/asio.h"
#include "rt/detail/core.h"

namespace kiv::rt {
namespace detail {
namespace {

thread_local Core* tl_core = nullptr;
thread_local const RuntimeImpl* tl_worker = nullptr;

// Sets the current core for the duration of a step (steps never nest, but a
// shutdown sweep runs them from a plain thread).
class CoreScope {
public:
    explicit CoreScope(Core* c) : prev_(std::exchange(tl_core, c)) {}
    ~CoreScope() { tl_core = prev_; }
    CoreScope(const CoreScope&) = delete;
    CoreScope& operator=(const CoreScope&) = delete;

private:
    Core* prev_;
};

constexpr int OPS_PER_TURN = 64;  // then the worker serves other tasks

}  // namespace

Core* current_core() { return tl_core; }

void stop_outside_task() { kiv::stop_thread("awaited outside a runtime task"); }

void Waker::wake() {
    if (!core_) return;
    auto c = std::move(core_);
    core_.reset();
    c->submit(Core::Op{h_, epoch_, {}});
}

Waker current_waker(std::coroutine_handle<> h) {
    Core* c = tl_core;
    if (!c) stop_outside_task();
    return Waker(c->shared_from_this(), h, c->epoch.load(std::memory_order_relaxed));
}

bool RuntimeImpl::post(std::function<void()> fn) {
    std::lock_guard lock(m);
    if (!alive) return false;
    asio::post(*ctx, std::move(fn));
    return true;
}

void RuntimeImpl::stop_workers() {
    {
        std::lock_guard lock(live_m);
        accepting = false;
    }
    guard.reset();
    ctx->stop();
}

void RuntimeImpl::shutdown() {
    stop_workers();
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return running == 0; });
    }
    // No worker runs now, so this thread is the serial context of every task.
    // Ending a frame may start or end others; sweep until none is left. A
    // core that cannot be locked is being destroyed by its last holder on
    // another thread, which destroys its frame: wait for it, since its timers
    // must go before the event loop.
    for (;;) {
        std::vector<std::shared_ptr<Core>> cores;
        bool dying = false;
        {
            std::lock_guard lock(live_m);
            if (live.empty()) break;
            for (Core* c : live) {
                if (auto s = c->weak_from_this().lock())
                    cores.push_back(std::move(s));
                else
                    dying = true;
            }
        }
        for (auto& c : cores) {
            CoreScope scope(c.get());
            c->end(Outcome::Cancelled);
        }
        if (dying && cores.empty()) std::this_thread::yield();
    }
    {
        std::lock_guard lock(m);
        alive = false;
    }
    ctx.reset();
}

Core::~Core() {
    // Last reference gone while suspended: nothing can resume the frame any
    // more, so it is destroyed here.
    if (!ended && root) {
        ended = true;
        CoreScope scope(this);
        std::exchange(root, {}).destroy();
        if (auto s = std::move(sink)) s->finish(Outcome::Cancelled, id);
    }
    std::lock_guard lock(rt->live_m);
    rt->live.erase(this);
}

void Core::submit(Op op) {
    bool post = false;
    {
        std::lock_guard lock(m);
        // A stale wake-up (older epoch) queued after a current one must not
        // hide it from the tie rule of deadlines.
        if (!op.fn) woken_epoch = std::max(woken_epoch, op.epoch);
        queue.push_back(std::move(op));
        if (!scheduled) scheduled = post = true;
    }
    if (post) rt->post([self = shared_from_this()] { self->drain(); });
}

void Core::drain() {
    for (int i = 0; i < OPS_PER_TURN; ++i) {
        Op op;
        {
            std::lock_guard lock(m);
            if (head == queue.size()) {
                scheduled = false;
                return;
            }
            op = std::move(queue[head++]);
            if (head == queue.size()) {
                head = 0;
                queue.clear();
                if (queue.capacity() > SPARE_OPS) queue = {};
            } else if (head >= SPARE_OPS && head * 2 >= queue.size()) {
                // A queue that never runs dry would otherwise keep a slot for
                // every op since it was last empty; moving the rest down once
                // half is spent costs each op at most one more move.
                queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(head));
                head = 0;
            }
        }
        if (op.fn) {
            CoreScope scope(this);
            op.fn(*this);
        } else if (!ended && op.epoch == epoch.load(std::memory_order_relaxed)) {
            resume_in_context(op.h);
        }
    }
    rt->post([self = shared_from_this()] { self->drain(); });
}

void Core::resume_in_context(std::coroutine_handle<> h) {
    if (ended) return;
    epoch.fetch_add(1, std::memory_order_relaxed);
    {
        CoreScope scope(this);
        h.resume();
    }
    if (root.done()) end(root.promise().error ? Outcome::Failed : Outcome::Completed);
}

void Core::end(Outcome outcome) {
    if (ended) return;
    ended = true;
    if (auto error = root.promise().error) {
        // Prints the stop text (or the exception's) as a thread stop would.
        kiv::run_guarded([&] { std::rethrow_exception(error); });
    }
    {
        CoreScope scope(this);
        std::exchange(root, {}).destroy();
    }
    {
        std::lock_guard lock(rt->live_m);
        rt->live.erase(this);
    }
    if (auto s = std::move(sink)) s->finish(outcome, id);
}

bool Core::wake_pending() {
    std::lock_guard lock(m);
    return woken_epoch == epoch.load(std::memory_order_relaxed) && head < queue.size();
}

std::shared_ptr<Core> spawn_root(const std::shared_ptr<RuntimeImpl>& rt, RootCoro root, std::shared_ptr<Sink> sink) {
    if (!rt) kiv::stop_thread("spawn on an empty runtime handle");
    auto core = std::make_shared<Core>();
    core->rt = rt;
    core->id = rt->next_id.fetch_add(1, std::memory_order_relaxed);
    core->root = root.h;
    core->sink = std::move(sink);
    bool accepting;
    {
        // Checked and entered under one lock, so the shutdown sweep sees
        // every core that was let in.
        std::lock_guard lock(rt->live_m);
        accepting = rt->accepting;
        if (accepting) rt->live.insert(core.get());
    }
    if (!accepting) {
        core->end(Outcome::Cancelled);
        return core;
    }
    core->submit(Core::Op{root.h, 0, {}});
    return core;
}

void abort_core(const std::shared_ptr<Core>& core) {
    core->submit_fn([](Core& c) { c.end(Outcome::Cancelled); });
}

std::uint64_t core_id(const Core& core) { return core.id; }

bool on_worker_of(const RuntimeImpl& rt) { return tl_worker == &rt; }

std::shared_ptr<RuntimeImpl> current_runtime() { return tl_core ? tl_core->rt : nullptr; }

}  // namespace detail

std::string JoinError::fmt() const {
    switch (kind) {
        case Kind::Cancelled:
            return fmt::format("task {} was cancelled", task_id);
        case Kind::Failed:
            return fmt::format("task {} failed", task_id);
        case Kind::Taken:
            break;
    }
    return fmt::format("task {} result already taken", task_id);
}

std::optional<RuntimeHandle> RuntimeHandle::current() {
    auto rt = detail::current_runtime();
    if (!rt) return std::nullopt;
    return RuntimeHandle(std::move(rt));
}

IoResult<std::shared_ptr<Runtime>> Runtime::start(std::string worker_name, unsigned workers) {
    if (workers == 0) workers = 1;
    auto impl = std::make_shared<detail::RuntimeImpl>();
    impl->name = std::move(worker_name);
    impl->ctx.emplace(static_cast<int>(workers));
    impl->guard.emplace(asio::make_work_guard(*impl->ctx));
    impl->running = workers;
    for (unsigned i = 0; i < workers; ++i) {
        auto started = kiv::spawn_thread("runtime worker", kiv::DEEP_STACK, [impl] {
            kiv::set_thread_name(impl->name);
            detail::tl_worker = impl.get();
            // A handler that throws ends only that handler; the loop goes on.
            while (!kiv::run_guarded([&] { impl->ctx->run(); })) {
            }
            detail::tl_worker = nullptr;
            {
                std::lock_guard lock(impl->m);
                --impl->running;
            }
            impl->cv.notify_all();
        });
        if (!started) {
            {
                std::lock_guard lock(impl->m);
                impl->running -= workers - i;
            }
            impl->shutdown();
            return std::unexpected(std::move(started.error()));
        }
    }
    return std::make_shared<Runtime>(std::move(impl));
}

Runtime::~Runtime() {
    auto impl = handle_.impl();
    if (!impl) return;
    // A worker cannot wait for itself to leave the loop: hand the wait off.
    if (!detail::on_worker_of(*impl)) {
        impl->shutdown();
        return;
    }
    // Without a thread for the wait, the workers are only told to stop: the
    // tasks left are then released with the runtime's last reference.
    if (!kiv::spawn_thread("runtime shutdown", [impl] { impl->shutdown(); })) impl->stop_workers();
}

}  // namespace kiv::rt
