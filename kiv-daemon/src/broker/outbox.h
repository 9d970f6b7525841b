#pragma once
// Outbox: what threads other than a control connection's own hand to that
// connection, in one queue, and the one sender thread that writes it. Output
// drains, exit watchers and the network host's runtime workers only queue
// here and never wait: a client that reads nothing holds up its own sender
// and nothing else, however many sessions and subscriptions it has.
//
// The queue is shared by lanes, one per producer (a controller, a viewer, the
// network subscriber). A lane has a bound of its own, in items and, if it is
// given one, in bytes (the items' weights), so one producer's events never
// cost another its room; what the lanes queue goes out in the order it was
// queued. A lane that is closed takes nothing more, but what it queued
// before is still written. No offer ever waits for room: one that finds its
// lane full is refused, and the producer's own rule follows (a viewer is
// evicted, a controller misses the event, the network subscriber's logs keep
// what it is owed until the lane tells it of room, OnRoom). What a client
// must not miss for want of room, and that comes at most once per lane (a
// backlog, "exit", "viewer_evicted"), is queued outside the bound.
//
// The sender starts with the first lane and writes what is queued in runs,
// each run of frames with one gathered write of the shared frames themselves,
// until the connection's ConnWriter closes the outbox (its shut_down or its
// release), or a write fails; what is queued then is dropped and every lane
// refuses. While anything is queued the outbox holds the ConnWriter, so what
// was queued before the last other holder let go still reaches the client;
// once the queue is empty it holds it no more.
//
// Lock order: the outbox's mutex is taken after any other lock (an output
// log's, a network log's) and held only to queue or take items; the sender
// writes with it released.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "broker/broker_writer.h"
#include "broker/channel.h"

namespace kiv {

// SharedFrame: one event encoded once as its whole frame. Every lane it is
// offered to shares the same bytes, so a chunk fanned out to 32 viewers is
// neither copied nor encoded again for each of them.
using SharedFrame = std::shared_ptr<const std::string>;

// The encoded frame, shared; null when encoding failed.
SharedFrame share_frame(IoResult<std::string> encoded);

// How an item that writes itself ended.
enum class ItemEnd {
    Written,
    Failed,     // a write failed: the connection is done with
    Abandoned,  // stopped on purpose: nothing more of its lane is written
};

// OutboxItem: one thing queued for the client: a whole frame, or (without a
// frame) an item that writes itself, for what is encoded only when its turn
// comes (a backlog of output, an event of the network host). `seq`, when
// set, is handed to the lane's `on_written` once the frame is out. `weight`
// is what the item holds while it is queued, in bytes, against its lane's
// byte bound: a frame's size, or what the producer of an item that writes
// itself says (counted up to 4 GiB).
struct OutboxItem {
    SharedFrame frame;
    std::function<ItemEnd(ConnWriter&)> write;
    std::optional<std::uint64_t> seq;
    std::size_t weight = 0;

    static OutboxItem of_frame(SharedFrame frame, std::optional<std::uint64_t> seq = std::nullopt) {
        const std::size_t weight = frame ? frame->size() : 0;
        return OutboxItem{std::move(frame), {}, seq, weight};
    }
    static OutboxItem writing(std::function<ItemEnd(ConnWriter&)> write, std::size_t weight = 0) {
        return OutboxItem{nullptr, std::move(write), std::nullopt, weight};
    }
};

// A lane's byte bound when it has none.
inline constexpr std::size_t NO_BYTE_CAP = SIZE_MAX;

// Called on the sender thread with the seq of each item of the lane that was
// written.
using OnWritten = std::function<void(std::uint64_t)>;

// Called, with no lock of the outbox held, once after a lane refused an
// offer for want of room: on the sender thread when the lane has half its
// room again (of items, and of bytes), or on the closing thread when the outbox ends first (its
// offers then fail as Disconnected). A producer that cannot drop what was
// refused waits for it and offers again.
using OnRoom = std::function<void()>;

class OutboxLane;

class Outbox {
public:
    Outbox() = default;
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;
    ~Outbox();

