#include "rt/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/heap_count.h"
#include "base/testing/wait.h"
#include "base/thread.h"
#include "rt/sync.h"
#include "rt/testing/guarded.h"
#include "rt/time.h"
#include "support/awaiters.h"

namespace kiv::rt {
namespace {

using namespace std::chrono_literals;
using support::DropFlag;
using support::LeakyWait;
using support::Published;
using support::wait_published;

Task<int> add(int a, int b) { co_return a + b; }

Task<int> nested(int depth) {
    if (depth == 0) co_return 0;
    int below = co_await nested(depth - 1);
    co_return below + 1;
}

Task<long> sum_loop(int n) {
    long total = 0;
    for (int i = 0; i < n; ++i) total += co_await add(i, 1);
    co_return total;
}

Task<void> leaky(Published* p) { co_await LeakyWait{p}; }

Task<int> wait_twice(Published* first, Published* second, bool first_under_bound) {
    if (first_under_bound)
        (void)co_await timeout(std::chrono::nanoseconds(0), leaky(first));  // destroys leaky's frame
    else
        co_await LeakyWait{first};
    co_await LeakyWait{second};
    co_return 1;
}

// A worker that cannot start fails the start; the workers started before it
// stop again, so no thread is left behind.
TEST(Runtime, AStartWithoutItsWorkersFailsAndLeavesNoWorker) {
    static std::atomic<int> starts{0};
    starts = 0;
    // The first worker starts, the second does not.
    kiv::set_thread_start_fault([](std::string_view what) { return what == "runtime worker" && ++starts == 2; });
    auto started = Runtime::start("rt-no-worker", 2);
    kiv::set_thread_start_fault(nullptr);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().text.rfind("failed to spawn thread for the runtime worker: ", 0), 0u);
    EXPECT_TRUE(kiv::testing::wait_until([] { return kiv::testing::threads_named("rt-no-worker") == 0; }));
}

TEST(Runtime, StaleWakersAreIgnored) {
    auto rt = Runtime::start("rt-test", 2).value();
    for (bool first_under_bound : {false, true}) {
        Published first, second;
        auto h = rt->spawn(wait_twice(&first, &second, first_under_bound));
        ASSERT_TRUE(wait_published(first));
        detail::Waker stale = first.waker;
        if (!first_under_bound) first.waker.wake();  // the real wake-up
        ASSERT_TRUE(wait_published(second));
        // The first suspension point is gone (left, or its frame destroyed by
        // the bound): this wake-up must neither resume the second point nor
        // touch the destroyed frame. The abort queued behind it then wins.
        stale.wake();
        h.abort();
        auto r = testing::join(h);
        ASSERT_FALSE(r.has_value()) << first_under_bound;
        EXPECT_TRUE(r.error().is_cancelled());
    }
}

// A task parked for good (as an idle stream's reader is) holds its frame and
// the runtime's record of it: its core, its join state, its root frame, a few
// hundred bytes all told, with no room for queued work while none is queued.
TEST(Runtime, AParkedTaskHoldsLittleBesideItsFrame) {
    constexpr int TASKS = 64;
    constexpr std::int64_t MOST_RECORD = 768;
    auto rt = Runtime::start("rt-test", 1).value();
    std::vector<Published> parked(TASKS + 1);
    std::vector<JoinHandle<void>> handles;
    handles.reserve(TASKS + 1);
    // The first task makes what the runtime makes once.
    handles.push_back(rt->spawn(leaky(&parked[TASKS])));
    wait_published(parked[TASKS]);
    std::int64_t before = kiv::testing::heap_bytes_live();
    std::int64_t frame = 0;
    {
        Task<void> unstarted = leaky(&parked[TASKS]);
        frame = kiv::testing::heap_bytes_live() - before;
    }
    before = kiv::testing::heap_bytes_live();
    for (int i = 0; i < TASKS; ++i) {
        handles.push_back(rt->spawn(leaky(&parked[i])));
        wait_published(parked[i]);
    }
    const std::int64_t record = (kiv::testing::heap_bytes_live() - before) / TASKS - frame;
    RecordProperty("parked_task_record_bytes", std::to_string(record));
    EXPECT_LE(record, MOST_RECORD);
}

// Runs two chains of `ops` callables in the task's own queue, each queueing
// its successor while it runs, so the queue never runs dry until both end;
// gives the most room the queue held meanwhile.
struct ChainedOps {
    explicit ChainedOps(int n) : ops(n) {}
    int ops;
    std::size_t most = 0;
    int chains_left = 2;
    std::optional<detail::Waker> waker;

    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        waker = detail::current_waker(h);
        detail::Core& core = *detail::current_core();
        for (int chain = 0; chain < 2; ++chain) queue_next(core, ops);
    }
    std::size_t await_resume() const { return most; }

