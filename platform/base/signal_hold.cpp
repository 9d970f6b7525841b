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
    was_pending_ = sigismember(&pending, signo) == 1;
}

SignalHold::~SignalHold() {
    // The caller may still look at errno after the hold is gone.
    const int saved = errno;
    if (raised_ && !was_pending_) {
        const timespec zero{};
        while (sigtimedwait(&held_, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
}

}  // namespace kiv
