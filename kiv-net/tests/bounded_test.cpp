#include "net/bounded.h"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "rt/rt.h"
#include "rt/testing/guarded.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

TEST(DurationTextTest, StandardNotation) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    };
    const Case cases[] = {
        {10000ms, "10s"},    {1500ms, "1.5s"},      {800ms, "800ms"},        {0ns, "0ns"},
        {1ms, "1ms"},        {999ms, "999ms"},      {1000ms, "1s"},          {812500us, "812.5ms"},
        {250us, "250µs"},    {7ns, "7ns"},          {1000000001ns, "1.000000001s"}, {61s, "61s"},
    };
    for (const Case& c : cases) EXPECT_EQ(duration_text(c.d), c.text) << c.d.count();
}

TEST(BoundErrorTest, ExactText) {
    IoError e = bound_error(800ms);
    EXPECT_EQ(e.kind, IoKind::Other);
    EXPECT_EQ(e.text,
              "broker QUIC op exceeded the 800ms bound (peer unresponsive) \u2014 failing as an ordinary per-peer "
              "error");
    EXPECT_NE(bound_error(10000ms).text.find("the 10s bound"), std::string::npos);
    EXPECT_NE(bound_error(0ms).text.find("the 0ns bound"), std::string::npos);
}

rt::Task<IoResult<int>> sleep_then(std::chrono::nanoseconds d, int v) {
    co_await rt::sleep(d);
    co_return v;
}

rt::Task<IoResult<int>> at_once(int v) { co_return v; }

rt::Task<IoResult<int>> await_completion(rt::Completion<int> c) {
    int v = co_await c.wait();
    co_return v;
}

rt::Task<IoResult<int>> fail_with(std::string text) { co_return io_fail(IoKind::Other, std::move(text)); }

// The commit registers into a table; a bound that fires must leave it empty.
TEST(BoundedCommitTest, ACompletionAtTheBoundIsNeverAnErrorWithACommitLeftBehind) {
    auto runtime = rt::Runtime::start("bounded-test", 2).value();
    int successes = 0;
    int failures = 0;
    for (int i = 0; i < 300; ++i) {
        std::atomic<int> committed{0};
        auto commit = [&committed](int v) -> IoResult<int> {
            committed.fetch_add(1);
            return v;
        };
        rt::Completion<int> done;
        // A plain thread hands the result over just as the bound passes.
        std::thread hook([done] {
            std::this_thread::sleep_for(1ms);
            done.set(7);
        });
        auto r = testing::block_on(*runtime, bounded_commit(1ms, await_completion(done), commit));
        hook.join();
        ASSERT_TRUE(r.has_value());
        if (r->has_value()) {
            ++successes;
            EXPECT_EQ(**r, 7);
            EXPECT_EQ(committed.load(), 1);
        } else {
            ++failures;
            EXPECT_EQ(r->error().text, bound_error(1ms).text);
            EXPECT_EQ(committed.load(), 0);
        }
    }
    EXPECT_EQ(successes + failures, 300);
}

TEST(BoundedCommitTest, TimerRaceAndZeroBound) {
    auto runtime = rt::Runtime::start("bounded-test", 2).value();
    for (int i = 0; i < 200; ++i) {
        int committed = 0;
        auto commit = [&committed](int v) -> IoResult<int> {
            ++committed;
            return v;
        };
        auto r = testing::block_on(*runtime, bounded_commit(1ms, sleep_then(1ms, 3), commit));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->has_value(), committed == 1);
        EXPECT_LE(committed, 1);
    }
    int committed = 0;
    auto commit = [&committed](int v) -> IoResult<int> {
        ++committed;
        return v;
    };
    // A zero bound lets an operation that never waits succeed, and fails one
    // that waits. The wait is long so that a stalled runtime thread cannot see
    // both timers due in one wake-up (a tie the operation would win); the bound
    // destroys the sleep, so the test does not wait for it.
    auto quick = testing::block_on(*runtime, bounded_commit(0ns, at_once(5), commit));
    ASSERT_TRUE(quick.has_value() && quick->has_value());
    EXPECT_EQ(**quick, 5);
    auto slow = testing::block_on(*runtime, bounded_commit(0ns, sleep_then(60s, 6), commit));
    ASSERT_TRUE(slow.has_value());
    ASSERT_FALSE(slow->has_value());
    EXPECT_NE(slow->error().text.find("the 0ns bound"), std::string::npos);
    EXPECT_EQ(committed, 1);
    // The operation's own error passes through without a commit.
    auto failed = testing::block_on(*runtime, bounded_commit(1s, fail_with("connect failed: no"), commit));
    ASSERT_TRUE(failed.has_value());
    ASSERT_FALSE(failed->has_value());
    EXPECT_EQ(failed->error().text, "connect failed: no");
    EXPECT_EQ(committed, 1);
}

}  // namespace
}  // namespace kiv
