/*
 * Runs one translation child per session and feeds it injections, one at a time, from a dedicated
 * worker thread. start_translation spawns the child, starts its command reader, writes the init
 * line and launches inject_worker. The session gets back a TranslationWorker, which shares the
 * floor, job gate, faulted flag and process with the worker. For each job the worker opens the
 * floor, writes the event to the child, carries out the key commands the child sends back until a
 * commit, then flushes the operator bytes that dispatch_input held back. A failed write or a
 * missed deadline faults the translation; the worker then closes the gate, drains the queued jobs
 * raw and ends.
 */
#include "broker/inject.h"

#include <chrono>
#include <thread>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "base/diag.h"
#include "base/thread.h"
#include "broker/wedge_trace.h"
#include "store/roster.h"

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;

// After a fault the worker takes no more jobs: the gate closes first, so
// handlers see the refusal and go raw, and the jobs already queued are
// delivered raw here rather than lost.
void stop_taking_jobs(InjectWorkerParts& parts) {
    {
        // queue_job checks the flag and sends under this same mutex, so once the flag is set no
        // later job can land, and the drain below sees every job that was admitted.
        std::lock_guard lock(parts.gate->mutex);
        parts.gate->closed = true;
    }
    while (auto job = parts.jobs.try_recv()) parts.writer->send(std::move(job->bytes));
}

// Sleeps for delay_ms but never past the deadline. With 200 ms left, a 500 ms delay sleeps 200 ms;
// with the deadline already passed it returns at once.
void sleep_within(std::uint64_t delay_ms, Clock::time_point deadline) {
    const auto now = Clock::now();
    if (now >= deadline) return;
    const auto remaining = deadline - now;
    const auto remaining_ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
    // The remaining time is truncated to whole milliseconds for the comparison; when the delay
    // exceeds it, the exact remaining duration is slept instead.
    if (delay_ms > static_cast<std::uint64_t>(remaining_ms)) {
        std::this_thread::sleep_for(remaining);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<std::int64_t>(delay_ms)));
    }
}

// Carries out the key commands of one injection until a commit (true) or
// until the deadline passes or the child's output ends (false).
bool run_commands(InjectWorkerParts& parts, Clock::time_point deadline) {
    // The deadline is checked before each command, so a stream of keys or delays cannot stretch
    // the injection past it.
    for (;;) {
        if (Clock::now() >= deadline) {
            print_component_trace("inject_worker: DEADLINE elapsed (no commit) \u2192 break \u2192 flush+fault");
            return false;
        }
        // Fails with Timeout at the deadline, or with Disconnected once the child's command stream
        // has ended.
        auto cmd = parts.commands.recv_until(deadline);
        if (!cmd) {
            print_component_trace(
                fmt::format("inject_worker: cmd_rx ended ({}) \u2192 no commit \u2192 flush+fault",
                            cmd.error() == RecvError::Timeout ? "Timeout" : "Disconnected"));
            return false;
        }
        bool committed = false;
        std::visit(
            [&](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, KeyCmdKey>) {
                    // When key_bytes_for_name gives no bytes for the name, the command is skipped
                    // and the loop goes on.
                    if (auto bytes = key_bytes_for_name(c.key)) parts.writer->send(std::move(*bytes));
                } else if constexpr (std::is_same_v<C, KeyCmdText>) {
                    parts.writer->send(std::vector<std::uint8_t>(c.text.begin(), c.text.end()));
                } else if constexpr (std::is_same_v<C, KeyCmdDelay>) {
                    // The delay is clipped to the deadline, so the next pass finds it elapsed
                    // rather than overshooting.
                    sleep_within(c.delay_ms, deadline);
                } else {
                    // Any command kind not matched above ends the injection as committed.
                    print_component_trace("inject_worker: COMMIT received \u2192 flush+release");
                    committed = true;
                }
            },
            *cmd);
        if (committed) return true;
    }
}

}  // namespace

// ---------------------------------------------------------------- floor

void InjectFloor::open_floor() {
    buffer_.clear();
    open_ = true;
}

