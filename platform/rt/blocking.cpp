#include "rt/blocking.h"

#include "base/thread.h"

namespace kiv::rt::detail {

std::exception_ptr start_blocking(std::function<void()> body) {
    auto started = spawn_thread("blocking work", std::move(body));
    if (started) return nullptr;
    try {
        stop_thread(std::move(started.error().text));
    } catch (...) {
        return std::current_exception();
    }
}

}  // namespace kiv::rt::detail
