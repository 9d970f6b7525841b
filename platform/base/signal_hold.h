#pragma once
// Holding back, on one thread, a signal that a failing call raises there.
#include <signal.h>

namespace kiv {

// SignalHold: holds signal `signo` back on the calling thread while it
// lives, for a call that raises it on its own thread when it fails with
// `err`: a write to a pipe whose reader has gone (SIGPIPE, EPIPE) or past
// the file-size limit (SIGXFSZ, EFBIG). Such a call then fails with its
// error instead of ending the process. The signal a noted failure raised is
// taken off the thread's pending signals before the old mask comes back, so
// it is never delivered later; one that was pending already when the hold
// began (raised by something else) stays pending. Children started meanwhile
// still get an empty mask and default dispositions (child_fds.h).
class SignalHold {
public:
    SignalHold(int signo, int err) noexcept;
    ~SignalHold();
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;

    // Tells the hold how a call failed: with `err` (the one given when it
    // was made), the call raised the signal, which is then pending.
    void note_error(int err) noexcept {
        if (err == err_) raised_ = true;
    }

private:
    sigset_t held_{};
    sigset_t old_{};
    int err_;
    bool was_pending_ = false;
    bool raised_ = false;
};

// Holds `signo` back on the calling thread for the rest of its life, for a
// thread whose calls raise it too often for a SignalHold each; children it
// starts still get an empty mask (child_fds.h).
void hold_on_this_thread(int signo) noexcept;

// Takes `signo` off the calling thread's pending signals, where a failed
// call of a thread that holds it left it; errno is kept.
void take_pending(int signo) noexcept;

}  // namespace kiv
