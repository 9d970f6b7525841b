/*
 * Blocks a signal on the calling thread and later drains it from the pending set with a
 * zero-timeout sigtimedwait, so the signal a failing call raised is discarded rather than
 * delivered.
 */
#include "base/signal_hold.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace kiv {

SignalHold::SignalHold(int signo, int err) noexcept : err_(err) {
    sigemptyset(&held_);
    sigaddset(&held_, signo);
    pthread_sigmask(SIG_BLOCK, &held_, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // Looked at only after blocking, so a signal already pending from elsewhere is left for
    // delivery and not taken by the destructor.
    was_pending_ = sigismember(&pending, signo) == 1;
}

namespace {

void take(const sigset_t& set) noexcept {
    const timespec zero{};
    // With a zero timeout this takes one pending instance or returns at once; only EINTR tries
    // again.
    while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
    }
}

}  // namespace

SignalHold::~SignalHold() {
    // The caller may still look at errno after the hold is gone.
    const int saved = errno;
    if (raised_ && !was_pending_) take(held_);
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
}

void hold_on_this_thread(int signo) noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void take_pending(int signo) noexcept {
    const int saved = errno;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    take(set);
    errno = saved;
}

}  // namespace kiv
