/*
 * Checks TaskSet. Tasks spawned into a set each wait on their own Completion, the test sets those
 * in a chosen order, and next() yields each task's result as it finishes, then an empty result
 * once the set holds no tasks. DropCount counts destroyed frames, so a test can see that aborted
 * tasks, or tasks of a dropped set, ran their destructors.
 */
#include "rt/task_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "rt/runtime.h"
#include "rt/sync.h"
#include "rt/testing/guarded.h"
#include "rt/time.h"

namespace kiv::rt {
namespace {

// Increments the shared counter when destroyed. Copying is deleted, so each frame adds exactly
// one.
struct DropCount {
    std::atomic<int>* n;
    explicit DropCount(std::atomic<int>* c) : n(c) {}
    DropCount(const DropCount&) = delete;
    ~DropCount() { ++*n; }
};

// The counter lives in the frame, so it counts once whether the task completes or is destroyed at
// its wait.
Task<int> wait_value(Completion<int> c, std::atomic<int>* drops) {
    DropCount d(drops);
    co_return co_await c.wait();
}

TEST(TaskSet, NextGivesResultsInFinishOrderAndNothingWhenEmpty) {
    auto rt = Runtime::start("rt-test", 2).value();
    auto body = []() -> Task<std::vector<int>> {
        std::atomic<int> drops{0};
        std::vector<Completion<int>> cs(3);
        TaskSet<int> set;
        for (auto& c : cs) set.spawn(wait_value(c, &drops));
        std::vector<int> got;
        // Setting 2, then 0, then 1 and awaiting next() after each shows results come in finish
        // order: 20, 0, 10.
        for (int i : {2, 0, 1}) {
            cs[i].set(i * 10);
            auto r = co_await set.next();
            // r is empty once nothing is left, and *r holds the task's own outcome, so -1 marks
            // either kind of failure.
            got.push_back(r && *r ? **r : -1);
        }
        auto none = co_await set.next();
        // -100 is recorded when next() on the empty set yields nothing.
        got.push_back(none ? -1 : -100);
        co_return got;
    };
    EXPECT_EQ(testing::block_on(*rt, body()).value(), (std::vector<int>{20, 0, 10, -100}));
}

TEST(TaskSet, AbortAllCancelsTheRestAndDroppingTheSetAbortsItsTasks) {
    auto rt = Runtime::start("rt-test", 2).value();
    std::atomic<int> drops{0};
    auto body = [](std::atomic<int>* drops) -> Task<std::vector<bool>> {
        std::vector<Completion<int>> cs(3);
        TaskSet<int> set;
        for (auto& c : cs) set.spawn(wait_value(c, drops));
        cs[1].set(1);
        auto first = co_await set.next();
        set.abort_all();
        std::vector<bool> cancelled;
        while (auto r = co_await set.next()) cancelled.push_back(!*r && r->error().is_cancelled());
        cancelled.push_back(first && *first && **first == 1);
        co_return cancelled;
    };
    EXPECT_EQ(testing::block_on(*rt, body(&drops)).value(), (std::vector<bool>{true, true, true}));
    // All three frames were destroyed: one finished and two were aborted.
    EXPECT_EQ(drops.load(), 3);

    drops = 0;
    Completion<int> never;
    std::vector<JoinHandle<int>> watch;
    {
        // Built outside any task, so the runtime's handle is passed in.
        TaskSet<int> set(rt->handle());
        set.spawn(wait_value(never, &drops));
        set.spawn(wait_value(never, &drops));
        EXPECT_EQ(set.size(), 2u);
    }
    // Dropped: both are aborted, so their frames go without a value.
    auto check = [](std::atomic<int>* drops) -> Task<int> {
        while (drops->load() < 2) co_await sleep(std::chrono::milliseconds(1));
        co_return drops->load();
    };
    // Polls with sleep because the aborted frames may be destroyed on a worker after the set
    // itself is gone.
    EXPECT_EQ(testing::block_on(*rt, check(&drops)).value(), 2);
}

}  // namespace
}  // namespace kiv::rt
