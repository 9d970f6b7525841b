/*
 * Out-of-line helpers of run_blocking: starting its thread with the DEEP_STACK size, and wording
 * the error when a failure escaped the work.
 */
#include "rt/blocking.h"

#include <string>

#include "base/thread.h"

namespace kiv::rt::detail {

IoResult<void> start_blocking(std::string_view what, std::function<void()> body) {
    return spawn_thread(what, DEEP_STACK, std::move(body));
}

IoError stopped_error(std::string_view what, const std::exception_ptr& failure) {
    return IoError::make(IoKind::Other, "the " + std::string(what) + " stopped: " + failure_text(failure));
}

}  // namespace kiv::rt::detail
