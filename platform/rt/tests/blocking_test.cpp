#include "rt/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <new>
#include <memory>
#include <string>
#include <utility>

#include "base/testing/thread_faults.h"
#include "base/testing/wait.h"
#include "base/thread.h"
#include "rt/runtime.h"
#include "rt/testing/guarded.h"
#include "rt/time.h"

namespace kiv::rt {
namespace {

using namespace std::chrono_literals;

// A gate that blocking work waits at until the test opens it.
struct Gate {
    std::promise<void> opener;
    std::shared_future<void> opened = opener.get_future().share();
    std::atomic<bool> reached{false};

    void pass() {
        reached = true;
        opened.wait();
    }
    void release() { opener.set_value(); }
};

// The only worker of the runtime stays free while blocking work waits: other
// tasks run, and the waiting task then gets the work's value.
TEST(RunBlocking, TheWorkerGoesOnWhileTheWorkWaits) {
    auto rt = Runtime::start("rt-blocking", 1).value();
    auto gate = std::make_shared<Gate>();
    auto waiting = rt->spawn([](std::shared_ptr<Gate> g) -> Task<std::string> {
        auto work = [g] {
            g->pass();
            return std::string("after the gate");
        };
        auto got = co_await run_blocking("gated work", std::move(work));
        co_return got.value_or("no thread");
    }(gate));
    ASSERT_TRUE(testing::wait_until([&] { return gate->reached.load(); }));
    auto other = testing::block_on(*rt, []() -> Task<int> {
        co_await sleep(1ms);
        co_return 7;
    }());
    gate->release();
    EXPECT_EQ(other.value_or(0), 7) << "another task ran while the work waited";
    EXPECT_EQ(testing::join(waiting).value_or(""), "after the gate");
}

TEST(RunBlocking, VoidWorkAndAFailureThatEscapesIt) {
    auto rt = Runtime::start("rt-blocking", 1).value();
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto done = testing::block_on(*rt, [](std::shared_ptr<std::atomic<bool>> r) -> Task<void> {
        auto work = [r] { r->store(true); };
        auto got = co_await run_blocking("void work", std::move(work));
        EXPECT_TRUE(got.has_value());
    }(ran));
    EXPECT_TRUE(done.has_value());
    EXPECT_TRUE(ran->load());

    // A failure that escapes the work is its caller's error, never a throw
    // into the awaiting task: that task goes on to its next work.
    struct Case {
        std::string what;
        std::function<int()> work;
        std::string error;
    };
    const Case cases[] = {
        {"stopping work", []() -> int { kiv::stop_thread("blocking test stop"); },
         "the stopping work stopped: blocking test stop"},
        {"allocating work", []() -> int { throw std::bad_alloc(); }, "the allocating work stopped: std::bad_alloc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto then = [](const Case& c) -> Task<std::pair<std::string, int>> {
            auto failed = co_await run_blocking(c.what, c.work);
            std::string error = failed ? "it gave a value" : failed.error().text;
            auto seven = [] { return 7; };
            auto next = co_await run_blocking("next work", std::move(seven));
            co_return std::pair(std::move(error), next.value_or(0));
        };
        auto got = testing::block_on(*rt, then(c));
        ASSERT_TRUE(got.has_value()) << got.error().fmt();
        EXPECT_EQ(got->first, c.error);
        EXPECT_EQ(got->second, 7);
    }
}

// Work that gets no thread is the task's value, the start's error naming
// the work; the task goes on, and the runtime's worker never runs the work
// in the thread's place. The next call gets its thread.
TEST(RunBlocking, WorkWithoutAThreadIsAnErrorOfItsTask) {
    auto rt = Runtime::start("rt-blocking", 1).value();
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto twice = [](std::shared_ptr<std::atomic<int>> r) -> Task<std::pair<std::string, int>> {
        auto work = [r] { return ++*r; };
        auto refused = co_await run_blocking("refused work", work);
        std::string error = refused ? "it ran" : refused.error().text;
        auto allowed = co_await run_blocking("other work", std::move(work));
        co_return std::pair(std::move(error), allowed.value_or(0));
    };
    kiv::testing::RefuseThreadStarts refuse({"refused work"});
    auto got = testing::block_on(*rt, twice(ran));
    ASSERT_TRUE(got.has_value()) << got.error().fmt();
    EXPECT_EQ(got->first.rfind("failed to spawn thread for the refused work: ", 0), 0u) << got->first;
    EXPECT_EQ(got->second, 1) << "the work ran once, for the call that had a thread";
    EXPECT_EQ(refuse.refused(), 1u);
    EXPECT_EQ(ran->load(), 1);
}

// A task cut off by its bound leaves the work running on: it ends by itself
// and what it returns is dropped.
TEST(RunBlocking, WorkOutlivesATaskCutOffByItsBound) {
    auto rt = Runtime::start("rt-blocking", 1).value();
    auto gate = std::make_shared<Gate>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto work = [gate, finished] {
        gate->pass();
        finished->store(true);
        return std::make_unique<int>(5);
    };
    auto cut = testing::block_on(*rt, timeout(10ms, run_blocking("outlived work", work)));
    ASSERT_TRUE(cut.has_value());
    EXPECT_FALSE(cut->has_value()) << "the bound passed first";
    gate->release();
    EXPECT_TRUE(testing::wait_until([&] { return finished->load(); }));
}

}  // namespace
}  // namespace kiv::rt
