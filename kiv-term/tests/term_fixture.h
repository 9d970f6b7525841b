#pragma once
// Shared bits of the terminal tests: an output collector to use as a sink,
// and the path of the helper child program.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/testing/wait.h"

namespace kiv::testing_term {

// Waits give up at the shared guard so a broken behaviour fails instead of hanging.
inline constexpr auto PATIENCE = testing::WAIT_LIMIT;

inline const char* child_program() { return KIV_PTY_CHILD; }

// Collects every chunk a reader hands on.
class Collector {
public:
    void operator()(std::span<const std::byte> chunk) {
        std::lock_guard g(lock_);
        chunks_.emplace_back(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        all_.append(chunks_.back());
        cv_.notify_all();
    }
    // Waits until the collected output holds `text`; false when it never does.
    bool wait_for(const std::string& text) {
        std::unique_lock g(lock_);
        return cv_.wait_for(g, PATIENCE, [&] { return all_.find(text) != std::string::npos; });
    }
    bool wait_chunks(size_t n) {
        std::unique_lock g(lock_);
        return cv_.wait_for(g, PATIENCE, [&] { return chunks_.size() >= n; });
    }
    std::string all() {
        std::lock_guard g(lock_);
        return all_;
    }
    std::vector<std::string> chunks() {
        std::lock_guard g(lock_);
        return chunks_;
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<std::string> chunks_;
    std::string all_;
};

}  // namespace kiv::testing_term
