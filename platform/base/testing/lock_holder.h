#pragma once
// Test support: another process holding a file lock, as a second program on
// the machine would: a forked child takes an exclusive flock on the file
// (created when missing) and keeps it until the object goes. The child keeps
// none of this process's other descriptors, so it holds no lock of ours by
// accident. Header-only; tests only.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/testing/child.h"

namespace kiv::testing {

class LockHolder {
public:
    // Returns once the child holds the lock; a child that cannot take it
    // ends the test program, since every later step would misreport.
    explicit LockHolder(const std::filesystem::path& path) {
        const std::string name = path.string();
        int ready[2];
        int release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
            std::perror("lock holder pipes");
            std::abort();
        }
        pid_ = fork_or_abort();
        if (pid_ == 0) {
            // Only async-signal-safe calls: other threads may have held
            // locks of the allocator at the fork.
            // Above 9 first, so that neither lands on the other's new number.
            const int to_parent = ::fcntl(ready[1], F_DUPFD, 10);
            const int from_parent = ::fcntl(release[0], F_DUPFD, 10);
            if (to_parent < 0 || from_parent < 0 || ::dup2(to_parent, 3) < 0 || ::dup2(from_parent, 4) < 0)
                ::_exit(2);
            ::close_range(5, ~0U, 0);
            const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            const char held = '1';
            if (::write(3, &held, 1) != 1) ::_exit(1);
            char byte;
            while (::read(4, &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        // The child waits for the lock: a holder that never lets go (a fault
        // of the code under test) ends the wait at the guard.
        char held = 0;
        const bool locked = read_within_guard(ready[0], &held, 1) == 1;
        ::close(ready[0]);
        if (!locked) {
            std::fprintf(stderr, "lock holder could not lock %s (within the test guard)\n", name.c_str());
            ::kill(pid_, SIGKILL);
            std::abort();
        }
    }
    ~LockHolder() { release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // Ends the child, which lets go of the lock; waits for it.
    void release() {
        if (release_ < 0) return;
        ::close(release_);
        release_ = -1;
        (void)wait_child(pid_);
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

}  // namespace kiv::testing
