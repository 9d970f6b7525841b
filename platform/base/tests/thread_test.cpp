#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/io_error.h"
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

TEST(IoErrorTest, ErrnoKeepsCodeAndKind) {
    IoError e = IoError::from_errno(ENOENT, "open x");
    EXPECT_EQ(e.kind, IoKind::NotFound);
    EXPECT_EQ(e.os_code, ENOENT);
    EXPECT_EQ(e.text, "open x: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kiv
