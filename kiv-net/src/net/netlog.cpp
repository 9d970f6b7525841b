/*
 * Keeps the numbered history and the one subscriber slot of a stream log and a presence log, and
 * counts how long stream appends wait for the log's lock when wedge tracing is on. Under the log's
 * lock, append, finish, subscribe and feed move the subscriber's next-owed seq (`sent_`) forward
 * through `deliver`, which stops at the first Full or Gone answer. A stream log refuses new chunks
 * while its subscriber is behind. The reader it parks through `wait_for_room` is handed back by
 * `deliver` or `take_waiter` and called after the lock is released. The presence log never
 * refuses: old events fall out, and a late subscriber is first told what it lost.
 */
#include "net/netlog.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/diag.h"
#include "base/wedge_trace.h"

namespace kiv {

// ---------------------------------------------------------------- wedge-trace counters

namespace {

// Process-wide, updated only by append_made while tracing is on; relaxed, since they order no
// other data.
std::atomic<std::uint64_t> g_stream_appends{0};
std::atomic<std::uint64_t> g_append_wait_total_us{0};
std::atomic<std::uint64_t> g_append_wait_max_us{0};
std::atomic<std::uint64_t> g_live_sends{0};

void note_append_wait(std::uint64_t us) {
    g_stream_appends.fetch_add(1, std::memory_order_relaxed);
    g_append_wait_total_us.fetch_add(us, std::memory_order_relaxed);
    std::uint64_t seen = g_append_wait_max_us.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads `seen`, so the loop ends once the stored maximum is
    // at least `us`: with 40 stored and us 70 it stores 70, but if another thread stored 90 first,
    // seen becomes 90 and the loop exits.
    while (us > seen && !g_append_wait_max_us.compare_exchange_weak(seen, us, std::memory_order_relaxed)) {
    }
}

}  // namespace

StreamAppendStats stream_append_stats() {
    return {g_stream_appends.load(std::memory_order_relaxed), g_append_wait_total_us.load(std::memory_order_relaxed),
            g_append_wait_max_us.load(std::memory_order_relaxed)};
}

// ---------------------------------------------------------------- stream log

bool StreamLog::append(std::span<const std::uint8_t> bytes) {
    // The copy is made only when the log takes the chunk.
    return append_made([&] { return std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()); });
}

bool StreamLog::append(std::vector<std::uint8_t>& bytes) {
    // The vector is moved from only inside `make`, which runs after the behind() check, so a
    // refused append leaves it intact.
    return append_made([&] { return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)); });
}

template <class Make>
bool StreamLog::append_made(Make&& make) {
    bool tracing = wedge_trace_enabled();
    // Read before locking, so the traced wait is the time spent on the lock.
    auto asked = std::chrono::steady_clock::now();
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        if (tracing) note_append_wait(whole_micros(std::chrono::steady_clock::now() - asked));
        // Owed chunks first: taking this one could push out one still owed.
        if (behind()) return false;
        Bytes held = make();
        std::uint64_t seq = next_seq_++;
        // With a cap of 4096, capacity grows 4, 8, 16, … up to exactly 4096.
        if (chunks_.size() < cap_) {
            // Doubling as a vector does, but stopping at the cap: a full log has no spare slot.
            if (chunks_.size() == chunks_.capacity())
                chunks_.reserve(std::min(cap_, std::max<std::size_t>(4, 2 * chunks_.capacity())));
            chunks_.emplace_back(seq, std::move(held));
        } else if (cap_ > 0) {
            // Ring mode: the new chunk overwrites the oldest. With cap 0 nothing is stored, but
            // the seq is still used up.
            chunks_[oldest_] = Chunk(seq, std::move(held));
            // E.g. cap 3 and oldest 2: the next oldest is slot 0.
            oldest_ = (oldest_ + 1) % cap_;
        }
        // The chunk stays held, so a later subscribe can replay it.
        if (!subscriber_) {
            if (tracing) {
                write_diag_line("WEDGE_TRACE c3-DROP: stream={} append seq={} but NO subscriber yet", stream_id_, seq);
            }
            return true;
        }
        // The waiter is taken under the lock but called only after it is released, so it may call
        // back into the log.
        wake = deliver();
        if (tracing) {
            // True only if the subscriber took this chunk.
            bool ok = sent_ > seq;
            std::uint64_t count = g_live_sends.fetch_add(1, std::memory_order_relaxed) + 1;
            // Logs the first live send, every 256th, and any the subscriber did not take.
            if (count == 1 || count % 256 == 0 || !ok) {
                write_diag_line("WEDGE_TRACE c3: stream={} live-send seq={} count={} write_ok={}", stream_id_, seq,
                                count, ok);
            }
        }
    }
    if (wake) wake();
    return true;
}