    void queue_next(detail::Core& core, int left) {
        core.submit_fn([this, left](detail::Core& c) {
            {
                std::lock_guard lock(c.m);
                most = std::max(most, c.queue.capacity());
            }
            if (left > 0) {
                queue_next(c, left - 1);
            } else if (--chains_left == 0) {
                waker->wake();
            }
        });
    }
};

// A queue kept busy for good holds room for its backlog, not for every op it
// ran since it was last empty.
TEST(Runtime, AQueueThatNeverRunsDryKeepsRoomForItsBacklogOnly) {
    constexpr int OPS = 100'000;
    auto rt = Runtime::start("rt-test", 1).value();
    auto chained = []() -> Task<std::size_t> {
        ChainedOps chain(OPS);
        co_return co_await chain;
    };
    auto most = testing::block_on(*rt, chained());
    ASSERT_TRUE(most.has_value());
    EXPECT_LE(*most, 64u);
}

TEST(Runtime, BlockOnRunsNestedTasksAndGivesTheValue) {
    auto rt = Runtime::start("rt-test", 2).value();
    EXPECT_EQ(testing::block_on(*rt, add(2, 3)).value(), 5);
    EXPECT_EQ(testing::block_on(*rt, nested(1000)).value(), 1000);
    // A loop over tasks that finish without waiting must not grow the stack.
    EXPECT_EQ(testing::block_on(*rt, sum_loop(2000000)).value(), 2000001000000L);
}

TEST(Runtime, WorkersCarryTheirNameAndBlockOnRefusesOnOwnWorker) {
    auto rt = Runtime::start("kiv-broker-net-long", 2).value();
    auto probe = [](std::shared_ptr<Runtime> self) -> Task<std::pair<std::string, std::string>> {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        auto inner = self->block_on(add(1, 1));
        co_return std::pair{std::string(name), inner ? std::string("ran") : inner.error().fmt()};
    };
    auto r = testing::block_on(*rt, probe(rt)).value();
    EXPECT_EQ(r.first, "kiv-broker-net-");
    EXPECT_EQ(r.second, "block_on called on a worker of its own runtime");
    EXPECT_FALSE(rt->on_worker());
}

TEST(Runtime, AbortDestroysAPendingSleepAndRunsDestructors) {
    auto rt = Runtime::start("rt-test", 2).value();
    std::atomic<bool> dropped{false};
    std::latch started(1);
    auto sleeper = [](std::atomic<bool>* d, std::latch* s) -> Task<int> {
        DropFlag flag(d);
        s->count_down();
        co_await sleep(1h);
        co_return 1;
    };
    auto h = rt->spawn(sleeper(&dropped, &started));
    ASSERT_TRUE(testing::wait_until([&] { return started.try_wait(); }));
    h.abort();
    h.abort();  // idempotent
    auto r = testing::join(h);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_TRUE(dropped.load());
    EXPECT_TRUE(h.is_finished());
}

TEST(Runtime, AbortDestroysAPendingCompletionWaitAndALaterSetIsHarmless) {
    auto rt = Runtime::start("rt-test", 2).value();
    Completion<std::string> c;
    std::atomic<bool> dropped{false}, cancelled{false};
    c.on_cancel([&] { cancelled = true; });
    std::latch started(1);
    auto waiter = [](Completion<std::string> c, std::atomic<bool>* d, std::latch* s) -> Task<std::string> {
        DropFlag flag(d);
        s->count_down();
        co_return co_await c.wait();
    };
    auto h = rt->spawn(waiter(c, &dropped, &started));
    ASSERT_TRUE(testing::wait_until([&] { return started.try_wait(); }));
    h.abort();
    EXPECT_TRUE(testing::join(h).error().is_cancelled());
    EXPECT_TRUE(dropped.load());
    EXPECT_TRUE(cancelled.load());
    EXPECT_FALSE(c.set("late"));
}

TEST(Runtime, EveryJoinerOfACopiedHandleIsWoken) {
    // One worker runs the tasks in the order they are spawned: both joiners
    // wait on the same task before the setter lets it finish.
    auto rt = Runtime::start("rt-test", 1).value();
    auto waiter = [](Completion<int> c) -> Task<int> { co_return co_await c.wait(); };
    auto joiner = [](JoinHandle<int> h) -> Task<std::expected<int, JoinError>> { co_return co_await h.join(); };
    auto setter = [](Completion<int> c) -> Task<void> {
        c.set(5);
        co_return;
    };
    Completion<int> c;
    auto target = rt->spawn(waiter(c));
    auto first = rt->spawn(joiner(target));
    auto second = rt->spawn(joiner(target));
    rt->spawn(setter(c));
    auto a = testing::join(first).value();
    auto b = testing::join(second).value();
    ASSERT_NE(a.has_value(), b.has_value());
    EXPECT_EQ(a.has_value() ? *a : *b, 5);
    EXPECT_EQ((a.has_value() ? b : a).error().kind, JoinError::Kind::Taken);
}

