#include "rt/time.h"

#include "rt/asio.h"
#include "rt/detail/core.h"

namespace kiv::rt {
namespace detail {

struct TimerBox {
    explicit TimerBox(asio::io_context& ctx) : timer(ctx) {}
    asio::steady_timer timer;
};

// Serial-context state of one deadline, shared with its timer's handler.
struct DeadlineState {
    std::coroutine_handle<> self;
    bool done = false;      // settled either way; the timer must do nothing
    bool elapsed = false;   // the bound won
    bool deferred = false;  // the bound yielded once to a queued wake-up
};

struct DeadlineBox {
    explicit DeadlineBox(asio::io_context& ctx) : timer(ctx), st(std::make_shared<DeadlineState>()) {}
    asio::steady_timer timer;
    std::shared_ptr<DeadlineState> st;
};

namespace {

Core& core_or_stop() {
    Core* c = current_core();
    if (!c) stop_outside_task();
    return *c;
}

void fire(Core& c, const std::shared_ptr<DeadlineState>& st) {
    if (c.ended || st->done) return;
    // A resumption of the operation is already queued: it finished (or made
    // progress) in this same wake-up, so it runs first and may still win.
    if (!st->deferred && c.wake_pending()) {
        st->deferred = true;
        c.submit_fn([st](Core& c2) { fire(c2, st); });
        return;
    }
    st->done = true;
    st->elapsed = true;
    c.resume_in_context(st->self);
}

}  // namespace

DeadlineRace::DeadlineRace(std::chrono::nanoseconds d) : d_(d) {}

DeadlineRace::~DeadlineRace() {
    if (box_) {
        box_->st->done = true;
        box_->timer.cancel();
    }
}

void DeadlineRace::arm(std::coroutine_handle<> self) {
    Core& c = core_or_stop();
    box_ = std::make_unique<DeadlineBox>(c.ctx());
    box_->st->self = self;
    box_->timer.expires_after(d_);
    box_->timer.async_wait([core = c.shared_from_this(), st = box_->st](const std::error_code& ec) {
        if (ec) return;
        core->submit_fn([st](Core& c2) { fire(c2, st); });
    });
}

bool DeadlineRace::settle() {
    if (!box_) return true;
    bool won = !box_->st->elapsed;
    box_->st->done = true;
    box_->timer.cancel();
    return won;
}

}  // namespace detail

SleepAwaiter::SleepAwaiter(std::chrono::nanoseconds d) : d_(d) {}

SleepAwaiter::~SleepAwaiter() = default;  // the timer's destruction cancels its wait

void SleepAwaiter::await_suspend(std::coroutine_handle<> h) {
    auto waker = detail::current_waker(h);
    box_ = std::make_unique<detail::TimerBox>(detail::current_core()->ctx());
    box_->timer.expires_after(d_);
    box_->timer.async_wait([waker = std::move(waker)](const std::error_code& ec) mutable {
        if (!ec) waker.wake();
    });
}

}  // namespace kiv::rt
