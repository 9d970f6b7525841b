#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/io_error.h"

namespace kiv {
namespace {

TEST(Thread, StopEndsOnlyTheGuardedBodyWithItsText) {
    testing::internal::CaptureStderr();
    bool after = false;
    bool ok = run_guarded([&] {
        stop_thread("effect journal lock poisoned");
        after = true;
    });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(after);
    EXPECT_EQ(err, "effect journal lock poisoned\n");
}

TEST(Thread, SpawnedThreadRunsDetached) {
    std::atomic<bool> ran{false};
    spawn_thread([&] { ran = true; });
    for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(ran);
}

TEST(IoErrorTest, ErrnoKeepsCodeAndKind) {
    IoError e = IoError::from_errno(ENOENT, "open x");
    EXPECT_EQ(e.kind, IoKind::NotFound);
    EXPECT_EQ(e.os_code, ENOENT);
    EXPECT_EQ(e.text, "open x: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kiv
