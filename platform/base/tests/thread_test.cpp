#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/io_error.h"
#include "base/testing/stack_watch.h"
#include "base/testing/thread_faults.h"
#include "base/testing/wait.h"

namespace kiv {
namespace {

TEST(Thread, StopEndsOnlyTheGuardedBodyWithItsText) {
    ::testing::internal::CaptureStderr();
    bool after = false;
    bool ok = run_guarded([&] {
        stop_thread("effect journal lock poisoned");
        after = true;
    });
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(after);
    EXPECT_EQ(err, "effect journal lock poisoned\n");
}

// A start the system refuses is an error for the caller: the body is
// released without running, and a bounded call says it could not start
// rather than that its bound passed.
TEST(Thread, AStartThatIsRefusedIsAnErrorAndTheBodyNeverRuns) {
    testing::RefuseThreadStarts refuse({"refused work"});
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto started = spawn_thread("refused work", [ran] { ran->store(true); });
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, IoKind::WouldBlock);
    EXPECT_EQ(started.error().text.rfind("failed to spawn thread for the refused work: ", 0), 0u) << started.error().text;
    EXPECT_EQ(ran.use_count(), 1) << "the body was not released";
    auto bounded = call_bounded<int>("refused work", std::chrono::seconds(30), [] { return 7; });
    ASSERT_FALSE(bounded.has_value());
    EXPECT_EQ(bounded.error().text, started.error().text);
    EXPECT_TRUE(spawn_thread("other work", [ran] { ran->store(true); }).has_value());
    EXPECT_TRUE(testing::wait_until([&] { return ran->load(); }));
}

TEST(Thread, SpawnedThreadRunsDetached) {
    std::atomic<bool> ran{false};
    EXPECT_TRUE(spawn_thread("test thread", [&] { ran = true; }));
    EXPECT_TRUE(testing::wait_until([&] { return ran.load(); }));
}

TEST(Thread, ABoundedCallGivesTheResultOrNoneWhenTheBoundPassesFirst) {
    EXPECT_EQ(call_bounded<int>("test call", std::chrono::seconds(30), [] { return 7; }).value(), 7);

    // A body that blocks until the test lets it go: the caller is back at the
    // bound, and the body still runs to its end afterwards.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        bool done = false;
    };
    auto gate = std::make_shared<Gate>();
    const auto stuck = call_bounded<int>("test call", std::chrono::milliseconds(50), [gate] {
        std::unique_lock lock(gate->m);
        gate->cv.wait(lock, [&] { return gate->open; });
        gate->done = true;
        gate->cv.notify_all();
        return 1;
    });
    ASSERT_TRUE(stuck.has_value());
    EXPECT_EQ(*stuck, std::nullopt);
    std::unique_lock lock(gate->m);
    gate->open = true;
    gate->cv.notify_all();
    EXPECT_TRUE(gate->cv.wait_for(lock, testing::WAIT_LIMIT, [&] { return gate->done; }));
}

// Each thread starts on the stack chosen for it, not the system's default:
// at least that size, and at most the four times as large that the C library
// may hand over from its cache of ended threads' stacks.
TEST(Thread, EachThreadStartsOnTheStackChosenForIt) {
    struct Case {
        const char* how;
        std::function<IoResult<void>(std::function<void()>)> start;
        ThreadStack chosen;
    };
    const Case cases[] = {
        {"default", [](std::function<void()> body) { return spawn_thread("test thread", std::move(body)); },
         SHALLOW_STACK},
        {"shallow",
         [](std::function<void()> body) { return spawn_thread("test thread", SHALLOW_STACK, std::move(body)); },
         SHALLOW_STACK},
        {"deep", [](std::function<void()> body) { return spawn_thread("test thread", DEEP_STACK, std::move(body)); },
         DEEP_STACK},
        {"bounded call",
         [](std::function<void()> body) {
             auto called = call_bounded<int>("test call", testing::WAIT_LIMIT, [body = std::move(body)] {
                 body();
                 return 0;
             });
             if (!called) return IoResult<void>(std::unexpected(called.error()));
             return IoResult<void>{};
         },
         DEEP_STACK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        auto size = std::make_shared<std::atomic<std::size_t>>(0);
        ASSERT_TRUE(c.start([size] { size->store(testing::WatchThreadStacks::own().size); }));
        ASSERT_TRUE(testing::wait_until([&] { return size->load() != 0; }));
        EXPECT_GE(size->load(), c.chosen.bytes);
        EXPECT_LE(size->load(), 4 * c.chosen.bytes);
    }
    EXPECT_LT(SHALLOW_STACK.bytes, DEEP_STACK.bytes);
}

// The watch the stack tests rely on sees how deep a thread went: a thread
// that touches a buffer on its stack is seen at least that deep, from its
// end and while it runs.
TEST(Thread, TheStackWatchSeesHowDeepAThreadWent) {
    testing::WatchThreadStacks watch;
    constexpr std::size_t BUFFER = 96 * 1024;
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool touched = false;
        bool go = false;
    };
    auto gate = std::make_shared<Gate>();
    ASSERT_TRUE(spawn_thread("deep test work", [gate] {
        volatile char buffer[BUFFER];
        for (std::size_t i = 0; i < BUFFER; i += 512) buffer[i] = static_cast<char>(i);
        std::unique_lock lock(gate->m);
        gate->touched = true;
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->go; });
        (void)buffer[0];
    }));
    {
        std::unique_lock lock(gate->m);
        ASSERT_TRUE(gate->cv.wait_for(lock, testing::WAIT_LIMIT, [&] { return gate->touched; }));
    }
    const testing::WatchThreadStacks::Use running = watch.use("deep test work");
    EXPECT_EQ(running.threads, 1u);
    EXPECT_GE(running.deepest, BUFFER);
    EXPECT_LE(running.deepest, running.room);
    EXPECT_LE(running.room, running.size);
    {
        std::lock_guard lock(gate->m);
        gate->go = true;
    }
    gate->cv.notify_all();
    // Its end is seen when the watch marks it ended; the depth stays.
    ASSERT_TRUE(testing::wait_until([&] { return watch.ended("deep test work") == 1; }));
    EXPECT_GE(watch.use("deep test work").deepest, BUFFER);
    EXPECT_EQ(watch.use("other test work").threads, 0u);
}

TEST(IoErrorTest, ErrnoKeepsCodeAndKind) {
    IoError e = IoError::from_errno(ENOENT, "open x");
    EXPECT_EQ(e.kind, IoKind::NotFound);
    EXPECT_EQ(e.os_code, ENOENT);
    EXPECT_EQ(e.text, "open x: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kiv
