#include "broker/outbox.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <span>
#include <thread>
#include <utility>

#include "base/thread.h"

namespace kiv {

namespace {

// A sender that has fallen behind writes what has queued up in runs of up to
// this many bytes: one write, and one wake-up of its client, for many events
// instead of one each.
constexpr std::size_t RUN_BYTES = 64 * 1024;

// Output that streams reaches the sender chunk by chunk. A sender that has
// just written pauses briefly before it waits again, so the chunks that come
// meanwhile are written together and the output reader's offers find no one
// to wake (a wake-up per chunk and connection was most of its cost).
constexpr auto GATHER_PAUSE = std::chrono::milliseconds(1);

// The most room an idle queue keeps: a client that was slow for a while does
// not hold on to the room of its backlog.
constexpr std::size_t IDLE_SLOTS = 64;

std::atomic<LaneFullWatch> lane_full_watch{nullptr};

std::span<const std::uint8_t> bytes_of(const std::string& frame) {
    return {reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()};
}

}  // namespace

SharedFrame share_frame(IoResult<std::string> encoded) {
    if (!encoded) return nullptr;
    return std::make_shared<const std::string>(std::move(*encoded));
}

void set_lane_full_watch(LaneFullWatch watch) noexcept { lane_full_watch.store(watch); }

IoResult<OutboxLane> Outbox::open_lane(const ConnWriterRef& conn, std::size_t cap, OnWritten on_written,
                                       OnRoom on_room, std::size_t byte_cap) {
    const std::shared_ptr<Outbox>& box = conn->outbox();
    auto lane = std::make_shared<Lane>();
    lane->cap = cap;
    lane->byte_cap = byte_cap;
    lane->on_written = std::move(on_written);
    lane->on_room = std::move(on_room);
    bool start = false;
    {
        std::lock_guard lock(box->mutex_);
        if (box->closed_) {
            lane->closed = true;
        } else if (!box->started_) {
            box->started_ = start = true;
            box->owner_ = conn;
        }
    }
    // A sender stopped by a failure ends the outbox as a failed write does:
    // the lanes then refuse instead of queueing for nobody.
    if (start) {
        auto started = spawn_thread("connection's sender", [box] {
            if (!run_guarded([&] { box->run(); })) box->close();
        });
        if (!started) {
            std::lock_guard lock(box->mutex_);
            box->started_ = false;
            box->owner_.reset();
            return std::unexpected(std::move(started.error()));
        }
    }
    return OutboxLane(box, std::move(lane));
}

std::expected<void, SendError> Outbox::push(const std::shared_ptr<Lane>& lane, OutboxItem&& item, bool bounded) {
    bool wake = false;
    const auto weight = static_cast<std::uint32_t>(bounded ? std::min<std::size_t>(item.weight, UINT32_MAX) : 0);
    {
        std::lock_guard lock(mutex_);
        if (closed_ || lane->closed) return std::unexpected(SendError::Disconnected);
        const bool past_bytes = lane->queued > 0 && (weight > lane->byte_cap || lane->bytes > lane->byte_cap - weight);
        if (bounded && (lane->queued >= lane->cap || past_bytes)) {
            if (lane->on_room && !std::exchange(lane->starved, true)) starved_.push_back(lane);
            if (LaneFullWatch watch = lane_full_watch.load(std::memory_order_relaxed)) watch(lane->queued, lane->bytes);
            return std::unexpected(SendError::Full);
        }
        if (!keep_) keep_ = owner_.lock();
        // Every holder has let the connection go: nobody is left to read.
        if (!keep_) return std::unexpected(SendError::Disconnected);
        // Room first, so that a failed allocation leaves both rings as they were.
        queue_.make_room();
        if (!item.frame) writers_.make_room();
        if (bounded) {
            ++lane->queued;
            lane->bytes += weight;
        }
        ++lane->held;
        if (!lane->self) lane->self = lane;
        if (!item.frame) writers_.push_back(std::move(item.write));
        queue_.push_back(
            Entry{lane.get(), std::move(item.frame), item.seq.value_or(0), item.seq.has_value(), bounded, weight});
        if (waiting_) {
            waiting_ = false;
            wake = true;
        }
    }
    if (wake) ready_.notify_one();
    return {};
}

void Outbox::close_lane(const std::shared_ptr<Lane>& lane, std::optional<OutboxItem> last) {
    if (last && (last->frame || last->write)) (void)push(lane, std::move(*last), false);
    std::lock_guard lock(mutex_);
    lane->closed = true;
    // The caller still holds the lane: this lets go of no last reference.
    if (lane->held == 0) lane->self.reset();
}

void Outbox::release(const Entry& entry) {
    Lane& lane = *entry.lane;
    if (--lane.held > 0 || !lane.closed) return;
    // May be the last reference: the lane goes when this does.
    std::shared_ptr<Lane> last = std::move(lane.self);
}

Outbox::Dropped Outbox::shut() {
    closed_ = true;
    for (std::size_t i = 0; i < queue_.size(); ++i) release(queue_.at(i));
    for (const auto& lane : starved_) lane->starved = false;
    return {std::exchange(queue_, {}), std::exchange(writers_, {}), std::exchange(keep_, nullptr),
            std::exchange(starved_, {})};
}

void Outbox::tell_room(const Lanes& lanes) {
    for (const auto& lane : lanes) lane->on_room();
}

Outbox::~Outbox() {
    // What is still queued holds its lanes.
    Dropped dropped = shut();
}

void Outbox::close() {
    Dropped dropped;
    {
        std::lock_guard lock(mutex_);
        dropped = shut();
    }
    ready_.notify_all();
    tell_room(dropped.starved);
}

void Outbox::take_run(std::vector<Entry>& run, Writer& writer, Lanes& roomy) {
    std::size_t bytes = 0;
    while (!queue_.empty() && bytes < RUN_BYTES) {
        Entry& next = queue_.front();
        const bool skip = next.lane->abandoned;
        const bool alone = !next.frame;  // an item that writes itself goes alone
        if (!skip && alone && !run.empty()) return;
        if (next.bounded) {
            Lane& lane = *next.lane;
            --lane.queued;
            lane.bytes -= next.weight;
            if (lane.starved && lane.queued <= lane.cap / 2 && lane.bytes <= lane.byte_cap / 2) {
                lane.starved = false;
                auto it = std::find_if(starved_.begin(), starved_.end(), [&](const auto& l) { return l.get() == &lane; });
                roomy.push_back(std::move(*it));
                starved_.erase(it);
            }
        }
        if (alone) {
            if (!skip) writer = std::move(writers_.front());
            writers_.pop_front();
        }
        if (skip) {
            release(next);
        } else {
            if (!alone) bytes += next.frame->size();
            run.push_back(std::move(next));
        }
        queue_.pop_front();
        if (!skip && alone) return;
    }
}

void Outbox::run() {
    std::vector<Entry> run;
    Writer writer;
    std::vector<std::span<const std::uint8_t>> frames;
    // An item that stops the thread ends the outbox at once, as a failed write
    // does, and the run's items are no longer held by their lanes.
    struct Stopped {
        Outbox& box;
        std::vector<Entry>& run;
        ~Stopped() {
            if (run.empty()) return;
            Dropped dropped;  // declared before the lock, so released after it
            {
                std::lock_guard lock(box.mutex_);
                for (const Entry& entry : run) release(entry);
                dropped = box.shut();
            }
            tell_room(dropped.starved);
        }
    } stopped{*this, run};
    Lanes roomy;
    bool wrote = false;
    for (;;) {
        std::unique_lock lock(mutex_);
        if (queue_.empty() && !closed_) {
            if (wrote) {
                wrote = false;
                lock.unlock();
                std::this_thread::sleep_for(GATHER_PAUSE);
                continue;
            }
            if (keep_) {
                // Nothing queued: the connection may go when its holders let it,
                // and a ring grown for a backlog gives its room back.
                ConnWriterRef idle = std::exchange(keep_, nullptr);
                Ring<Entry> room;
                Ring<Writer> writers_room;
                if (queue_.room() > IDLE_SLOTS) room = std::exchange(queue_, {});
                if (writers_.room() > IDLE_SLOTS) writers_room = std::exchange(writers_, {});
                lock.unlock();
                idle.reset();
                continue;
            }
            waiting_ = true;
            while (!closed_ && queue_.empty()) ready_.wait(lock);
            waiting_ = false;
        }
        if (closed_) return;
        take_run(run, writer, roomy);
        if (run.empty() && roomy.empty()) continue;
        ConnWriterRef conn = keep_;
        lock.unlock();
        // Before the write, so the producers refill the lane while it goes out.
        if (!roomy.empty()) {
            tell_room(roomy);
            roomy.clear();
        }
        if (run.empty()) continue;

        ItemEnd end = ItemEnd::Written;
        if (!run.front().frame) {
            end = writer(*conn);
            writer = nullptr;
        } else {
            // The shared frames go out as they are, in one gathered write.
            frames.clear();
            for (const Entry& entry : run) frames.push_back(bytes_of(*entry.frame));
            if (!conn->write_all(frames)) end = ItemEnd::Failed;
        }
        if (end != ItemEnd::Failed) {
            for (const Entry& entry : run) {
                if (entry.has_seq && entry.lane->on_written) entry.lane->on_written(entry.seq);
            }
        }
        Dropped dropped;
        {
            std::lock_guard relock(mutex_);
            if (end == ItemEnd::Abandoned) run.front().lane->abandoned = true;
            for (const Entry& entry : run) release(entry);
            if (end == ItemEnd::Failed) dropped = shut();
        }
        run.clear();
        if (end == ItemEnd::Failed) {
            tell_room(dropped.starved);
            return;
        }
        wrote = true;
    }
}

OutboxLane& OutboxLane::operator=(OutboxLane&& other) noexcept {
    if (this != &other) {
        close();
        box_ = std::move(other.box_);
        lane_ = std::move(other.lane_);
    }
    return *this;
}

std::expected<void, SendError> OutboxLane::offer(OutboxItem item) {
    if (!box_) return std::unexpected(SendError::Disconnected);
    return box_->push(lane_, std::move(item), true);
}

std::expected<void, SendError> OutboxLane::offer_unbounded(OutboxItem item) {
    if (!box_) return std::unexpected(SendError::Disconnected);
    return box_->push(lane_, std::move(item), false);
}

void OutboxLane::close(std::optional<OutboxItem> last) {
    if (!box_) return;
    box_->close_lane(lane_, std::move(last));
    box_.reset();
    lane_.reset();
}

}  // namespace kiv
