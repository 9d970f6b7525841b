#include "broker/record.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <utility>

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

// One record's writer and what it is to write. `publishers` changes only
// with the registry's mutex held as well, so the writer can end, and leave
// the registry, knowing no publisher is about to take it on.
struct State {
    State(std::filesystem::path perch, RecordPacing pacing) : perch(std::move(perch)), pacing(pacing) {}
    const std::filesystem::path perch;
    const RecordPacing pacing;
    std::mutex mutex;
    std::condition_variable wake;
    Noted noted;
    std::size_t publishers = 0;
    Clock::time_point released_at;
};

}  // namespace record_detail

namespace {

using record_detail::State;

// The writers running in this process, by perch folder. Never destroyed:
// a writer may still be ending while the process exits.
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<State>> writers;
};

Registry& registry() {
    static Registry* const writers = new Registry;
    return *writers;
}

// Called with the state's mutex held, which it gives up for a while. True
// when the writer has left the registry and is to end; false when a
// publisher took it on again or something was noted meanwhile.
bool leave_registry(const std::shared_ptr<State>& s, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    Registry& reg = registry();
    std::lock_guard reg_lock(reg.mutex);
    lock.lock();
    if (s->publishers != 0 || !s->noted.empty()) return false;
    auto it = reg.writers.find(s->perch.string());
    if (it != reg.writers.end() && it->second == s) reg.writers.erase(it);
    return true;
}

void run_writer(const std::shared_ptr<State>& s) {
    set_thread_name("kiv-record");
    std::unique_lock lock(s->mutex);
    for (;;) {
        // Idle until something is noted or the last publisher has gone.
        s->wake.wait(lock, [&] { return !s->noted.empty() || s->publishers == 0; });
        if (s->publishers == 0 && Clock::now() >= s->released_at + s->pacing.catch_up) s->noted = {};
        if (s->noted.empty()) {
            if (leave_registry(s, lock)) return;
            continue;
        }
        Noted writing = std::exchange(s->noted, {});
        lock.unlock();
        auto written = update_info(
            s->perch,
            [&](InfoJson& record) {
                // What was noted while the lock was awaited is newer still.
                {
                    std::lock_guard newer(s->mutex);
                    writing.merge(std::exchange(s->noted, {}));
                }
                writing.apply(record);
            },
            s->pacing.lock_wait);
        lock.lock();
        if (written || written.error().kind != IoKind::TimedOut) continue;
        writing.merge(std::exchange(s->noted, {}));
        s->noted = std::move(writing);
        // A steady pace while the lock stays taken; what is noted meanwhile
        // waits for the next try.
        const auto until = Clock::now() + s->pacing.retry_pause;
        while (s->wake.wait_until(lock, until) == std::cv_status::no_timeout) {
        }
    }
}

}  // namespace

RecordPublisher::RecordPublisher(std::string_view endpoint, RecordPacing pacing) {
    if (endpoint.empty()) return;
    auto perch = perch_dir(endpoint);
    if (!perch) return;
    Registry& reg = registry();
    std::lock_guard reg_lock(reg.mutex);
    std::shared_ptr<State>& slot = reg.writers[perch->string()];
    const bool fresh = !slot;
    if (fresh) slot = std::make_shared<State>(*perch, pacing);
    {
        std::lock_guard lock(slot->mutex);
        ++slot->publishers;
    }
    state_ = slot;
    if (fresh) spawn_thread([s = state_] { run_writer(s); });
}

RecordPublisher& RecordPublisher::operator=(RecordPublisher&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

RecordPublisher::~RecordPublisher() { release(); }

void RecordPublisher::release() {
    if (!state_) return;
    {
        std::lock_guard reg_lock(registry().mutex);
        std::lock_guard lock(state_->mutex);
        if (--state_->publishers == 0) {
            state_->released_at = Clock::now();
            state_->wake.notify_one();
        }
    }
    state_.reset();
}

namespace {

template <class Change>
void note(const std::shared_ptr<State>& s, Change change) {
    if (!s) return;
    {
        std::lock_guard lock(s->mutex);
        change(s->noted);
    }
    s->wake.notify_one();
}

}  // namespace

void RecordPublisher::set_driven_by(std::optional<std::string> by) const {
    note(state_, [&](Noted& n) { n.driven_by.emplace(std::move(by)); });
}

void RecordPublisher::set_viewer_count(std::uint32_t count) const {
    note(state_, [&](Noted& n) { n.viewer_count = count; });
}

void RecordPublisher::set_input_backpressure(bool flag) const {
    note(state_, [&](Noted& n) { n.input_backpressure = flag; });
}

}  // namespace kiv
