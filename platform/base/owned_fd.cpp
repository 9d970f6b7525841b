/*
 * Move assignment and reset of the single owner of a descriptor.
 */
#include "base/owned_fd.h"

#include <unistd.h>

namespace kiv {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    // Without this check, a self-move would close the descriptor it keeps.
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void OwnedFd::reset() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace kiv
