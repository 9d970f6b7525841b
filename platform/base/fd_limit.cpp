/*
 * Reads the open-descriptor limit and, when the soft limit is below the hard limit, raises it to
 * the hard limit, reporting any OS error.
 */
#include "base/fd_limit.h"

#include <sys/resource.h>

#include <cerrno>

namespace kiv {

IoResult<std::uint64_t> raise_descriptor_limit() {
    struct rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return io_errno(errno, "descriptor limit");
    if (rl.rlim_cur != rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return io_errno(errno, "raise descriptor limit");
    }
    return static_cast<std::uint64_t>(rl.rlim_cur);
}

}  // namespace kiv
