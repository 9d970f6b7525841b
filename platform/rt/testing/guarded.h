#pragma once
// Test support: the runtime's blocking calls under the shared guard, so that
// a task that never ends fails its test program at the guard instead of
// hanging it. Header-only; tests only.
#include <expected>
#include <utility>

#include "base/testing/wait.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace kiv::testing {

// handle.wait_blocking(), within the guard.
template <class T>
std::expected<T, rt::JoinError> join(const rt::JoinHandle<T>& handle) {
    return within_guard([&] { return handle.wait_blocking(); });
}

// rt.block_on(task), within the guard.
template <class T>
std::expected<T, rt::BlockOnError> block_on(const rt::Runtime& rt, rt::Task<T> task) {
    return within_guard([&] { return rt.block_on(std::move(task)); });
}

}  // namespace kiv::testing
