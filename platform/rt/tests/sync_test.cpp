/*
 * Checks the runtime's synchronisation primitives: Completion, a set-once value whose unclaimed
 * value goes to a rollback; oneshot channels; and AsyncMutex. Tasks run on a runtime while the
 * test thread sets values, drops handles or aborts tasks, then joins and compares outcomes. The
 * mutex tests call wait_for_waiters after each spawn, so every task is known to be queued before
 * the next step, and they record the order in which locks are granted in an Order.
 */
#include "rt/sync.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/heap_count.h"
#include "base/testing/wait.h"
#include "rt/runtime.h"
#include "rt/testing/guarded.h"
#include "rt/time.h"

namespace kiv::rt {
namespace {

using namespace std::chrono_literals;

// The Completion is taken by value, so the frame holds its own handle. Copies share one cell,
// which the cross-thread test relies on.
Task<std::string> wait_text(Completion<std::string> c) { co_return co_await c.wait(); }

TEST(Completion, ValueSetFromAnotherThreadReachesTheWaiterAndTheFirstSetWins) {
    auto rt = Runtime::start("rt-test", 2).value();
    // Covers both orders: the value is stored before the waiter starts, or it arrives while the
    // waiter may already be suspended.
    for (bool set_before : {true, false}) {
        Completion<std::string> c;
        if (set_before) {
            EXPECT_TRUE(c.set("first"));
        }
        auto h = rt->spawn(wait_text(c));
        std::thread t([c] { c.set("first"); });
        t.join();
        // By now a "first" value is always stored, so any later set reports false and leaves it
        // unchanged.
        EXPECT_FALSE(c.set("second"));
        EXPECT_EQ(testing::join(h).value(), "first");
    }
}

TEST(Completion, AValueSetAfterTheWaiterWentAwayGoesToTheRollback) {
    auto rt = Runtime::start("rt-test", 2).value();
    Completion<std::string> c;
    std::string rolled_back;
    c.on_unclaimed([&](std::string&& v) { rolled_back = std::move(v); });
    // The 1ms bound elapses with nothing set and destroys wait_text's frame. The cell is then
    // abandoned, so the later set returns false and passes "conn 1" straight to the rollback.
    auto r = testing::block_on(*rt, timeout(1ms, wait_text(c))).value();
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(c.is_abandoned());
    EXPECT_FALSE(c.set("conn 1"));
    EXPECT_EQ(rolled_back, "conn 1");
}

TEST(Completion, AValueLeftByATaskThatNeverWaitedGoesToTheRollback) {
    // The task goes away at an earlier waiting point: the value set later is
    // stored, never taken, and handed back when the last handle goes.
    auto rt = Runtime::start("rt-test", 2).value();
    std::string rolled_back;
    {
        Completion<std::string> c;
        c.on_unclaimed([&](std::string&& v) { rolled_back = std::move(v); });
        auto late_waiter = [](Completion<int> gate, Completion<std::string> c) -> Task<std::string> {
            (void)co_await gate.wait();
            co_return co_await c.wait();
        };
        // The gate is a temporary that is never set, so the task stops at its first wait and never
        // reaches c.wait().
        auto h = rt->spawn(late_waiter(Completion<int>(), c));
        h.abort();
        EXPECT_TRUE(testing::join(h).error().is_cancelled());
        // Unlike an abandoned cell, this set succeeds: no waiter ever registered, so the value is
        // stored and the rollback has not run yet.
        EXPECT_TRUE(c.set("conn 2"));
        EXPECT_EQ(rolled_back, "");
    }
    // The rollback ran when c, the last handle, left the block above.
    EXPECT_EQ(rolled_back, "conn 2");
}

Task<std::expected<int, RecvError>> recv(OneshotReceiver<int>* rx) { co_return co_await rx->wait(); }

TEST(Oneshot, DroppedSenderClosesAndDroppedReceiverGivesTheValueBack) {
    auto rt = Runtime::start("rt-test", 2).value();
    {
        auto [tx, rx] = oneshot<int>();
        auto h = rt->spawn(recv(&rx));
        { auto gone = std::move(tx); }
        auto r = testing::join(h).value();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().fmt(), "sender dropped without sending");
    }
    {
        auto [tx, rx] = oneshot<int>();
        EXPECT_FALSE(tx.is_closed());
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        // Sending to a closed channel hands the value back as the error, here 5.
        auto back = tx.send(5);
        ASSERT_FALSE(back.has_value());
        EXPECT_EQ(back.error(), 5);
    }
}

TEST(Oneshot, ReceiverCanWaitAgainAfterACancelledWait) {
    auto rt = Runtime::start("rt-test", 2).value();
    auto [tx, rx] = oneshot<int>();
    std::latch first_over(1);
    auto again = [](OneshotReceiver<int>* rx, std::latch* first_over) -> Task<int> {
        auto first = co_await timeout(0ns, recv(rx));  // nothing sent yet: elapses
        first_over->count_down();
        // -1 and -2 mark wrong outcomes: a value in the first wait, or an error in the second.
        if (first.has_value()) co_return -1;
        auto second = co_await rx->wait();
        co_return second.value_or(-2);
    };
    auto h = rt->spawn(again(&rx, &first_over));
    // The value is sent only after the first wait has elapsed, so receiving 8 shows that a
    // cancelled wait leaves the receiver usable.
    ASSERT_TRUE(testing::wait_until([&] { return first_over.try_wait(); }));
    ASSERT_TRUE(tx.send(8).has_value());
    EXPECT_EQ(testing::join(h).value(), 8);
}

// The mutex tests record the order in which waiters get the lock.
struct Order {
    // Guards got because the take_lock tasks run on two worker threads.
    std::mutex m;
    std::vector<int> got;
    void add(int i) {
        std::lock_guard lock(m);
        got.push_back(i);
    }
};

// The guard lives until the coroutine ends, so each task passes the lock to the next waiter as it
// finishes.
Task<void> take_lock(AsyncMutex* mu, Order* order, int i) {
    auto guard = co_await mu->lock();
    order->add(i);
}

// Polls until exactly n tasks are queued. Spawning the next task only after this fixes their
// arrival order.
void wait_for_waiters(AsyncMutex& mu, std::size_t n) {
    EXPECT_TRUE(kiv::testing::wait_until([&] { return mu.waiters() == n; })) << n << " waiters";
}

// A network host keeps one mutex per stream for good: an idle one may hold
// nothing beside itself.
TEST(AsyncMutex, AnIdleMutexHoldsNothingOnTheHeap) {
    const std::int64_t before = kiv::testing::heap_bytes_live();
    auto mu = std::make_unique<AsyncMutex>();
    // The growth must equal just the usable size of the mutex's own block (allocator rounding
    // included), so construction allocates nothing else.
    EXPECT_EQ(kiv::testing::heap_bytes_live() - before, static_cast<std::int64_t>(::malloc_usable_size(mu.get())));
    EXPECT_TRUE(mu->try_lock());
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrderAndTryLockRespectsIt) {
    auto rt = Runtime::start("rt-test", 2).value();
    AsyncMutex mu;
    Order order;
    auto held = mu.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(mu.try_lock());
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < 5; ++i) {
        hs.push_back(rt->spawn(take_lock(&mu, &order, i)));
        // Task i is the (i+1)th waiter.
        wait_for_waiters(mu, i + 1);
    }
    // Dropping the guard hands the lock to waiter 0, and each later waiter gets it as its
    // predecessor's guard goes.
    held.reset();
    for (auto& h : hs) ASSERT_TRUE(testing::join(h).has_value());
    EXPECT_EQ(order.got, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(mu.is_locked());
    EXPECT_TRUE(mu.try_lock());
}

TEST(AsyncMutex, AnAbortedWaiterLeavesTheQueue) {
    auto rt = Runtime::start("rt-test", 2).value();
    AsyncMutex mu;
    Order order;
    auto held = mu.try_lock();
    auto a = rt->spawn(take_lock(&mu, &order, 1));
    wait_for_waiters(mu, 1);
    auto b = rt->spawn(take_lock(&mu, &order, 2));
    wait_for_waiters(mu, 2);
    auto c = rt->spawn(take_lock(&mu, &order, 3));
    wait_for_waiters(mu, 3);
    b.abort();
    // The count falling to 2 before the release shows b's entry left the queue on abort.
    wait_for_waiters(mu, 2);
    held.reset();
    EXPECT_TRUE(testing::join(a).has_value());
    EXPECT_TRUE(testing::join(c).has_value());
    EXPECT_TRUE(testing::join(b).error().is_cancelled());
    // b never reached order.add, so only 1 and 3 appear.
    EXPECT_EQ(order.got, (std::vector<int>{1, 3}));
    EXPECT_FALSE(mu.is_locked());
}

TEST(AsyncMutex, AWaiterAbortedAfterTheHandOverPassesTheLockOn) {
    // One worker, held busy: the abort of A is queued before the hand-over's
    // wake-up, so A dies holding a lock it never saw; B must still get it.
    auto rt = Runtime::start("rt-test", 1).value();
    AsyncMutex mu;
    Order order;
    auto held = mu.try_lock();
    auto a = rt->spawn(take_lock(&mu, &order, 1));
    wait_for_waiters(mu, 1);
    auto b = rt->spawn(take_lock(&mu, &order, 2));
    wait_for_waiters(mu, 2);
    std::latch hold(1), holding(1);
    auto blocker = [](std::latch* hold, std::latch* holding) -> Task<void> {
        holding->count_down();
        hold->wait();
        co_return;
    };
    // The blocker occupies the only worker, so the abort and the hand-over's wake-up queue behind
    // it, in that order, until hold is released.
    auto blk = rt->spawn(blocker(&hold, &holding));
    // Waits until the blocker really holds the worker before aborting A.
    ASSERT_TRUE(testing::wait_until([&] { return holding.try_wait(); }));
    a.abort();
    held.reset();  // hands the lock to A, whose wake-up queues behind the abort
    hold.count_down();
    EXPECT_TRUE(testing::join(a).error().is_cancelled());
    EXPECT_TRUE(testing::join(b).has_value());
    // A never records. B getting the lock at all shows that the lock handed to the aborted A was
    // passed on.
    EXPECT_EQ(order.got, (std::vector<int>{2}));
    EXPECT_FALSE(mu.is_locked());
    // Joining the blocker ensures its frame, which points at the stack latches, is done before
    // they go.
    testing::join(blk);
}

}  // namespace
}  // namespace kiv::rt