std::function<void()> StreamLog::deliver() {
    std::uint64_t first = first_held();
    // Only Taken lets the caller advance `sent_`; Gone also empties the slot, which ends the loops
    // below.
    auto answered = [&](NetOffer offer) {
        if (offer == NetOffer::Gone) subscriber_.reset();
        return offer == NetOffer::Taken;
    };
    // Asked for chunks that had left the log: told so before the replay. The
    // log takes no chunk meanwhile (the subscriber is behind), so `first`
    // stays what the notice says.
    if (sent_ < first) {
        if (answered(subscriber_->missed(NetMissed{stream_id_, sent_, first, NetMissed::Cause::NotHeld}, *this))) {
            sent_ = first;
        }
    }
    while (subscriber_ && sent_ >= first && sent_ < next_seq_) {
        // Index from the oldest chunk held: with first 10 and sent_ 12 this is held(2).
        const auto& [seq, bytes] = held(static_cast<std::size_t>(sent_ - first));
        if (!answered(subscriber_->stream_data(NetStreamChunk{stream_id_, seq, bytes}, *this))) break;
        ++sent_;
    }
    // The end is offered only after every chunk is taken, and once.
    if (subscriber_ && sent_ == next_seq_ && finished_ && !end_sent_) {
        if (answered(subscriber_->stream_end(NetStreamEnd{stream_id_, next_seq_, end_cause_, end_reason_}, *this))) {
            end_sent_ = true;
        }
    }
    // Still owed something: the reader keeps waiting.
    if (behind()) return {};
    return take_waiter();
}

void StreamLog::finish(NetStreamEndCause cause, std::string reason) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        // A second finish changes nothing, not even the cause.
        if (finished_) return;
        finished_ = true;
        end_cause_ = cause;
        end_reason_ = std::move(reason);
        // Nothing more comes: the slots the last doubling set aside are not needed.
        chunks_.shrink_to_fit();
        if (subscriber_) wake = deliver();
    }
    if (wake) wake();
}

std::uint64_t StreamLog::subscribe(const NetSubscriberRef& subscriber, std::uint64_t from_seq) {
    auto asked = std::chrono::steady_clock::now();
    std::function<void()> wake;
    std::uint64_t waited = 0;
    {
        std::lock_guard lock(mutex_);
        waited = whole_micros(std::chrono::steady_clock::now() - asked);
        // Re-subscribing the same object gets no notice; only its position is reset.
        if (subscriber_ && subscriber_ != subscriber) subscriber_->taken_over(NetSlotLost{stream_id_, sent_});
        subscriber_ = subscriber;
        // A from_seq beyond the log asks for no replay: live chunks follow.
        // One older than the log is kept, so that the replay first says what
        // is no longer held.
        sent_ = std::min(from_seq, next_seq_);
        // Cleared so that a finished log offers its end again after the replay.
        end_sent_ = false;
        // The reader waits on whoever held the slot: it looks again.
        wake = deliver();
        if (!wake) wake = take_waiter();
    }
    if (wake) wake();
    return waited;
}

