#include "rt/blocking.h"

#include "base/thread.h"

namespace kiv::rt::detail {

IoResult<void> start_blocking(std::string_view what, std::function<void()> body) {
    return spawn_thread(what, DEEP_STACK, std::move(body));
}

}  // namespace kiv::rt::detail
