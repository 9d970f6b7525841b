#include "broker/record.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/diag.h"
#include "base/thread.h"
#include "store/info.h"
#include "store/perch.h"

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;

// The members noted for a record and not yet written; an unset member is
// left as the record has it.
struct Noted {
    std::optional<std::optional<std::string>> driven_by;
    std::optional<std::uint32_t> viewer_count;
    std::optional<bool> input_backpressure;

    bool empty() const { return !driven_by && !viewer_count && !input_backpressure; }

    // Takes on every member `newer` sets.
    void merge(Noted&& newer) {
        if (newer.driven_by) driven_by = std::move(newer.driven_by);
        if (newer.viewer_count) viewer_count = newer.viewer_count;
        if (newer.input_backpressure) input_backpressure = newer.input_backpressure;
    }

    void apply(InfoJson& record) const {
        if (driven_by) put_driven_by(record, *driven_by);
        if (viewer_count) put_viewer_count(record, *viewer_count);
        if (input_backpressure) put_input_backpressure(record, *input_backpressure);
    }
};

}  // namespace

namespace record_detail {

// One record as the writer keeps it. Every member but `perch` is guarded by
// the writer's mutex.
struct Entry {
    explicit Entry(std::filesystem::path perch) : perch(std::move(perch)) {}
    const std::filesystem::path perch;
    Noted noted;
    std::size_t publishers = 0;
    bool known = false;   // written once, or its file was there: a failure is worth trying again
    bool absent = false;  // the last try found no record: nothing more until the next note
    bool trying = false;  // a try holds what was noted: the entry is not done with yet
    std::optional<Clock::time_point> retry_at;
    std::optional<Clock::time_point> ended_at;  // when the last publisher went
    std::string failure;                        // the last try's cause, for a line that gives the state up
};

}  // namespace record_detail

namespace {

using record_detail::Entry;

// The one writer of the process, never destroyed: its thread may still run
// while the process exits.
struct Writer {
    std::mutex mutex;
    std::condition_variable wake;
    std::unordered_map<std::string, std::shared_ptr<Entry>> records;
    RecordPacing pacing;
    bool running = false;  // its thread has started and not stopped
    // Held for each try, by the thread or a flush, so that tries of one
    // record never overlap and each takes the newest state there is.
    std::mutex turn;
};

Writer& writer() {
    static Writer* const w = new Writer;
    return *w;
}

std::filesystem::path record_file(const Entry& e) { return e.perch / "info.json"; }

// Leaves out of the writer's records an entry that no session publishes and
// that has nothing left to write; the caller holds the writer's mutex. One
// under a try is kept: a failed try gives its state back to be tried again.
void forget_if_done(Writer& w, const std::shared_ptr<Entry>& e) {
    if (e->publishers != 0 || !e->noted.empty() || e->trying) return;
    auto it = w.records.find(e->perch.string());
    if (it != w.records.end() && it->second == e) w.records.erase(it);
}

void give_up(const std::filesystem::path& file, const std::string& cause) {
    write_diag_line("RECORD_UPDATE_DROPPED: {}: {}; the state noted for it is given up", file.string(), cause);
}

// One try of what is noted for the entry; the caller holds the turn.
void try_entry(Writer& w, const std::shared_ptr<Entry>& e) {
    Noted writing;
    {
        std::lock_guard lock(w.mutex);
        writing = std::exchange(e->noted, {});
        if (writing.empty()) return;
        e->trying = true;
    }
    auto written = update_info(
        e->perch,
        [&](InfoJson& record) {
            // What was noted since the state was taken is newer still.
            {
                std::lock_guard lock(w.mutex);
                writing.merge(std::exchange(e->noted, {}));
            }
            writing.apply(record);
        },
        std::chrono::milliseconds(0));
    bool absent = false;
    if (!written) {
        // Not there, nor could it be: its folder is missing or its name too long.
        std::error_code ec;
        absent = std::filesystem::symlink_status(record_file(*e), ec).type() == std::filesystem::file_type::not_found ||
                 ec == std::errc::filename_too_long;
    }
    std::lock_guard lock(w.mutex);
    e->trying = false;
    if (written) {
        e->known = true;
        e->retry_at.reset();
        forget_if_done(w, e);
        return;
    }
    writing.merge(std::exchange(e->noted, {}));
    e->noted = std::move(writing);
    e->failure = written.error().text;
    if (absent && !e->known) {
        e->absent = true;
        e->retry_at.reset();
        return;
    }
    if (!absent) e->known = true;
    e->retry_at = Clock::now() + w.pacing.retry_pause;
}

// The writer thread's turn: tries what is due and leaves the records that
// are done with; gives when it next has something to do.
void run_writer(Writer& w) {
    set_thread_name("kiv-record");
    std::unique_lock lock(w.mutex);
    for (;;) {
        const auto now = Clock::now();
        std::vector<std::shared_ptr<Entry>> due;
        std::vector<std::pair<std::filesystem::path, std::string>> given_up;
        std::optional<Clock::time_point> next;
        auto sooner = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
        for (auto it = w.records.begin(); it != w.records.end();) {
            Entry& e = *it->second;
            const bool pending = !e.noted.empty() && !e.absent;
            if (e.publishers == 0 && e.ended_at) {
                const auto over = *e.ended_at + w.pacing.catch_up;
                if (!pending || now >= over) {
                    if (pending) given_up.emplace_back(record_file(e), e.failure);
                    it = w.records.erase(it);
                    continue;
                }
                sooner(over);
            }
            if (pending) {
                if (!e.retry_at || *e.retry_at <= now) due.push_back(it->second);
                else sooner(*e.retry_at);
            }
            ++it;
        }
        if (!due.empty() || !given_up.empty()) {
            lock.unlock();
            for (const auto& [file, cause] : given_up) give_up(file, cause);
            {
                std::lock_guard turn(w.turn);
                for (const auto& e : due) try_entry(w, e);
            }
            lock.lock();
            continue;
        }
        if (next) {
            w.wake.wait_until(lock, *next);
        } else if (w.records.empty()) {
            // A process whose sessions have all ended keeps no writer: the
            // next note starts one again.
            if (!w.wake.wait_for(lock, w.pacing.idle_end, [&] { return !w.records.empty(); })) {
                w.running = false;
                return;
            }
        } else {
            w.wake.wait(lock);
        }
    }
}

// Starts the writer thread unless it runs; one that cannot start now is
// tried again at the next note.
void ensure_running(Writer& w) {
    {
        std::lock_guard lock(w.mutex);
        if (w.running) return;
        w.running = true;
    }
    auto started = spawn_thread("session record writer", [&w] {
        // A stop ends this thread only; the next note starts another.
        if (!run_guarded([&] { run_writer(w); })) {
            std::lock_guard lock(w.mutex);
            w.running = false;
        }
    });
    if (!started) {
        std::lock_guard lock(w.mutex);
        w.running = false;
    }
}

template <class Change>
void note(const std::shared_ptr<Entry>& e, Change change) {
    if (!e) return;
    Writer& w = writer();
    {
        std::lock_guard lock(w.mutex);
        change(e->noted);
        // A record that was not there is looked for again at each change.
        e->absent = false;
    }
    ensure_running(w);
    w.wake.notify_one();
}

}  // namespace

