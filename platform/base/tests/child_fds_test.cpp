#include "base/child_fds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace kiv {
namespace {

// In a child: descriptors 3.. are made, one is kept; the exit status tells
// how many of the others survived (0 wanted) and whether the kept one did.
int survivors_in_child(int keep_index) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<int> fds;
        for (int i = 0; i < 6; ++i) fds.push_back(::dup(2));
        const int keep = keep_index < 0 ? -1 : fds[static_cast<std::size_t>(keep_index)];
        close_from_three_except(keep, descriptor_limit());
        int alive = 0;
        for (int fd : fds) {
            if (fd != keep && ::fcntl(fd, F_GETFD) != -1) ++alive;
        }
        const bool kept = keep < 0 || ::fcntl(keep, F_GETFD) != -1;
        ::_exit(alive + (kept ? 0 : 100));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ChildFds, EverythingFromThreeGoesButTheKeptOne) {
    for (int keep : {-1, 0, 3, 5}) EXPECT_EQ(survivors_in_child(keep), 0) << "keep index " << keep;
    EXPECT_GT(descriptor_limit(), 2);
}

}  // namespace
}  // namespace kiv
