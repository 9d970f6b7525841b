#pragma once
// The inject worker: the session's side of its translation child, with a
// single thread that performs injections one after another. During an
// injection it owns the input floor: the controller's keystrokes are queued,
// so the injected ones arrive at the terminal in one piece. An injection not
// committed before the commit deadline is a translation fault: the worker
// kills the child and stops; afterwards the session passes both injected
// and operator input through raw.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broker/channel.h"
#include "broker/inputwriter.h"
#include "broker/translation.h"

namespace kiv {

// InjectFloor: whether an injection holds the floor, and the controller bytes
// held back meanwhile, in arrival order.
class InjectFloor {
public:
    // Takes the floor with an empty buffer.
    void open_floor();
    // Appends the bytes and answers true while the floor is held; false otherwise.
    bool buffer_if_open(std::span<const std::uint8_t> bytes);
    // Takes the whole buffer out; when it is empty, releases the floor instead
    // and answers none, so no byte can be left behind.
    std::optional<std::vector<std::uint8_t>> take_or_close();
    bool is_open() const { return open_; }

private:
    bool open_ = false;
    std::vector<std::uint8_t> buffer_;
};

// The floor as the worker and the handlers share it.
struct SharedFloor {
    std::mutex mutex;  // held only to append, open, or take and close
    InjectFloor floor;
};

// One injection: the text the child is given, and the request's bytes for
// raw delivery when the worker can no longer take it.
struct InjectJob {
    std::string text;
    std::vector<std::uint8_t> bytes;
};

// Where the worker reads its commit deadline at each injection.
using DeadlineSource = std::function<DeadlineMs()>;

// Admission to the job queue. Closed by the worker when it stops after a
// fault, under the mutex, so no job can slip in after its last look.
struct JobGate {
    std::mutex mutex;
    bool closed = false;
};

// TranslationWorker: a session's handle on its inject worker. Releasing the
// last handle closes the job queue; the worker then terminates the child and ends.
class TranslationWorker {
public:
    TranslationWorker(Sender<InjectJob> jobs, std::shared_ptr<JobGate> gate, std::shared_ptr<SharedFloor> floor,
                      std::shared_ptr<TranslationProcess> process, std::shared_ptr<std::atomic<bool>> faulted,
                      DeadlineSource deadline);

    // Queues an injection; false when the worker has stopped, and the caller
    // then delivers the bytes raw.
    bool queue_job(InjectJob job);

    // Set once the worker declared a translation fault.
    bool faulted() const { return faulted_->load(std::memory_order_relaxed); }

    // Tells the child that operator input arrived, unless the worker has
    // faulted. Errors of the write are ignored, except a child that takes no
    // byte for the commit deadline: that faults the translation.
    void notify_operator_input();

    SharedFloor& floor() const { return *floor_; }
    const std::shared_ptr<TranslationProcess>& process() const { return process_; }

private:
    Sender<InjectJob> jobs_;
    std::shared_ptr<JobGate> gate_;
    std::shared_ptr<SharedFloor> floor_;
    std::shared_ptr<TranslationProcess> process_;
    std::shared_ptr<std::atomic<bool>> faulted_;
    DeadlineSource deadline_;
};

// Starts the translation program for a session and its inject worker thread,
// after writing the child its init line (a failure there is ignored). A
// program that cannot be started is reported on standard error
// ("TRANSLATION_SPAWN_FAILED:...") and gives none: the session runs raw.
// Errors: those of spawn_thread, for the child's output reader or the
// worker; the child has then been ended again.
IoResult<std::shared_ptr<TranslationWorker>> start_translation(std::string_view endpoint,
                                                               std::shared_ptr<InputWriter> writer,
                                                               const std::string& program,
                                                               DeadlineSource deadline = commit_deadline);

// Whether the worker kept the bytes in its floor (an injection holds it); the
// caller sends them to the input writer itself when not. A null worker keeps
// nothing.
bool dispatch_input(const std::shared_ptr<TranslationWorker>& worker, std::span<const std::uint8_t> bytes);

// Sends the held-back bytes to the input writer and releases the floor; the
// answer is the number of bytes sent on.
std::size_t flush_inject_floor(SharedFloor& floor, InputWriter& writer);

// Marks the worker faulted, reports the reason on standard error and
// terminates the child. Only the call that sets the flag reports.
void fault_translation(std::atomic<bool>& faulted, TranslationProcess& process, std::string_view reason);

// What the inject worker thread holds.
struct InjectWorkerParts {
    std::shared_ptr<InputWriter> writer;
    std::shared_ptr<TranslationProcess> process;
    std::shared_ptr<SharedFloor> floor;
    std::shared_ptr<JobGate> gate;
    Receiver<InjectJob> jobs;
    Receiver<KeyCmd> commands;
    std::shared_ptr<std::atomic<bool>> faulted;
    DeadlineSource deadline;
};

// The worker thread's body: carries out the jobs one at a time in arrival order.
// A job the child could not be given, and every job still queued after a
// fault, goes to the input writer raw rather than being lost.
void inject_worker(InjectWorkerParts parts);

}  // namespace kiv