void StreamLog::unsubscribe(const NetSubscriberRef& subscriber) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        // Another subscriber's unsubscribe leaves the slot and the waiter as they are.
        if (subscriber_ != subscriber) return;
        subscriber_.reset();
        wake = take_waiter();
    }
    if (wake) wake();
}

void StreamLog::feed() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        // With no subscriber nothing is owed, so a parked reader is released.
        if (subscriber_) wake = deliver();
        else wake = take_waiter();
    }
    if (wake) wake();
}

bool StreamLog::wait_for_room(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    // Not behind: `wake` is dropped and the caller may read on at once.
    if (!behind()) return false;
    waiter_ = std::make_unique<std::function<void()>>(std::move(wake));
    return true;
}

std::function<void()> StreamLog::take_waiter() {
    if (!waiter_) return {};
    std::function<void()> wake = std::move(*waiter_);
    waiter_.reset();
    return wake;
}

StreamLog::Snapshot StreamLog::snapshot() const {
    std::lock_guard lock(mutex_);
    // first_held() gives next_seq_ when nothing is held.
    return {next_seq_, finished_, first_held()};
}

// ---------------------------------------------------------------- presence log

void PresenceLog::push(std::string_view kind, std::uint64_t conn_id, std::string_view remote_id_hex) {
    std::lock_guard lock(mutex_);
    // The seq is assigned before the oldest events are evicted, so seqs stay contiguous.
    events_.push_back(NetPresenceRecord{next_seq_++, std::string(kind), conn_id, std::string(remote_id_hex)});
    while (events_.size() > cap_) events_.pop_front();
    // A subscriber that is behind is owed this one too; it gets it when it has room.
    if (subscriber_ && sent_ + 1 == next_seq_) deliver();
}

void PresenceLog::deliver() {
    // The oldest seq held, or next_seq_ when the log is empty.
    const std::uint64_t first = events_.empty() ? next_seq_ : events_.front().seq;
    auto answered = [&](NetOffer offer) {
        if (offer == NetOffer::Gone) subscriber_.reset();
        return offer == NetOffer::Taken;
    };
    if (sent_ < first) {
        // FellBehind unless subscribe already found these entries gone.
        const auto cause = asked_for_gone_ ? NetMissed::Cause::NotHeld : NetMissed::Cause::FellBehind;
        // On Full the notice is offered again at the next feed, since `sent_` has not moved.
        if (!answered(subscriber_->missed(NetMissed{std::nullopt, sent_, first, cause}, *this))) return;
        sent_ = first;
        asked_for_gone_ = false;
    }
    while (sent_ < next_seq_) {
        // E.g. first 100 and sent_ 103: events_[3].
        if (!answered(subscriber_->presence(events_[static_cast<std::size_t>(sent_ - first)], *this))) return;
        ++sent_;
    }
}

void PresenceLog::subscribe(const NetSubscriberRef& subscriber, std::uint64_t from_seq) {
    std::lock_guard lock(mutex_);
    if (subscriber_ && subscriber_ != subscriber) subscriber_->taken_over(NetSlotLost{std::nullopt, sent_});
    subscriber_ = subscriber;
    const std::uint64_t first = events_.empty() ? next_seq_ : events_.front().seq;
    // Events that left the log before this subscription began are told
    // first, as no longer held.
    sent_ = std::min(from_seq, next_seq_);
    // Records that the gap, if any, came from the request, so deliver names it NotHeld.
    asked_for_gone_ = sent_ < first;
    deliver();
}

void PresenceLog::unsubscribe(const NetSubscriberRef& subscriber) {
    std::lock_guard lock(mutex_);
    if (subscriber_ == subscriber) subscriber_.reset();
}

void PresenceLog::feed() {
    std::lock_guard lock(mutex_);
    if (subscriber_) deliver();
}

std::vector<NetPresenceRecord> PresenceLog::events() const {
    std::lock_guard lock(mutex_);
    // A copy made under the lock, so the caller reads it without holding the lock.
    return {events_.begin(), events_.end()};
}

}  // namespace kiv
