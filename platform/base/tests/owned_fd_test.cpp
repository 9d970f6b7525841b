#include "base/owned_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace kiv {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0 || errno != EBADF; }

// A fresh descriptor of our own; the test thread is the only one opening
// descriptors, so a number seen closed was closed by the owner under test.
int fresh_fd() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

TEST(OwnedFd, ClosesItsDescriptorOnceWhateverEndsIt) {
    struct Case {
        const char* how;
        void (*end)(std::optional<OwnedFd>&);
    };
    const Case cases[] = {
        {"destroyed", [](std::optional<OwnedFd>& fd) { fd.reset(); }},
        {"reset", [](std::optional<OwnedFd>& fd) { fd->reset(); }},
        {"assigned over", [](std::optional<OwnedFd>& fd) { *fd = OwnedFd(fresh_fd()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const int raw = fresh_fd();
        std::optional<OwnedFd> fd(std::in_place, raw);
        EXPECT_TRUE(fd->valid());
        c.end(fd);
        EXPECT_FALSE(is_open(raw));
    }
}

TEST(OwnedFd, MovingHandsTheDescriptorOverAndReleaseGivesItAway) {
    const int raw = fresh_fd();
    OwnedFd first(raw);
    OwnedFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), raw);
    OwnedFd third;
    third = std::move(second);
    OwnedFd& same = third;
    third = std::move(same);  // assigning itself keeps it
    EXPECT_FALSE(second.valid());
    EXPECT_TRUE(is_open(raw));
    EXPECT_EQ(third.release(), raw);
    EXPECT_FALSE(third.valid());
    third.reset();
    EXPECT_TRUE(is_open(raw));
    ::close(raw);
}

}  // namespace
}  // namespace kiv
