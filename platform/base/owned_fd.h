#pragma once
// OwnedFd: the one owner of a descriptor, which it closes when it is
// destroyed, reset or assigned over; moving hands the descriptor over. A
// descriptor held in one from the moment it is opened is closed on every
// early return without a word of the code that returns.
#include <utility>

namespace kiv {

class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) noexcept : fd_(fd) {}  // takes ownership; -1 holds none
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes the descriptor now, if one is held; none is held afterwards.
    void reset() noexcept;
    // Hands the descriptor to the caller, who closes it; none is held afterwards.
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

}  // namespace kiv