    // A lane on the connection's outbox holding at most `cap` items not yet
    // taken by the sender and, past its first such item, at most `byte_cap`
    // bytes of their weights (so an empty lane takes one item of any weight);
    // starts the sender at the first call. On a closed
    // outbox the lane refuses everything. `on_written` may be released with
    // the outbox's mutex held, so nothing it holds takes a lock as it goes.
    // Lanes of one connection are opened by its own thread, one at a time.
    // Errors: those of spawn_thread when the sender could not start; no lane
    // is open then, and the next call tries the start again.
    static IoResult<OutboxLane> open_lane(const ConnWriterRef& conn, std::size_t cap, OnWritten on_written = {},
                                          OnRoom on_room = {}, std::size_t byte_cap = NO_BYTE_CAP);

    // Ends the outbox: what is queued is dropped, every lane refuses from now
    // on, and the sender ends.
    void close();

private:
    friend class OutboxLane;
    struct Lane {
        std::size_t cap = 0;
        std::size_t byte_cap = NO_BYTE_CAP;
        std::size_t queued = 0;  // items of the bound in the queue
        std::size_t bytes = 0;   // their weights
        std::size_t held = 0;    // items in the queue or being written
        bool closed = false;     // takes nothing more
        bool abandoned = false;  // what it still has queued is skipped
        bool starved = false;    // refused an offer for want of room; on_room is owed
        // The lane itself, from its first item until it is closed and holds
        // nothing, so its entries need no reference of their own (a count
        // every offer and every write would touch).
        std::shared_ptr<Lane> self;
        OnWritten on_written;
        OnRoom on_room;
    };
    using Lanes = std::vector<std::shared_ptr<Lane>>;
    // One queued item: a frame, or an item that writes itself, whose writer
    // waits in `writers_` in the same order. Small, since an offer writes it
    // into memory the sender last wrote to.
    struct Entry {
        Lane* lane = nullptr;  // kept by its `self` while the entry is held
        SharedFrame frame;     // none for an item that writes itself
        std::uint64_t seq = 0;
        bool has_seq = false;
        bool bounded = true;
        std::uint32_t weight = 0;  // counted in its lane's bytes while bounded and queued
    };
    using Writer = std::function<ItemEnd(ConnWriter&)>;
    // A queue in a ring that keeps its room from one run to the next, so a
    // streaming connection queues without allocating. An item is built in a
    // slot that holds nothing, so queueing reads nothing of the memory the
    // sender last wrote; the sender ends each item's life as it takes it.
    template <class T>
    class Ring {
    public:
        Ring() = default;
        Ring(Ring&& other) noexcept
            : slots_(std::move(other.slots_)),
              room_(std::exchange(other.room_, 0)),
              head_(std::exchange(other.head_, 0)),
              count_(std::exchange(other.count_, 0)) {}
        Ring& operator=(Ring&& other) noexcept {
            if (this != &other) {
                clear();
                slots_ = std::move(other.slots_);
                room_ = std::exchange(other.room_, 0);
                head_ = std::exchange(other.head_, 0);
                count_ = std::exchange(other.count_, 0);
            }
            return *this;
        }
        ~Ring() { clear(); }

        bool empty() const { return count_ == 0; }
        std::size_t size() const { return count_; }
        std::size_t room() const { return room_; }
        // The i-th item from the front.
        T& at(std::size_t i) { return *slot(head_ + i); }
        T& front() { return at(0); }
        // Ends the life of the front item (moved from or not).
        void pop_front() {
            std::destroy_at(slot(head_));
            head_ = (head_ + 1) & (room_ - 1);
            --count_;
        }
        // Doubles the room when the ring is full (16 slots at first).
        void make_room() {
            if (count_ < room_) return;
            const std::size_t grown_room = room_ == 0 ? 16 : room_ * 2;
            std::unique_ptr<Slot[]> grown(new Slot[grown_room]);
            for (std::size_t i = 0; i < count_; ++i) {
                T* from = slot(head_ + i);
                std::construct_at(reinterpret_cast<T*>(grown[i].bytes), std::move(*from));
                std::destroy_at(from);
            }
            slots_ = std::move(grown);
            room_ = grown_room;
            head_ = 0;
        }
        // Queues `item` at the back; make_room comes first.
        void push_back(T&& item) {
            std::construct_at(reinterpret_cast<T*>(slots_[(head_ + count_) & (room_ - 1)].bytes), std::move(item));
            ++count_;
        }

