#pragma once
// Test support: what the lanes of this program's outboxes held each time
// one refused an offer for want of room, as the outbox's watch tells it,
// while an object lives. One lives at a time.
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "broker/outbox.h"

namespace kiv::testing {

class LaneRefusals {
public:
    // Items and bytes of its bound a lane held when it refused.
    using Held = std::pair<std::size_t, std::size_t>;

    LaneRefusals() {
        (void)take();
        set_lane_full_watch(&note);
    }
    ~LaneRefusals() { set_lane_full_watch(nullptr); }
    LaneRefusals(const LaneRefusals&) = delete;
    LaneRefusals& operator=(const LaneRefusals&) = delete;

    // The refusals since the last take.
    std::vector<Held> take() {
        std::lock_guard lock(mutex());
        return std::exchange(seen(), {});
    }
    // Whether a lane has refused since the last take.
    bool any() {
        std::lock_guard lock(mutex());
        return !seen().empty();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<Held>& seen() {
        static std::vector<Held> v;
        return v;
    }
    static void note(std::size_t items, std::size_t bytes) {
        std::lock_guard lock(mutex());
        seen().emplace_back(items, bytes);
    }
};

}  // namespace kiv::testing
