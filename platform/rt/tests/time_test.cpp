#include "rt/time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <random>
#include <thread>

#include "base/testing/wait.h"
#include "rt/detail/core.h"
#include "rt/runtime.h"
#include "rt/sync.h"
#include "rt/testing/guarded.h"
#include "support/awaiters.h"

namespace kiv::rt {
namespace {

using namespace std::chrono_literals;

using support::DropFlag;
using support::LeakyWait;
using support::Published;
using support::wait_published;

Task<int> ready_value(int v) { co_return v; }

Task<int> wait_value(Completion<int> c) { co_return co_await c.wait(); }

Task<int> wait_value_flagged(Completion<int> c, std::atomic<bool>* dropped) {
    DropFlag flag(dropped);
    co_return co_await c.wait();
}

Task<int> sleepy(std::chrono::nanoseconds d, int v) {
    co_await sleep(d);
    co_return v;
}

TEST(Time, SleepResumesTheTask) {
    auto rt = Runtime::start("rt-test", 2).value();
    EXPECT_EQ(testing::block_on(*rt, sleepy(2ms, 4)).value(), 4);
    EXPECT_EQ(testing::block_on(*rt, sleepy(0ns, 5)).value(), 5);
}

TEST(Time, TimeoutGivesTheValueOrElapsed) {
    auto rt = Runtime::start("rt-test", 2).value();
    struct Case {
        std::chrono::nanoseconds bound;
        bool op_waits;  // the operation waits on a cell nobody sets
        bool expect_value;
    };
    const Case cases[] = {
        {1h, false, true},   // finishes at once
        {0ns, false, true},  // a zero bound still lets a ready operation win
        {0ns, true, false},
        {1ms, true, false},
    };
    for (const auto& c : cases) {
        Completion<int> never;
        std::atomic<bool> dropped{false};
        auto op = c.op_waits ? wait_value_flagged(never, &dropped) : ready_value(3);
        auto r = testing::block_on(*rt, timeout(c.bound, std::move(op))).value();
        EXPECT_EQ(r.has_value(), c.expect_value) << c.bound.count();
        if (c.expect_value) {
            EXPECT_EQ(*r, 3);
        }
        // An elapsed operation was destroyed before timeout returned.
        if (c.op_waits) {
            EXPECT_TRUE(dropped.load());
        }
    }
}

TEST(Time, AnOperationWokenInTheSameTurnAsTheBoundWins) {
    // One worker, held busy while the bound passes and the operation's
    // wake-up arrives: both are then pending together, and the operation
    // must win. The operation is woken either by its own timer (due just
    // after the bound's, so the bound's handler runs first) or by a value
    // set from another thread.
    auto rt = Runtime::start("rt-test", 1).value();
    using Clock = std::chrono::steady_clock;
    auto blocker = [](std::latch* hold, std::latch* holding, Clock::time_point* took) -> Task<void> {
        *took = Clock::now();
        holding->count_down();
        hold->wait();  // blocks the only worker on purpose
        co_return;
    };
    constexpr auto BOUND = 50ms;
    constexpr int ROUNDS = 10;
    const auto give_up = Clock::now() + testing::WAIT_LIMIT;
    for (bool by_timer : {true, false}) {
        int judged = 0;
        for (int round = 0; judged < ROUNDS; ++round) {
            ASSERT_LT(Clock::now(), give_up) << "the blocker never took the worker within the bound; by_timer "
                                             << by_timer << ", " << judged << " rounds judged";
            Completion<int> value;
            std::latch hold(1), holding(1);
            Clock::time_point took;
            const auto spawned = Clock::now();  // h arms its bound no earlier
            auto h = rt->spawn(timeout(BOUND, by_timer ? sleepy(BOUND, 9) : wait_value(value)));
            auto b = rt->spawn(blocker(&hold, &holding, &took));  // runs after h has armed its bound
            ASSERT_TRUE(testing::wait_until([&] { return holding.try_wait(); }));
            // On a busy machine b may take the worker only once the bound has
            // passed, and the bound then rightly wins alone: such a round
            // shows nothing of the tie, so its outcome is not judged and
            // another round is run.
            const bool blocked_in_time = took - spawned < BOUND;
            std::this_thread::sleep_for(3 * BOUND);  // both deadlines pass meanwhile
            if (!by_timer) value.set(9);
            hold.count_down();
            auto r = testing::join(h).value();
            ASSERT_TRUE(testing::join(b).has_value());
            if (!blocked_in_time) continue;
            ++judged;
            ASSERT_TRUE(r.has_value()) << "by_timer " << by_timer << " round " << round;
            EXPECT_EQ(*r, 9);
        }
    }
}

// The bound and the operation's own wake-up queued together, followed by a
// late wake-up for a waiting point the task has already left: the late one
// must not hide the operation's wake-up from the tie rule.
struct TieThenStaleWake {
    detail::Waker* stale;
    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        // Wait (inside this step) until the bound's handler, run by the
        // other worker, has queued its step behind this one.
        auto* core = detail::current_core();
        EXPECT_TRUE(kiv::testing::wait_until([core] {
            std::lock_guard lock(core->m);
            return !core->queue.empty();
        }));
        detail::current_waker(h).wake();
        stale->wake();
    }
    void await_resume() {}
};
Task<int> woken_with_a_stale_wake(detail::Waker* stale) {
    co_await TieThenStaleWake{stale};
    co_return 7;
}
Task<int> tie_after_a_left_point(Published* p, detail::Waker* stale) {
    co_await LeakyWait{p};
    auto r = co_await timeout(0ns, woken_with_a_stale_wake(stale));
    co_return r ? *r : -1;
}

TEST(Time, ALateWakeUpOfALeftPointDoesNotLoseTheTie) {
    auto rt = Runtime::start("rt-test", 2).value();
    for (int round = 0; round < 5; ++round) {
        Published p;
        detail::Waker stale;
        auto h = rt->spawn(tie_after_a_left_point(&p, &stale));
        ASSERT_TRUE(wait_published(p));
        stale = p.waker;
        p.waker.wake();
        EXPECT_EQ(testing::join(h).value(), 7) << round;
    }
}

TEST(Time, TimeoutCommitCommitsExactlyWhenSuccessIsReported) {
    auto rt = Runtime::start("rt-test", 2).value();
    std::mt19937 rng(7);
    int successes = 0, elapsed = 0;
    for (int round = 0; round < 200; ++round) {
        Completion<int> value;
        std::atomic<int> committed{0}, rolled_back{0};
        value.on_unclaimed([&](int&&) { ++rolled_back; });
        auto op = timeout_commit(1ms, wait_value(value), [&committed](int v) {
            ++committed;
            return v * 2;
        });
        auto h = rt->spawn(std::move(op));
        // The value arrives around the bound: before, at or after it.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        bool stored = value.set(21);
        auto r = testing::join(h).value();
        if (r) {
            ++successes;
            EXPECT_EQ(*r, 42);
            EXPECT_TRUE(stored);
            EXPECT_EQ(committed.load(), 1);
            EXPECT_EQ(rolled_back.load(), 0);
        } else {
            ++elapsed;
            EXPECT_EQ(committed.load(), 0);
            // The value never reached a committer: the rollback has it
            // (whether it was set just before the bound won or after).
            EXPECT_EQ(rolled_back.load(), 1);
        }
    }
    EXPECT_EQ(successes + elapsed, 200);
}

TEST(Time, NestedBoundsAndAbortLeaveNoTimerBehind) {
    auto rt = Runtime::start("rt-test", 2).value();
    // Inner bound longer than the outer: the outer elapses and destroys the
    // inner timeout with its armed timer.
    auto nested = []() -> Task<bool> {
        Completion<int> never;
        auto r = co_await timeout(1ms, timeout(1h, wait_value(never)));
        co_return r.has_value();
    };
    EXPECT_FALSE(testing::block_on(*rt, nested()).value());
    // Inner bound shorter: the inner elapses, the outer gets its value.
    auto inner_first = []() -> Task<bool> {
        Completion<int> never;
        auto r = co_await timeout(1h, timeout(1ms, wait_value(never)));
        co_return r.has_value() && !r->has_value();
    };
    EXPECT_TRUE(testing::block_on(*rt, inner_first()).value());
    // Aborting a task inside a timeout.
    Completion<int> never;
    auto h = rt->spawn(timeout(1h, wait_value(never)));
    h.abort();
    EXPECT_TRUE(testing::join(h).error().is_cancelled());
}

}  // namespace
}  // namespace kiv::rt
