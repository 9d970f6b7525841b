#pragma once
// Test support: waiting for the thing rather than for the clock. A test polls
// for the condition it needs, with a deadline that only guards against a
// hang; and where it must act while another thread is parked in a system
// call (a write waiting for room, say), it looks that up instead of guessing
// how long the thread takes to get there. Header-only; tests only.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>

namespace kiv::testing {

// About how many times slower a build runs the same work: the sanitizers
// check every access, ThreadSanitizer most of all. The largest request of
// the tests (a frame near the size limit) takes about 3 s in the plain
// build, 11 s under AddressSanitizer and 50 s under ThreadSanitizer, and a
// loaded machine takes several times that.
#if defined(__SANITIZE_THREAD__)
inline constexpr int BUILD_SLOWNESS = 10;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int BUILD_SLOWNESS = 4;
#else
inline constexpr int BUILD_SLOWNESS = 1;
#endif

// The guard of every wait: far beyond what a loaded machine needs in this
// build, so reaching it means the awaited thing is not coming.
inline constexpr std::chrono::minutes WAIT_LIMIT{BUILD_SLOWNESS};

// Asks `done` every millisecond until it holds or `deadline` passes; true
// when it held (it is asked once more at the deadline).
template <class F>
bool wait_until(F&& done,
                std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + WAIT_LIMIT) {
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// Runs `call`, a call that blocks (a join, a blocking run of a task), on a
// thread of its own and gives back what it returns; when it has not returned
// by the guard, the test program ends there with a line that says so, rather
// than hang until the test runner kills it.
template <class F>
std::invoke_result_t<F&> within_guard(F&& call) {
    using R = std::invoke_result_t<F&>;
    auto done = std::make_shared<std::promise<R>>();
    std::future<R> result = done->get_future();
    // Detached: past the guard the program ends with the thread still waiting.
    std::thread([done, &call] {
        if constexpr (std::is_void_v<R>) {
            call();
            done->set_value();
        } else {
            done->set_value(call());
        }
    }).detach();
    if (result.wait_for(WAIT_LIMIT) != std::future_status::ready) {
        std::fprintf(stderr, "a blocking call in this test did not return within the test guard\n");
        std::fflush(stderr);
        std::abort();
    }
    return result.get();
}

// Makes a read of the socket `fd` that waits past the guard fail instead of
// blocking on, for a test that reads from a peer that may never write.
inline bool guard_reads(int fd) {
    const timeval limit{static_cast<time_t>(std::chrono::seconds(WAIT_LIMIT).count()), 0};
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

// Whether thread `tid` of this process is blocked in one of the system calls
// `numbers` (SYS_poll, ...) right now, as /proc tells it. A thread that is
// running, or gone, is not.
inline bool blocked_in_syscall(pid_t tid, std::initializer_list<long> numbers) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    if (!(in >> first) || first == "running") return false;
    // A thread in user space reads as "-1 <sp> <pc>".
    long number = -1;
    if (std::from_chars(first.data(), first.data() + first.size(), number).ec != std::errc()) return false;
    for (long n : numbers) {
        if (n == number) return true;
    }
    return false;
}

// The threads of this process named `name`, as /proc tells it now.
inline std::size_t threads_named(const std::string& name) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::ifstream comm(it->path() / "comm");
        std::string got;
        if (std::getline(comm, got) && got == name) ++n;
    }
    return n;
}

}  // namespace kiv::testing
