#pragma once
// RecordPublisher: how the broker keeps a session record (store/info.h:
// driven_by, viewer_count, input_backpressure) in step with its session
// without ever waiting on the record's lock. A setter only notes the new
// value as the record's latest state and wakes the record's writer: one
// thread per record, shared by every publisher of that record in this
// process, which applies what is noted in one update with no broker lock
// held. Values noted before the writer gets to them are merged, the newer
// winning, and the writer is the only one in this process that writes the
// record, so no older state lands after a newer one.
//
// An update that finds the lock held by another process for all of
// `lock_wait` keeps what it was to write: it is tried again after
// `retry_pause`, merged under anything noted meanwhile, so the record reaches
// the latest state once the lock is free. Any other failure (no record, an
// unreadable one, a failed write) drops what was noted, as trying again
// would not mend it.
//
// Once the last publisher of a record is gone (its session has ended), the
// writer keeps trying what is still noted for `catch_up` more, then drops it
// and ends. An ended session changes its record no more, so its last state
// is worth riding over a brief hold by another updater; a lock kept for good
// must not keep a thread for every session that ended there. A publisher made
// for the record meanwhile takes the same writer on.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/atomic.h"  // STORE_LOCK_WAIT

namespace kiv {

// How a record's writer paces itself; the first publisher of a record sets it.
struct RecordPacing {
    std::chrono::milliseconds lock_wait = STORE_LOCK_WAIT;
    std::chrono::milliseconds retry_pause{250};
    std::chrono::milliseconds catch_up{10'000};
};

namespace record_detail {
struct State;
}

class RecordPublisher {
public:
    // A publisher of nothing.
    RecordPublisher() = default;
    // The publisher of the record of `endpoint` (its perch folder under the
    // data folder, looked up now), starting the record's writer when it has
    // none. An empty endpoint, or one that names no perch folder, gives a
    // publisher of nothing.
    explicit RecordPublisher(std::string_view endpoint, RecordPacing pacing = {});
    RecordPublisher(RecordPublisher&& other) noexcept = default;
    RecordPublisher& operator=(RecordPublisher&& other) noexcept;
    RecordPublisher(const RecordPublisher&) = delete;
    RecordPublisher& operator=(const RecordPublisher&) = delete;
    ~RecordPublisher();

    // Note the member's latest value (put_driven_by and its kin in
    // store/info.h say how it is kept); never wait.
    void set_driven_by(std::optional<std::string> by) const;
    void set_viewer_count(std::uint32_t count) const;
    void set_input_backpressure(bool flag) const;

private:
    void release();
    std::shared_ptr<record_detail::State> state_;
};

}  // namespace kiv
