#pragma once
// Test support: a subscriber of a host's logs that keeps what it is told, as
// text, for a test to read in order: "data:<seq>:<bytes>", "eof:<next_seq>"
// or "presence:<kind>:<conn_id>". It takes every event, or only as many as
// it is allowed and refuses the rest.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/wait.h"
#include "net/netlog.h"

namespace kiv::testing {

class Recorder final : public NetSubscriber {
public:
    static std::shared_ptr<Recorder> make(std::size_t take = std::numeric_limits<std::size_t>::max()) {
        auto recorder = std::make_shared<Recorder>();
        recorder->left_ = take;
        return recorder;
    }

    // Takes `more` events beyond those it takes already.
    void allow(std::size_t more) {
        std::lock_guard lock(mutex_);
        left_ += more;
    }

    bool stream_data(const NetStreamChunk& chunk) override {
        return note(fmt::format("data:{}:{}", chunk.seq, std::string(chunk.bytes->begin(), chunk.bytes->end())));
    }
    bool stream_end(const NetStreamEnd& end) override { return note(fmt::format("eof:{}", end.next_seq)); }
    bool presence(const NetPresenceRecord& event) override {
        return note(fmt::format("presence:{}:{}", event.kind, event.conn_id));
    }

    // The next event told; a test failure and "" when none comes by the wait
    // guard (a fault then fails the test instead of hanging it).
    std::string next() {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, WAIT_LIMIT, [&] { return !seen_.empty(); })) {
            ADD_FAILURE() << "no event came";
            return "";
        }
        std::string text = std::move(seen_.front());
        seen_.pop_front();
        return text;
    }

    // Nothing told is left unread.
    bool quiet() {
        std::lock_guard lock(mutex_);
        return seen_.empty();
    }

private:
    bool note(std::string text) {
        {
            std::lock_guard lock(mutex_);
            if (left_ == 0) return false;
            --left_;
            seen_.push_back(std::move(text));
        }
        ready_.notify_all();
        return true;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> seen_;
    std::size_t left_ = 0;
};

}  // namespace kiv::testing
