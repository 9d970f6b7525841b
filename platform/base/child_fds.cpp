#include "base/child_fds.h"

#include <sys/resource.h>
#include <unistd.h>

#include <climits>

namespace kiv {

int descriptor_limit() noexcept {
    struct rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < INT_MAX) {
        return static_cast<int>(rl.rlim_cur);
    }
    return 65536;
}

void close_from_three_except(int keep, int limit) noexcept {
    bool closed = true;
    if (keep > 3 && ::close_range(3, static_cast<unsigned>(keep - 1), 0) < 0) closed = false;
    const unsigned from = keep >= 3 ? static_cast<unsigned>(keep + 1) : 3U;
    if (closed && ::close_range(from, ~0U, 0) < 0) closed = false;
    if (!closed) {
        for (int fd = 3; fd < limit; ++fd) {
            if (fd != keep) ::close(fd);
        }
    }
}

}  // namespace kiv
