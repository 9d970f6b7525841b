/*
 * Checks raise_descriptor_limit. With the soft limit on open descriptors lowered to 32, each of
 * two calls sets it to the hard limit and gives that value; the second finds it raised already.
 * The limits found at the start are put back.
 */
#include "base/fd_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace kiv {
namespace {

TEST(FdLimit, SoftLimitIsRaisedToTheHardLimit) {
    struct rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
    struct rlimit low = before;
    low.rlim_cur = 32;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int round = 0; round < 2; ++round) {  // the second call finds it raised already
        auto raised = raise_descriptor_limit();
        ASSERT_TRUE(raised.has_value()) << raised.error().text;
        EXPECT_EQ(*raised, before.rlim_max);
        struct rlimit now{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
        EXPECT_EQ(now.rlim_cur, before.rlim_max);
        EXPECT_EQ(now.rlim_max, before.rlim_max);
    }
    ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace kiv