void set_record_pacing(RecordPacing pacing) {
    Writer& w = writer();
    {
        std::lock_guard lock(w.mutex);
        w.pacing = pacing;
    }
    w.wake.notify_one();
}

RecordPublisher::RecordPublisher(std::string_view endpoint) {
    if (endpoint.empty()) return;
    auto perch = perch_dir(endpoint);
    if (!perch) return;
    Writer& w = writer();
    std::lock_guard lock(w.mutex);
    std::shared_ptr<Entry>& slot = w.records[perch->string()];
    if (!slot) slot = std::make_shared<Entry>(*perch);
    ++slot->publishers;
    slot->ended_at.reset();
    entry_ = slot;
}

RecordPublisher& RecordPublisher::operator=(RecordPublisher&& other) noexcept {
    if (this != &other) {
        release();
        entry_ = std::move(other.entry_);
    }
    return *this;
}

RecordPublisher::~RecordPublisher() { release(); }

void RecordPublisher::release() {
    if (!entry_) return;
    Writer& w = writer();
    {
        std::lock_guard lock(w.mutex);
        if (--entry_->publishers == 0) {
            entry_->ended_at = Clock::now();
            // One more look for a record that was not there: its session's
            // last state is worth it.
            if (!entry_->noted.empty()) entry_->absent = false;
            forget_if_done(w, entry_);
        }
    }
    w.wake.notify_one();
    entry_.reset();
}

void RecordPublisher::set_driven_by(std::optional<std::string> by) const {
    note(entry_, [&](Noted& n) { n.driven_by.emplace(std::move(by)); });
}

void RecordPublisher::set_viewer_count(std::uint32_t count) const {
    note(entry_, [&](Noted& n) { n.viewer_count = count; });
}

void RecordPublisher::set_input_backpressure(bool flag) const {
    note(entry_, [&](Noted& n) { n.input_backpressure = flag; });
}

bool flush_session_records() {
    Writer& w = writer();
    auto pending = [&](bool first) {
        std::vector<std::shared_ptr<Entry>> left;
        std::lock_guard lock(w.mutex);
        for (const auto& [path, e] : w.records) {
            // A record found absent gets one more look.
            if (first) e->absent = false;
            if (!e->noted.empty() && !e->absent) left.push_back(e);
        }
        return left;
    };
    std::lock_guard turn(w.turn);
    Clock::time_point deadline;
    {
        std::lock_guard lock(w.mutex);
        deadline = Clock::now() + w.pacing.lock_wait;
    }
    for (bool first = true;; first = false) {
        auto left = pending(first);
        if (left.empty()) return true;
        for (const auto& e : left) try_entry(w, e);
        left = pending(false);
        if (left.empty()) return true;
        const auto now = Clock::now();
        if (now >= deadline) {
            std::vector<std::pair<std::filesystem::path, std::string>> given_up;
            {
                std::lock_guard lock(w.mutex);
                for (const auto& e : left) {
                    given_up.emplace_back(record_file(*e), e->failure);
                    e->noted = {};
                }
            }
            for (const auto& [file, cause] : given_up) give_up(file, cause);
            return false;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(10), deadline - now));
    }
}

}  // namespace kiv
