#pragma once
// RecordPublisher: how the broker keeps a session record (store/info.h:
// driven_by, viewer_count, input_backpressure) in step with its session
// without ever waiting on the record's lock. A setter only notes the new
// value as the record's latest state and wakes the process's one record
// writer, which applies what is noted with no broker lock held. Values noted
// before the writer gets to them are merged, the newer winning, and the
// writer is the only one in this process that writes records, so no older
// state lands after a newer one.
//
// The writer never waits on a lock: it tries each record's lock once. A
// record that is not there (the usual case: nothing in the broker makes
// them) costs that one check per change and nothing more. Any other failure
// keeps what was to be written, merged under what is noted meanwhile, and is
// tried again every `retry_pause`, as long as the session lives and for
// `catch_up` after its last publisher has gone; a state given up then is
// named in one "RECORD_UPDATE_DROPPED:" line that names the file once and
// gives the cause of its last try. A record the writer has written once, or
// whose file it found, is not taken for absent when it goes missing for a
// while.
//
// A record's noted state has one owner at a time: whoever holds the
// writer's turn (its thread, or a flush) is the only one that tries it,
// gives it up or forgets the record, so no path drops a state that a try is
// holding. A publisher that has a record to publish is only had with the
// writer thread running, and the thread stays while any publisher or noted
// state is left, so nothing noted waits without a writer.
//
// A host that ends in order calls flush_session_records first, so the last
// state noted still reaches the records.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "store/atomic.h"  // STORE_LOCK_WAIT

namespace kiv {

// How the record writer paces itself, for every record of the process.
struct RecordPacing {
    std::chrono::milliseconds lock_wait = STORE_LOCK_WAIT;  // the longest a flush waits
    std::chrono::milliseconds retry_pause{250};
    std::chrono::milliseconds catch_up{10'000};
    std::chrono::milliseconds idle_end{10'000};  // how long the thread stays with no record left
};

// Sets the writer's pacing from now on (tests shorten or stretch it).
void set_record_pacing(RecordPacing pacing);

namespace record_detail {
struct Entry;
}

class RecordPublisher {
public:
    // A publisher of nothing.
    RecordPublisher() = default;
    // The publisher of the record of `endpoint` (its perch folder under the
    // data folder, looked up now), with the writer thread started unless it
    // runs. An empty endpoint, or one that names no perch folder, gives a
    // publisher of nothing. While a publisher of a record lives, another of
    // the same record never fails.
    // Errors: those of spawn_thread for the "session record writer" (no
    // publisher is left then).
    static IoResult<RecordPublisher> open(std::string_view endpoint);
    RecordPublisher(RecordPublisher&& other) noexcept = default;
    RecordPublisher& operator=(RecordPublisher&& other) noexcept;
    RecordPublisher(const RecordPublisher&) = delete;
    RecordPublisher& operator=(const RecordPublisher&) = delete;
    ~RecordPublisher();

    // Note the member's latest value (put_driven_by and its kin in
    // store/info.h say how it is kept) and wake the writer; never wait.
    void set_driven_by(std::optional<std::string> by) const;
    void set_viewer_count(std::uint32_t count) const;
    void set_input_backpressure(bool flag) const;

private:
    void release();
    std::shared_ptr<record_detail::Entry> entry_;
};

// Writes every state noted and not yet written, on the calling thread in
// the writer's turn, waiting for locks held elsewhere at most the pacing's
// lock_wait in all, counted from the call (a try the writer thread is in the
// middle of is waited for first). What is still unwritten then is given up,
// each with its line, once a try has failed on it: a state noted while the
// last try was under way is tried first (a few times at most, against a
// publisher that notes during every try). True when nothing was left
// unwritten. Safe to call from any thread, at any time.
bool flush_session_records();

// Test seam: while set, `after` runs in every try of a record, once its file
// has been tried and before the outcome is kept, so that what it notes is
// noted while a try is under way. Null clears it.
void set_record_try_seam(void (*after)()) noexcept;

}  // namespace kiv
