#pragma once
// Test support: a subscriber of a host's logs that keeps what it is told, as
// text, for a test to read in order: "data:<seq>:<bytes>", "eof:<next_seq>"
// (a finish), "reset:<next_seq> <reason>" or "connection-lost:<next_seq>
// <reason>" (the other ends), "presence:<kind>:<conn_id>",
// "lost:<first_missed>:<first_held>" (presence fell behind),
// "not-held:<stream id or presence>:<first_missed>:<first_held>" (a
// subscription from a seq no longer held) or "taken:<stream id or presence>:<resume seq>". It takes every event, or
// only as many as it is allowed: beyond that it answers Full and, once it
// is allowed more, feeds the logs it refused, as a connection that has room
// again does. Once closed it answers Gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

    // Takes `more` events beyond those it takes already, and feeds the logs
    // it refused.
    void allow(std::size_t more) {
        {
            std::lock_guard lock(mutex_);
            left_ += more;
        }
        feed_refused();
    }

    // Answers Gone from now on, and feeds the logs it refused so they let it go.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        feed_refused();
    }

    NetOffer stream_data(const NetStreamChunk& chunk, NetFeed& from) override {
        return note(fmt::format("data:{}:{}", chunk.seq, std::string(chunk.bytes->begin(), chunk.bytes->end())), from);
    }
    NetOffer stream_end(const NetStreamEnd& end, NetFeed& from) override {
        switch (end.cause) {
        case NetStreamEndCause::Finished: return note(fmt::format("eof:{}", end.next_seq), from);
        case NetStreamEndCause::Reset: return note(fmt::format("reset:{} {}", end.next_seq, end.reason), from);
        case NetStreamEndCause::ConnectionLost:
            return note(fmt::format("connection-lost:{} {}", end.next_seq, end.reason), from);
        }
        return note("end of no known cause", from);
    }
    NetOffer presence(const NetPresenceRecord& event, NetFeed& from) override {
        return note(fmt::format("presence:{}:{}", event.kind, event.conn_id), from);
    }
    NetOffer missed(const NetMissed& missed, NetFeed& from) override {
        if (missed.cause == NetMissed::Cause::FellBehind) {
            return note(fmt::format("lost:{}:{}", missed.first_missed, missed.first_held), from);
        }
        return note(fmt::format("not-held:{}:{}:{}", missed.stream_id ? std::to_string(*missed.stream_id) : "presence",
                                missed.first_missed, missed.first_held),
                    from);
    }
    void taken_over(const NetSlotLost& lost) override {
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(fmt::format("taken:{}:{}", lost.stream_id ? std::to_string(*lost.stream_id) : "presence",
                                        lost.resume_seq));
        }
        ready_.notify_all();
    }

    // The next event told; a test failure and "" when none comes by the wait
    // guard (a fault then fails the test instead of hanging it).
    // Once one wait has reached the guard, later ones do not wait again.
    std::string next() {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, given_up_ ? std::chrono::milliseconds(0) : WAIT_LIMIT,
                             [&] { return !seen_.empty(); })) {
            given_up_ = true;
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
    NetOffer note(std::string text, NetFeed& from) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return NetOffer::Gone;
            if (left_ == 0) {
                refused_.push_back(from.weak_from_this());
                return NetOffer::Full;
            }
            --left_;
            seen_.push_back(std::move(text));
        }
        ready_.notify_all();
        return NetOffer::Taken;
    }

    void feed_refused() {
        std::vector<std::weak_ptr<NetFeed>> feeds;
        {
            std::lock_guard lock(mutex_);
            feeds.swap(refused_);
        }
        for (const auto& weak : feeds) {
            if (auto feed = weak.lock()) feed->feed();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> seen_;
    std::size_t left_ = 0;
    bool closed_ = false;
    bool given_up_ = false;
    std::vector<std::weak_ptr<NetFeed>> refused_;
};

}  // namespace kiv::testing
