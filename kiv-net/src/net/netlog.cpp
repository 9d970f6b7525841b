#include "net/netlog.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/diag.h"
#include "base/wedge_trace.h"

namespace kiv {

// ---------------------------------------------------------------- wedge-trace counters

namespace {

std::atomic<std::uint64_t> g_stream_appends{0};
std::atomic<std::uint64_t> g_append_wait_total_us{0};
std::atomic<std::uint64_t> g_append_wait_max_us{0};
std::atomic<std::uint64_t> g_live_sends{0};

void note_append_wait(std::uint64_t us) {
    g_stream_appends.fetch_add(1, std::memory_order_relaxed);
    g_append_wait_total_us.fetch_add(us, std::memory_order_relaxed);
    std::uint64_t seen = g_append_wait_max_us.load(std::memory_order_relaxed);
    while (us > seen && !g_append_wait_max_us.compare_exchange_weak(seen, us, std::memory_order_relaxed)) {
    }
}

}  // namespace

StreamAppendStats stream_append_stats() {
    return {g_stream_appends.load(std::memory_order_relaxed), g_append_wait_total_us.load(std::memory_order_relaxed),
            g_append_wait_max_us.load(std::memory_order_relaxed)};
}

// ---------------------------------------------------------------- stream log

void StreamLog::append(std::span<const std::uint8_t> bytes) {
    append_held(std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()));
}

void StreamLog::append(std::vector<std::uint8_t>&& bytes) {
    append_held(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
}

void StreamLog::append_held(Bytes held) {
    bool tracing = wedge_trace_enabled();
    auto asked = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (tracing) note_append_wait(whole_micros(std::chrono::steady_clock::now() - asked));
    std::uint64_t seq = next_seq_++;
    if (chunks_.size() < cap_) {
        // Doubling as a vector does, but stopping at the cap: a full log has no spare slot.
        if (chunks_.size() == chunks_.capacity())
            chunks_.reserve(std::min(cap_, std::max<std::size_t>(4, 2 * chunks_.capacity())));
        chunks_.emplace_back(seq, held);
    } else if (cap_ > 0) {
        chunks_[oldest_] = Chunk(seq, held);
        oldest_ = (oldest_ + 1) % cap_;
    }
    if (!subscriber_) {
        if (tracing) {
            write_diag_line("WEDGE_TRACE c3-DROP: stream={} append seq={} but NO subscriber yet", stream_id_, seq);
        }
        return;
    }
    bool ok = subscriber_->stream_data(NetStreamChunk{stream_id_, seq, std::move(held)});
    if (!ok) subscriber_.reset();
    if (tracing) {
        std::uint64_t count = g_live_sends.fetch_add(1, std::memory_order_relaxed) + 1;
        if (count == 1 || count % 256 == 0 || !ok) {
            write_diag_line("WEDGE_TRACE c3: stream={} live-send seq={} count={} write_ok={}", stream_id_, seq, count,
                            ok);
        }
    }
}

void StreamLog::finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    // Nothing more comes: the slots the last doubling set aside are not needed.
    chunks_.shrink_to_fit();
    if (subscriber_ && !subscriber_->stream_end(NetStreamEnd{stream_id_, next_seq_})) subscriber_.reset();
}

std::uint64_t StreamLog::subscribe(const NetSubscriberRef& subscriber, std::uint64_t from_seq) {
    auto asked = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    std::uint64_t waited = whole_micros(std::chrono::steady_clock::now() - asked);
    subscriber_ = subscriber;
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
        const auto& [seq, bytes] = held(i);
        if (seq >= from_seq && !subscriber->stream_data(NetStreamChunk{stream_id_, seq, bytes})) {
            subscriber_.reset();
            return waited;
        }
    }
    if (finished_ && !subscriber->stream_end(NetStreamEnd{stream_id_, next_seq_})) subscriber_.reset();
    return waited;
}

void StreamLog::unsubscribe(const NetSubscriberRef& subscriber) {
    std::lock_guard lock(mutex_);
    if (subscriber_ == subscriber) subscriber_.reset();
}

StreamLog::Snapshot StreamLog::snapshot() const {
    std::lock_guard lock(mutex_);
    return {next_seq_, finished_, chunks_.empty() ? next_seq_ : held(0).first};
}

// ---------------------------------------------------------------- presence log

void PresenceLog::push(std::string_view kind, std::uint64_t conn_id, std::string_view remote_id_hex) {
    std::lock_guard lock(mutex_);
    NetPresenceRecord event{next_seq_++, std::string(kind), conn_id, std::string(remote_id_hex)};
    events_.push_back(event);
    while (events_.size() > cap_) events_.pop_front();
    if (subscriber_ && !subscriber_->presence(event)) subscriber_.reset();
}

void PresenceLog::subscribe(const NetSubscriberRef& subscriber, std::uint64_t from_seq) {
    std::lock_guard lock(mutex_);
    subscriber_ = subscriber;
    for (const NetPresenceRecord& event : events_) {
        if (event.seq >= from_seq && !subscriber->presence(event)) {
            subscriber_.reset();
            return;
        }
    }
}

void PresenceLog::unsubscribe(const NetSubscriberRef& subscriber) {
    std::lock_guard lock(mutex_);
    if (subscriber_ == subscriber) subscriber_.reset();
}

std::vector<NetPresenceRecord> PresenceLog::events() const {
    std::lock_guard lock(mutex_);
    return {events_.begin(), events_.end()};
}

}  // namespace kiv