    private:
        struct alignas(T) Slot {
            unsigned char bytes[sizeof(T)];
        };
        T* slot(std::size_t i) { return std::launder(reinterpret_cast<T*>(slots_[i & (room_ - 1)].bytes)); }
        void clear() {
            while (count_ > 0) pop_front();
        }

        std::unique_ptr<Slot[]> slots_;  // room_ of them, a power of two
        std::size_t room_ = 0;
        std::size_t head_ = 0;
        std::size_t count_ = 0;
    };
    // What a shut outbox lets go of, released by the caller once the mutex
    // is free.
    struct Dropped {
        Ring<Entry> queue;
        Ring<Writer> writers;
        ConnWriterRef conn;
        Lanes starved;  // owed their on_room, called once the mutex is free
    };
    static void tell_room(const Lanes& lanes);

    std::expected<void, SendError> push(const std::shared_ptr<Lane>& lane, OutboxItem&& item, bool bounded);
    void close_lane(const std::shared_ptr<Lane>& lane, std::optional<OutboxItem> last);
    // The sender's body.
    void run();
    // Takes the next items to write at once: frames up to a run's length
    // into `run`, or one item that writes itself into `run` and its writer
    // into `writer`; a starved lane that has half its room again goes into
    // `roomy`. The caller holds the mutex.
    void take_run(std::vector<Entry>& run, Writer& writer, Lanes& roomy);
    // Drops what is queued and lets the connection go; the caller holds the
    // mutex.
    Dropped shut();
    // Counts the entry as no longer held by its lane, which is released once
    // it is closed and holds nothing. The caller holds the mutex.
    static void release(const Entry& entry);

    // What an offer touches comes first, next to the mutex.
    std::mutex mutex_;
    bool closed_ = false;
    // The sender waits for the queue to fill: the next push wakes it. Offers
    // while it writes or pauses wake nobody.
    bool waiting_ = false;
    Ring<Entry> queue_;
    Ring<Writer> writers_;
    ConnWriterRef keep_;  // the connection, held while anything is queued
    Lanes starved_;       // lanes owed their on_room, few (one per producer)
    std::weak_ptr<ConnWriter> owner_;
    bool started_ = false;
    std::condition_variable ready_;
};

// Test seam: while set, a lane that refuses an offer for want of room calls
// `watch` with the items and bytes of its bound it holds then, with the
// outbox's mutex held (so the watch only notes them). Null clears it.
using LaneFullWatch = void (*)(std::size_t items, std::size_t bytes);
void set_lane_full_watch(LaneFullWatch watch) noexcept;

// OutboxLane: one producer's handle on a connection's outbox. Offers never
// wait. Releasing the lane closes it. Offers may come from several threads
// at once; closing, moving or releasing the lane must not overlap them.
class OutboxLane {
public:
    // A lane of no connection: it refuses everything.
    OutboxLane() = default;
    OutboxLane(OutboxLane&& other) noexcept = default;
    OutboxLane& operator=(OutboxLane&& other) noexcept;
    OutboxLane(const OutboxLane&) = delete;
    OutboxLane& operator=(const OutboxLane&) = delete;
    ~OutboxLane() { close(); }

    // Queues the item behind everything queued on the connection so far.
    // Errors: Full when the lane holds its bound of items, or when the item's
    // weight would take what it holds past its byte bound; Disconnected when
    // the lane is closed or the outbox has ended.
    std::expected<void, SendError> offer(OutboxItem item);
    // As offer, but outside the bound, for what the client must not miss for
    // want of room and that comes once per lane: a backlog, an "exit".
    // Error: Disconnected.
    std::expected<void, SendError> offer_unbounded(OutboxItem item);
    // Closes the lane; `last`, when given, is queued behind what the lane
    // holds, outside the bound.
    void close(std::optional<OutboxItem> last = std::nullopt);

private:
    friend class Outbox;
    OutboxLane(std::shared_ptr<Outbox> box, std::shared_ptr<Outbox::Lane> lane)
        : box_(std::move(box)), lane_(std::move(lane)) {}

    std::shared_ptr<Outbox> box_;
    std::shared_ptr<Outbox::Lane> lane_;
};

}  // namespace kiv
