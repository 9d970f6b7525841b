#include "broker/record.h"

#include <algorithm>
#include <atomic>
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
// the writer's mutex; `noted` is taken out and given back, and the record
// forgotten, only by whoever holds the writer's turn.
struct Entry {
    explicit Entry(std::filesystem::path perch) : perch(std::move(perch)) {}
    const std::filesystem::path perch;
    Noted noted;
    std::size_t publishers = 0;
    bool known = false;   // written once, or its file was there: a failure is worth trying again
    bool absent = false;  // the last try found no record: nothing more until the next note
    std::optional<Clock::time_point> retry_at;  // the last try failed: when to try again
    std::optional<Clock::time_point> ended_at;  // when the last publisher went
    std::string failure;                        // the last try's cause, for a line that gives the state up
    bool untried = false;  // `noted` holds a value no try has had yet (noted while one was under way, or since)
};

}  // namespace record_detail

namespace {

using record_detail::Entry;

// The one writer of the process, never destroyed: its thread may still run
// while the process exits. Its counts, records, pacing and `running` are
// guarded by `mutex`.
struct Writer {
    std::mutex mutex;
    std::condition_variable wake;
    std::uint64_t wakes = 0;  // counts the calls for the thread's attention, so that none is missed
    std::unordered_map<std::string, std::shared_ptr<Entry>> records;
    RecordPacing pacing;
    bool running = false;  // its thread has started and not ended
    std::mutex starting;   // held by a publisher's open while it starts the thread
    // The owner's turn, held by the thread or a flush for each look over the
    // records and each try (taken before `mutex`), so that tries never
    // overlap and no record is forgotten or given up while a try holds its
    // state.
    std::mutex turn;
    std::size_t flushes = 0;  // flushes waiting for the turn, which the thread lets go first
};

Writer& writer() {
    static Writer* const w = new Writer;
    return *w;
}

std::atomic<void (*)()> try_seam{nullptr};

// A flush past its bound tries a state that was noted while its last try was
// under way at most this many times more before it gives it up: a publisher
// that notes during every try would otherwise hold the flush for as long as
// it goes on.
constexpr int FLUSH_LATE_ROUNDS = 8;

void wake_writer(Writer& w) {
    {
        std::lock_guard lock(w.mutex);
        ++w.wakes;
    }
    w.wake.notify_one();
}

// The thread's turn, taken once no flush waits for it: a thread that tries
// again at once would otherwise keep a flush out for good.
std::unique_lock<std::mutex> writer_turn(Writer& w) {
    {
        std::unique_lock lock(w.mutex);
        w.wake.wait(lock, [&] { return w.flushes == 0; });
    }
    return std::unique_lock(w.turn);
}

std::unique_lock<std::mutex> flush_turn(Writer& w) {
    {
        std::lock_guard lock(w.mutex);
        ++w.flushes;
    }
    std::unique_lock turn(w.turn);
    {
        std::lock_guard lock(w.mutex);
        --w.flushes;
    }
    w.wake.notify_all();
    return turn;
}

std::filesystem::path record_file(const Entry& e) { return e.perch / "info.json"; }

// Whether `cause` names `file` as a whole path (not as the start of a longer
// one, such as its temporary file).
bool names_file(std::string_view cause, std::string_view file) {
    for (auto at = cause.find(file); at != std::string_view::npos; at = cause.find(file, at + 1)) {
        const std::size_t end = at + file.size();
        const bool starts = at == 0 || cause[at - 1] == ' ';
        const bool ends = end == cause.size() || cause[end] == ':' || cause[end] == ' ';
        if (starts && ends) return true;
    }
    return false;
}

// The line names the record's file once: a cause that names it already (a
// lock held elsewhere, a failed save) stands alone; any other follows it.
void give_up(const std::filesystem::path& file, const std::string& cause) {
    if (names_file(cause, file.string())) {
        write_diag_line("RECORD_UPDATE_DROPPED: {}; the state noted for it is given up", cause);
    } else {
        write_diag_line("RECORD_UPDATE_DROPPED: {}: {}; the state noted for it is given up", file.string(), cause);
    }
}

using GivenUp = std::vector<std::pair<std::filesystem::path, std::string>>;

enum class Tried { Nothing, Written, Absent, Failed };

// One try of what is noted for the entry; the caller holds the turn.
Tried try_entry(Writer& w, const std::shared_ptr<Entry>& e) {
    Noted writing;
    {
        std::lock_guard lock(w.mutex);
        writing = std::exchange(e->noted, {});
        e->untried = false;
        if (writing.empty()) return Tried::Nothing;
    }
    auto written = update_info(
        e->perch,
        [&](InfoJson& record) {
            // What was noted since the state was taken is newer still.
            {
                std::lock_guard lock(w.mutex);
                writing.merge(std::exchange(e->noted, {}));
                e->untried = false;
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
    if (auto seam = try_seam.load()) seam();
    std::lock_guard lock(w.mutex);
    if (written) {
        e->known = true;
        e->retry_at.reset();
        return Tried::Written;
    }
    // What was noted while this try was under way had no part in it.
    e->untried = !e->noted.empty();
    writing.merge(std::exchange(e->noted, {}));
    e->noted = std::move(writing);
    e->failure = written.error().text;
    if (absent && !e->known) {
        e->absent = true;
        e->retry_at.reset();
        return Tried::Absent;
    }
    if (!absent) e->known = true;
    e->retry_at = Clock::now() + w.pacing.retry_pause;
    return Tried::Failed;
}

// What one look over the records found.
struct Round {
    std::vector<std::shared_ptr<Entry>> due;
    GivenUp given_up;
    std::optional<Clock::time_point> next;  // when something is due next
};

// Forgets the records no session publishes that have nothing left to write,
// gives up the states whose catch-up is over and whose last try failed, and
// says which are due; the caller holds the turn and the writer's mutex. A
// state past its catch-up that no try has failed on yet (noted while the
// last one was under way, too) is tried first, so that its line can name a
// cause.
Round look_over(Writer& w, Clock::time_point now) {
    Round round;
    auto sooner = [&](Clock::time_point t) { round.next = round.next ? std::min(*round.next, t) : t; };
    for (auto it = w.records.begin(); it != w.records.end();) {
        Entry& e = *it->second;
        const bool pending = !e.noted.empty() && !e.absent;
        if (e.publishers == 0) {
            const auto over = e.ended_at.value_or(now) + w.pacing.catch_up;
            if (!pending || (now >= over && e.retry_at && !e.untried)) {
                if (pending) round.given_up.emplace_back(record_file(e), e.failure);
                it = w.records.erase(it);
                continue;
            }
            if (now < over) sooner(over);
        }
        if (pending) {
            if (!e.retry_at || *e.retry_at <= now) round.due.push_back(it->second);
            else sooner(*e.retry_at);
        }
        ++it;
    }
    return round;
}

// The writer thread: looks over the records and tries what is due, each in
// the turn, until no record has been left for the pacing's idle_end.
void run_writer(Writer& w) {
    for (;;) {
        Round round;
        std::uint64_t seen = 0;
        {
            auto turn = writer_turn(w);
            std::lock_guard lock(w.mutex);
            seen = w.wakes;
            round = look_over(w, Clock::now());
        }
        for (const auto& [file, cause] : round.given_up) give_up(file, cause);
        for (const auto& e : round.due) {
            // One try per turn: a flush waits for no more than the try under way.
            auto turn = writer_turn(w);
            (void)try_entry(w, e);
        }
        if (!round.due.empty() || !round.given_up.empty()) continue;
        std::unique_lock lock(w.mutex);
        const auto woken = [&] { return w.wakes != seen; };
        if (round.next) {
            w.wake.wait_until(lock, *round.next, woken);
        } else if (w.records.empty()) {
            // A process whose sessions have all ended keeps no writer: the
            // next publisher starts one again.
            if (!w.wake.wait_for(lock, w.pacing.idle_end, woken) && w.records.empty()) {
                w.running = false;
                return;
            }
        } else {
            w.wake.wait(lock, woken);
        }
    }
}

void writer_thread(Writer& w) {
    set_thread_name("kiv-record");
    // A stop ends the round it came in, not the thread: the publishers left
    // have no other writer.
    while (!run_guarded([&] { run_writer(w); })) {
        std::chrono::milliseconds pause;
        {
            std::lock_guard lock(w.mutex);
            pause = w.pacing.retry_pause;
        }
        std::this_thread::sleep_for(pause);
    }
}

template <class Change>
void note(const std::shared_ptr<Entry>& e, Change change) {
    if (!e) return;
    Writer& w = writer();
    {
        std::lock_guard lock(w.mutex);
        change(e->noted);
        e->untried = true;
        // A record that was not there is looked for again at each change.
        e->absent = false;
        ++w.wakes;
    }
    w.wake.notify_one();
}

}  // namespace

void set_record_try_seam(void (*after)()) noexcept { try_seam.store(after); }

void set_record_pacing(RecordPacing pacing) {
    Writer& w = writer();
    {
        std::lock_guard lock(w.mutex);
        w.pacing = pacing;
    }
    wake_writer(w);
}

IoResult<RecordPublisher> RecordPublisher::open(std::string_view endpoint) {
    RecordPublisher publisher;
    if (endpoint.empty()) return publisher;
    auto perch = perch_dir(endpoint);
    if (!perch) return publisher;
    Writer& w = writer();
    // No other open takes the thread for running while this one may fail to start it.
    std::lock_guard starting(w.starting);
    bool start = false;
    {
        std::lock_guard lock(w.mutex);
        std::shared_ptr<Entry>& slot = w.records[perch->string()];
        if (!slot) slot = std::make_shared<Entry>(*perch);
        ++slot->publishers;
        slot->ended_at.reset();
        publisher.entry_ = slot;
        // A thread that runs does not end while this record is left.
        start = !w.running;
    }
    if (!start) return publisher;
    auto started = spawn_thread("session record writer", [&w] { writer_thread(w); });
    if (!started) return std::unexpected(std::move(started.error()));  // the next writer forgets the record
    std::lock_guard lock(w.mutex);
    w.running = true;
    return publisher;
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
        }
        // The writer forgets the record once it is done with.
        ++w.wakes;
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
    Clock::time_point deadline;
    {
        std::lock_guard lock(w.mutex);
        deadline = Clock::now() + w.pacing.lock_wait;
    }
    int late_rounds = 0;
    for (bool first = true;; first = false) {
        bool done = false;
        GivenUp given_up;
        {
            auto turn = flush_turn(w);
            std::vector<std::shared_ptr<Entry>> left;
            {
                std::lock_guard lock(w.mutex);
                for (const auto& [path, e] : w.records) {
                    // A record found absent gets one more look.
                    if (first) e->absent = false;
                    if (!e->noted.empty() && !e->absent) left.push_back(e);
                }
            }
            std::vector<std::shared_ptr<Entry>> failed;
            for (const auto& e : left) {
                if (try_entry(w, e) == Tried::Failed) failed.push_back(e);
            }
            done = failed.empty();
            if (!done && Clock::now() >= deadline) {
                std::lock_guard lock(w.mutex);
                // A state noted while its last try was under way has had no
                // try: it gets one before anything is given up.
                const bool untried = std::ranges::any_of(failed, [](const auto& e) { return e->untried; });
                if (untried && late_rounds < FLUSH_LATE_ROUNDS) {
                    ++late_rounds;
                    continue;
                }
                for (const auto& e : failed) {
                    given_up.emplace_back(record_file(*e), e->failure);
                    e->noted = {};
                    e->untried = false;
                    e->retry_at.reset();
                }
            }
        }
        if (done || !given_up.empty()) {
            // The writer forgets what is done with.
            wake_writer(w);
            for (const auto& [file, cause] : given_up) give_up(file, cause);
            return done;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(10), deadline - Clock::now()));
    }
}

}  // namespace kiv