bool InjectFloor::buffer_if_open(std::span<const std::uint8_t> bytes) {
    if (!open_) return false;
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return true;
}

// The floor is released only when a take finds nothing. Example: a take returns 10 bytes, a
// handler then appends 3, the next take returns those 3, and only the third take closes the floor.
std::optional<std::vector<std::uint8_t>> InjectFloor::take_or_close() {
    if (buffer_.empty()) {
        open_ = false;
        return std::nullopt;
    }
    std::vector<std::uint8_t> taken;
    taken.swap(buffer_);
    return taken;
}

// ---------------------------------------------------------------- worker handle

TranslationWorker::TranslationWorker(Sender<InjectJob> jobs, std::shared_ptr<JobGate> gate,
                                     std::shared_ptr<SharedFloor> floor, std::shared_ptr<TranslationProcess> process,
                                     std::shared_ptr<std::atomic<bool>> faulted, DeadlineSource deadline)
    : jobs_(std::move(jobs)),
      gate_(std::move(gate)),
      floor_(std::move(floor)),
      process_(std::move(process)),
      faulted_(std::move(faulted)),
      deadline_(std::move(deadline)) {}

// Checked and sent under the gate mutex, so this cannot interleave with stop_taking_jobs closing
// the gate and draining; a failed try_send also answers false.
bool TranslationWorker::queue_job(InjectJob job) {
    std::lock_guard lock(gate_->mutex);
    if (gate_->closed) return false;
    return jobs_.try_send(std::move(job)).has_value();
}

void TranslationWorker::notify_operator_input() {
    if (faulted()) return;
    auto written = process_->write_line(ToBinaryInput{}, deadline_());
    // Only a timeout faults the translation; any other write error is ignored.
    if (!written && written.error().kind == IoKind::TimedOut)
        fault_translation(*faulted_, *process_, "stdin write failed");
}

// ---------------------------------------------------------------- operations

IoResult<std::shared_ptr<TranslationWorker>> start_translation(std::string_view endpoint,
                                                               std::shared_ptr<InputWriter> writer,
                                                               const std::string& program, DeadlineSource deadline) {
    // A spawn failure is not an error: a null worker makes dispatch_input keep nothing, so the
    // session runs raw.
    auto spawned = TranslationProcess::spawn(program);
    if (!spawned) {
        write_diag_line("TRANSLATION_SPAWN_FAILED:{}: {} \u2014 degrading to raw inject", program,
                        spawned.error().fmt());
        return nullptr;
    }
    // The last holder of the process terminates and reaps the child, also on
    // the ways out below.
    std::shared_ptr<TranslationProcess> process = std::move(*spawned);
    auto [cmd_tx, cmd_rx] = unbounded_channel<KeyCmd>();
    if (auto reading = process->read_commands(std::move(cmd_tx)); !reading)
        return std::unexpected(std::move(reading.error()));
    (void)process->write_line(ToBinaryInit{std::string(endpoint), machine_label()}, deadline());

    auto floor = std::make_shared<SharedFloor>();
    auto faulted = std::make_shared<std::atomic<bool>>(false);
    auto gate = std::make_shared<JobGate>();
    // The sender goes into the handle and the receiver to the worker; once the last handle is
    // released, the worker's recv fails and it terminates the child.
    auto [job_tx, job_rx] = unbounded_channel<InjectJob>();

    auto parts = std::make_shared<InjectWorkerParts>(InjectWorkerParts{
        writer, process, floor, gate, std::move(job_rx), std::move(cmd_rx), faulted, deadline});
    // The thread moves the parts out of the shared holder and releases it, so the receivers and
    // process references live exactly as long as inject_worker runs.
    auto started = spawn_thread("inject worker", [parts]() mutable {
        InjectWorkerParts own = std::move(*parts);
        parts.reset();
        inject_worker(std::move(own));
    });
    if (!started) return std::unexpected(std::move(started.error()));
    return std::make_shared<TranslationWorker>(std::move(job_tx), std::move(gate), std::move(floor),
                                               std::move(process), std::move(faulted), std::move(deadline));
}

