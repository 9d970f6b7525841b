#pragma once
// The translation child and its line protocol. A session may name a program
// that turns injected text into key commands: the broker writes it one compact
// JSON object per line (`ToBinary`) and reads back one `KeyCmd` per line,
// which the inject worker turns into terminal input through the key table.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/deadline.h"
#include "base/env.h"
#include "base/io_error.h"
#include "broker/channel.h"

namespace kiv {

namespace proc {
class Child;
class Input;
class Output;
}  // namespace proc

// ---------------------------------------------------------------- lines to the child

// Who the session is: sent once, right after the child starts. `node` is the
// machine label, null on a machine without one.
struct ToBinaryInit {
    std::string endpoint_id;
    std::optional<std::string> node;
};
// One injected text, sent when its injection starts.
struct ToBinaryEvent {
    std::string envelope;
};
// A notice that operator input arrived (never the bytes themselves).
struct ToBinaryInput {};

using ToBinary = std::variant<ToBinaryInit, ToBinaryEvent, ToBinaryInput>;

// The compact JSON of a line, "type" first, without the line's "\n".
// Error: InvalidData when a text is not UTF-8.
IoResult<std::string> to_binary_json(const ToBinary& message);

// ---------------------------------------------------------------- lines from the child

struct KeyCmdKey {
    std::string key;
    bool operator==(const KeyCmdKey&) const = default;
};
struct KeyCmdText {
    std::string text;
    bool operator==(const KeyCmdText&) const = default;
};
struct KeyCmdDelay {
    std::uint64_t delay_ms = 0;
    bool operator==(const KeyCmdDelay&) const = default;
};
// Ends an injection successfully, whatever the value.
struct KeyCmdCommit {
    bool commit = false;
    bool operator==(const KeyCmdCommit&) const = default;
};

using KeyCmd = std::variant<KeyCmdKey, KeyCmdText, KeyCmdDelay, KeyCmdCommit>;

// The report of a line that is valid JSON but no key command.
inline constexpr std::string_view NO_KEY_CMD_TEXT = "data did not match any variant of untagged enum KeyCmd";

// Reads one line as a key command, trying `key`, `text`, `delay_ms` (unsigned
// 64-bit), `commit` (boolean) in that order; the first that fits wins. A
// command fits an object holding its member once with the right type (other
// members are ignored), or an array holding exactly that value.
// Errors: the JSON reader's text for malformed JSON, NO_KEY_CMD_TEXT otherwise.
std::expected<KeyCmd, std::string> parse_keycmd(std::string_view line);

// ---------------------------------------------------------------- key table

// The bytes a key name stands for: a named key (case and surrounding white
// space ignored), a control key ("ctrl+x" or "c-x"), or a single character
// as its UTF-8 bytes (case kept); none for anything else.
std::optional<std::vector<std::uint8_t>> key_bytes_for_name(std::string_view name);

// The control byte of the text after a control prefix: "space" and "@" give
// 00, a letter its code AND 1F, "?" 7F, "[" 1B, "\" 1C, "]" 1D, "^" 1E, "_" 1F;
// none for anything else.
std::optional<std::uint8_t> ctrl_byte_for(std::string_view rest);

// ---------------------------------------------------------------- commit deadline

inline constexpr DeadlineMs DEFAULT_COMMIT_DEADLINE{env_count_fallback(EnvVar::KivInjectCommitDeadlineMs)};

// The deadline a value of KIV_INJECT_COMMIT_DEADLINE_MS gives: an unsigned
// 64-bit decimal number (digits with an optional leading "+"; 0 accepted);
// anything else, or no value, gives 5 s.
DeadlineMs parse_commit_deadline(std::optional<std::string_view> value);
// The deadline from the environment, read at each call.
DeadlineMs commit_deadline();

// ---------------------------------------------------------------- the child

// How `TranslationProcess::terminate` found or left the child.
enum class TerminateOutcome {
    AlreadyReaped,  // an earlier terminate reaped it
    Exited,         // it exited within the grace time after losing its input
    Killed,         // it was still running after the grace time and was killed
};

// TranslationProcess: the running translation child with the write end of its
// input (whose writes take turns, so lines stay whole) and the child itself
// (behind a mutex, so termination runs once). Its output is read by a
// detached thread, started apart from the child so that a caller can tell a
// program that would not start from a thread the broker could not have; it
// puts each key command on its queue and closes that queue when the output
// ends.
class TranslationProcess {
public:
    // Starts the program at `path` (no shell, no search path, no arguments)
    // with piped input and output, the broker's standard error, folder and
    // environment, default signal dispositions, an empty signal mask and only
    // descriptors 0-2. Its output waits for read_commands.
    // Errors: InvalidInput for a path holding NUL; the OS error of creating
    // the pipes or starting the program (NotFound for a missing program).
    static IoResult<std::shared_ptr<TranslationProcess>> spawn(const std::string& path);

    // Starts the output reader, which puts each key command on `commands`.
    // Errors: those of spawn_thread; InvalidInput when it was started before.
    // `commands` is closed either way.
    IoResult<void> read_commands(Sender<KeyCmd> commands);

    // Writes the line and its "\n". A line written after the input was closed
    // is dropped with success. The write never waits without bound: when the
    // child takes no byte for `stall_limit` the write fails with TimedOut.
    // Errors: InvalidData (the message does not serialise), TimedOut, the OS
    // error of the write (BrokenPipe once the child closed its input), and
    // BrokenPipe when the input was closed while the write waited.
    IoResult<void> write_line(const ToBinary& message, DeadlineMs stall_limit);
    IoResult<void> write_line(const ToBinary& message) { return write_line(message, commit_deadline()); }

    // Closes the child's input so that it reads end of input; a write waiting
    // on the child is woken and fails.
    void close_stdin();

    // Closes the input, gives the child 500 ms to exit (polled every 20 ms),
    // then kills it; the child is reaped either way.
    TerminateOutcome terminate();

    pid_t pid() const { return pid_; }

    TranslationProcess(std::unique_ptr<proc::Child> child, std::unique_ptr<proc::Input> input,
                       std::unique_ptr<proc::Output> output);
    TranslationProcess(const TranslationProcess&) = delete;
    TranslationProcess& operator=(const TranslationProcess&) = delete;
    // Terminates a child that was never terminated, so none is left unreaped.
    ~TranslationProcess();

private:
    const pid_t pid_;
    const std::unique_ptr<proc::Input> input_;
    std::mutex output_mutex_;
    std::unique_ptr<proc::Output> output_;  // until read_commands takes it
    std::mutex child_mutex_;
    const std::unique_ptr<proc::Child> child_;
};

}  // namespace kiv
