#include "rt/blocking.h"

#include "base/thread.h"

namespace kiv::rt::detail {

void start_blocking(std::function<void()> body) { spawn_thread(std::move(body)); }

}  // namespace kiv::rt::detail