// Buffering happens under the same mutex that flush_inject_floor takes, so each chunk either joins
// the buffer before a take or finds the floor closed and goes direct.
bool dispatch_input(const std::shared_ptr<TranslationWorker>& worker, std::span<const std::uint8_t> bytes) {
    bool buffered = false;
    if (worker) {
        SharedFloor& floor = worker->floor();
        std::lock_guard lock(floor.mutex);
        buffered = floor.floor.buffer_if_open(bytes);
    }
    print_component_trace(fmt::format(
        "dispatch_input: {} bytes \u2192 buffered_in_floor={} (false = passes straight to write_input)", bytes.size(),
        buffered ? "true" : "false"));
    return buffered;
}

// The floor stays open until a take finds the buffer empty, so bytes that arrive during the flush
// are buffered and sent after the earlier ones rather than overtaking them on the direct path.
std::size_t flush_inject_floor(SharedFloor& floor, InputWriter& writer) {
    std::size_t total = 0;
    for (;;) {
        std::optional<std::vector<std::uint8_t>> taken;
        {
            std::lock_guard lock(floor.mutex);
            taken = floor.floor.take_or_close();
        }
        if (!taken) break;
        total += taken->size();
        writer.send(std::move(*taken));
    }
    print_component_trace(fmt::format(
        "flush_inject_floor: enqueued {} buffered controller bytes to InputWriter (0 = nothing was buffered/flushed)",
        total));
    return total;
}

// exchange returns the previous value, so only the first caller reports; the child is terminated
// on every call.
void fault_translation(std::atomic<bool>& faulted, TranslationProcess& process, std::string_view reason) {
    if (!faulted.exchange(true, std::memory_order_relaxed)) {
        write_diag_line("TRANSLATION_FAULT: {} \u2014 terminating binary, reverting to raw inject", reason);
    }
    (void)process.terminate();
}

void inject_worker(InjectWorkerParts parts) {
    for (;;) {
        // Fails once every sender is gone, meaning the last handle was released.
        auto job = parts.jobs.recv();
        if (!job) {
            (void)parts.process->terminate();
            return;
        }
        if (parts.faulted->load(std::memory_order_relaxed)) {
            // Faulted by a handler's stalled write since this job was queued.
            parts.writer->send(std::move(job->bytes));
            stop_taking_jobs(parts);
            return;
        }
        // Commands left over from an earlier injection are discarded so they are not carried out
        // for this one.
        while (parts.commands.try_recv()) {
        }
        {
            // The floor is opened before the event is written, so operator bytes that arrive while
            // the child types are held back.
            std::lock_guard lock(parts.floor->mutex);
            parts.floor->floor.open_floor();
        }
        print_component_trace("inject_worker: FLOOR OPEN (operator input now buffers; deadline armed)");

        // The deadline is read once per injection and bounds both the event write and the wait for
        // a commit.
        const DeadlineMs limit = parts.deadline();
        if (!parts.process->write_line(ToBinaryEvent{std::move(job->text)}, limit)) {
            // The child never took this injection and no key of it will be
            // carried out, so its bytes go raw, ahead of the operator bytes
            // held back since the floor opened.
            parts.writer->send(std::move(job->bytes));
            // The job's bytes go first, then the held-back operator bytes, keeping arrival order
            // at the terminal.
            flush_inject_floor(*parts.floor, *parts.writer);
            fault_translation(*parts.faulted, *parts.process, "stdin write failed");
            stop_taking_jobs(parts);
            return;
        }
        // The commit deadline counts from the end of the event write.
        const bool committed = run_commands(parts, deadline_after(Clock::now(), limit));
        // The floor is flushed and released on both outcomes before the result is judged.
        flush_inject_floor(*parts.floor, *parts.writer);
        if (!committed) {
            fault_translation(*parts.faulted, *parts.process, "no {commit} within INJECT_COMMIT_DEADLINE");
            stop_taking_jobs(parts);
            return;
        }
    }
}

}  // namespace kiv