TEST(Runtime, JoinFromATaskAndDetachedTasksKeepRunning) {
    auto rt = Runtime::start("rt-test", 2).value();
    Completion<int> done;
    {
        auto detached = [](Completion<int> d) -> Task<void> {
            co_await sleep(1ms);
            d.set(7);
        };
        rt->spawn(detached(done));  // handle dropped at once
    }
    auto joiner = [](Completion<int> d) -> Task<int> {
        auto h = spawn(add(20, 1));
        auto v = co_await h.join();
        co_return v.value() + co_await d.wait();
    };
    EXPECT_EQ(testing::block_on(*rt, joiner(done)).value(), 28);
}

TEST(Runtime, ReleasingTheRuntimeCancelsPendingTasks) {
    auto rt = Runtime::start("rt-test", 1).value();
    std::atomic<bool> dropped{false};
    Completion<int> never;
    std::latch started(1);
    auto waiter = [](Completion<int> c, std::atomic<bool>* d, std::latch* s) -> Task<int> {
        DropFlag flag(d);
        s->count_down();
        co_return co_await c.wait();
    };
    auto h = rt->spawn(waiter(never, &dropped, &started));
    RuntimeHandle kept = rt->handle();
    ASSERT_TRUE(testing::wait_until([&] { return started.try_wait(); }));
    rt.reset();
    // A spawn after the stop gives an already-cancelled task.
    EXPECT_TRUE(testing::join(kept.spawn(add(1, 2))).error().is_cancelled());
    EXPECT_TRUE(testing::join(h).error().is_cancelled());
    EXPECT_TRUE(dropped.load());
}

TEST(Runtime, AnAbortRacingAWakeUpEitherFinishesOrCancelsCleanly) {
    // The frame's destruction and a resumption from another thread meet;
    // either order is fine, neither may touch a freed frame.
    auto rt = Runtime::start("rt-test", 4).value();
    auto waiter = [](Completion<int> c) -> Task<int> { co_return co_await c.wait(); };
    int finished = 0, cancelled = 0;
    for (int round = 0; round < 300; ++round) {
        Completion<int> c;
        auto h = rt->spawn(waiter(c));
        std::latch go(2);
        std::thread setter([&] {
            go.arrive_and_wait();
            c.set(round);
        });
        go.arrive_and_wait();
        h.abort();
        setter.join();
        auto r = testing::join(h);
        if (r) {
            EXPECT_EQ(*r, round);
            ++finished;
        } else {
            EXPECT_TRUE(r.error().is_cancelled());
            ++cancelled;
        }
    }
    EXPECT_EQ(finished + cancelled, 300);
}

TEST(Runtime, ManyPlainThreadsBlockOnAtOnce) {
    auto rt = Runtime::start("rt-test", 2).value();
    auto step = [](int i) -> Task<int> {
        co_await sleep(std::chrono::microseconds(i % 3));
        co_return co_await add(i, i);
    };
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                if (rt->block_on(step(t * 1000 + i)).value_or(-1) != 2 * (t * 1000 + i)) ++wrong;
        });
    testing::within_guard([&] {
        for (auto& th : threads) th.join();
    });
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Runtime, AStoppedTaskFailsAloneAndTheWorkerGoesOn) {
    auto rt = Runtime::start("rt-test", 1).value();
    auto stopper = []() -> Task<int> {
        co_await sleep(0ns);
        kiv::stop_thread("rt test stop");
        co_return 1;
    };
    auto r = testing::join(rt->spawn(stopper()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, JoinError::Kind::Failed);
    auto b = testing::block_on(*rt, stopper());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind, BlockOnError::Kind::Failed);
    EXPECT_EQ(testing::block_on(*rt, add(1, 2)).value(), 3);
}

TEST(Runtime, ReleasingTheLastReferenceOnItsOwnWorkerStopsIt) {
    auto rt = Runtime::start("rt-test", 2).value();
    Completion<int> never;
    std::latch started(1);
    auto pending = [](Completion<int> c, std::latch* s) -> Task<int> {
        s->count_down();
        co_return co_await c.wait();
    };
    auto p = rt->spawn(pending(never, &started));
    ASSERT_TRUE(testing::wait_until([&] { return started.try_wait(); }));
    auto owner = [](std::shared_ptr<Runtime> last) -> Task<void> {
        co_await sleep(1ms);
        last.reset();  // the runtime's destructor runs on its own worker
    };
    rt->spawn(owner(std::move(rt)));
    EXPECT_TRUE(testing::join(p).error().is_cancelled());
}

}  // namespace
}  // namespace kiv::rt
