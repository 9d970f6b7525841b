#pragma once
// Test support: a process that cannot have a thread for some purposes, as
// one at its process or user limit: while a RefuseThreadStarts lives, every
// start of a thread for one of the purposes it names fails as the system's
// refusal would (spawn_thread's `what`). One lives at a time. Header-only;
// tests only.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread.h"

namespace kiv::testing {

class RefuseThreadStarts {
public:
    explicit RefuseThreadStarts(std::vector<std::string> whats) {
        {
            std::lock_guard lock(state().mutex);
            state().whats = std::move(whats);
            state().refused.clear();
        }
        set_thread_start_fault(&refuse);
    }
    ~RefuseThreadStarts() {
        set_thread_start_fault(nullptr);
        std::lock_guard lock(state().mutex);
        state().whats.clear();
    }
    RefuseThreadStarts(const RefuseThreadStarts&) = delete;
    RefuseThreadStarts& operator=(const RefuseThreadStarts&) = delete;

    // How many starts were refused so far.
    std::size_t refused() const {
        std::lock_guard lock(state().mutex);
        return state().refused.size();
    }
    // The purposes of the starts refused so far, in order.
    std::vector<std::string> refused_whats() const {
        std::lock_guard lock(state().mutex);
        return state().refused;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> whats;
        std::vector<std::string> refused;
    };
    static State& state() {
        static State s;
        return s;
    }
    static bool refuse(std::string_view what) {
        std::lock_guard lock(state().mutex);
        const bool no = std::find(state().whats.begin(), state().whats.end(), what) != state().whats.end();
        if (no) state().refused.emplace_back(what);
        return no;
    }
};

}  // namespace kiv::testing
