/*
 * Runs a translation program as a child process, writes it one JSON line per message on its
 * standard input, and turns each UTF-8 line it prints into a key command sent on a queue. spawn
 * forks and execs the program with pipes for its stdin and stdout, and learns of a failed exec
 * through a close-on-exec report pipe. It then starts a reader thread that parses output lines
 * with parse_keycmd until the output ends. write_line serializes under stdin_mutex_ with
 * non-blocking writes bounded by a stall limit; close_stdin wakes such a write through an eventfd
 * before taking that lock, and terminate closes stdin, waits up to 500 ms for an exit, then kills.
 * UTF-8, trimming, key-name and commit-deadline helpers sit alongside.
 */
#include "translation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/child_fds.h"
#include "base/thread.h"
#include "json/parse.h"
#include "json/value.h"
#include "wedge.h"

// Passed to execve so the child gets the daemon's own environment.
extern char** environ;

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- UTF-8

// Length of the well-formed sequence at the start of `s` (its code point in
// `cp`), or 0 with `bad` set to the length of the maximal ill-formed prefix
// (at least 1), which is what one U+FFFD replaces.
std::size_t utf8_seq(std::string_view s, char32_t& cp, std::size_t& bad) {
    // Reads s[0] without a size check: every caller in this file passes a non-empty view.
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    // lo and hi bound only the first continuation byte; narrowing them for E0, ED, F0 and F4
    // rejects overlong forms, surrogates and values above U+10FFFF.
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    char32_t c = 0;
    // C0, C1 and F5 to FF never start a sequence and fall to the final branch with bad = 1.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    // On failure bad = i counts the lead byte plus the continuation bytes accepted so far; for E2
    // 82 41 it is 2, so the 41 is looked at again as a sequence of its own.
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= s.size()) {
            bad = i;
            return 0;
        }
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < lo || b > hi) {
            bad = i;
            return 0;
        }
        // Accumulates six payload bits per byte: for C3 A9, c starts at 0x03 and becomes (0x03 <<
        // 6) | 0x29 = 0xE9.
        c = (c << 6) | (b & 0x3F);
        // Only the first continuation byte has a narrowed range; the rest take the full 80 to BF.
        lo = 0x80;
        hi = 0xBF;
    }
    cp = c;
    return need + 1;
}

// An empty view is valid; the first ill-formed sequence makes the whole text invalid.
bool valid_utf8(std::string_view s) {
    while (!s.empty()) {
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t n = utf8_seq(s, cp, bad);
        if (n == 0) return false;
        s.remove_prefix(n);
    }
    return true;
}

// The code points trim_white treats as white space; everything else, including bytes that are not
// well-formed, counts as content.
bool is_white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// ---------------------------------------------------------------- key commands

// The one value a command's member takes from the line, when the line holds
// it exactly once: as the member of an object, or as the only item of an array.
const json::Value* member_value(const json::Value& v, std::string_view name) {
    // Array items are not matched against the name, so a one-item array answers whichever member
    // is asked for first: in parse_keycmd, ["a"] becomes a key command because "key" is tried
    // before "text".
    if (v.is_array()) return v.size() == 1 ? &v[0] : nullptr;
    if (!v.is_object()) return nullptr;
    const json::Value* found = nullptr;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.key() != name) continue;
        // A member given twice is treated as absent, so parse_keycmd falls through to the next
        // member name.
        if (found != nullptr) return nullptr;  // given twice
        found = &it.value();
    }
    return found;
}

// ---------------------------------------------------------------- descriptors

void close_fd(int& fd) {
    // Resets to -1 so a later close_fd on the same variable, as in PipePair's destructor after an
    // end was taken, does nothing.
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Moves a descriptor to 3 or above, so that placing the child's standard
// descriptors can never overwrite one of its own pipe ends.
IoResult<void> lift_above_stdio(int& fd) {
    if (fd > 2) return {};
    // F_DUPFD_CLOEXEC returns the lowest free descriptor at or above 3 and keeps close-on-exec; on
    // failure fd is unchanged and still owned by the caller.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return io_errno(errno);
    ::close(fd);
    fd = moved;
    return {};
}

// The descriptor pair of a pipe, closed when released unless taken.
struct PipePair {
    // -1 means not held; callers take an end by copying it and setting the field to -1 so the
    // destructor leaves it open.
    int read = -1;
    int write = -1;
    ~PipePair() {
        close_fd(read);
        close_fd(write);
    }
    IoResult<void> open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) < 0) return io_errno(errno);
        read = fds[0];
        write = fds[1];
        // If a lift fails, both ends are still stored, so the destructor closes them.
        if (auto r = lift_above_stdio(read); !r) return r;
        return lift_above_stdio(write);
    }
};

// SIGPIPE held back on this thread for the duration of one pipe write: a
// write to a child that has gone fails with EPIPE instead of killing us.
class SigpipeGuard {
public:
    // Records whether SIGPIPE was already pending before this write, so the destructor only
    // consumes one that the write itself raised.
    SigpipeGuard() {
        sigemptyset(&pipe_set_);
        sigaddset(&pipe_set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    void note_epipe() { got_epipe_ = true; }
    ~SigpipeGuard() {
        // A SIGPIPE raised by the failed write stays pending while blocked and would be delivered
        // as soon as the old mask returns; a zero-timeout sigtimedwait takes it first. One that
        // was pending beforehand is left for the old mask to deliver.
        if (got_epipe_ && !was_pending_) {
            const timespec zero{};
            while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipe_set_{};
    sigset_t old_{};
    bool was_pending_ = false;
    bool got_epipe_ = false;
};

// The forked child, up to exec: async-signal-safe calls only. Standard input
// and output become the pipes, everything from 3 up is closed except the
// report pipe (close-on-exec), dispositions go back to default and the mask
// is emptied last.
[[noreturn]] void run_child(int in_fd, int out_fd, int report_fd, int max_fd, const char* path, char* const argv[]) {
    // Handlers inherited from the daemon must not run in the child, so every disposition goes back
    // to default before the mask is emptied; sigaction simply fails for SIGKILL and SIGSTOP.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    int err = 0;
    // dup2 onto 0 and 1 yields copies without close-on-exec, so they survive exec; because the
    // pipe ends were lifted above 2, neither dup2 can overwrite the other source.
    if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0) err = errno;
    if (err == 0) {
        close_from_three_except(report_fd, max_fd);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(path, argv, environ);
        // Reached only when dup2 or execve failed; the parent reads this errno from the report
        // pipe, and exit code 127 ends the child without running any of the daemon's cleanup.
        err = errno;
    }
    (void)!::write(report_fd, &err, sizeof err);
    ::_exit(127);
}

// ---------------------------------------------------------------- output reader

void handle_line(std::string_view raw, Sender<KeyCmd>& commands, bool& go_on) {
    // A trailing CR is dropped so CRLF output works. Invalid UTF-8 stops the whole reader, a parse
    // failure is logged and skipped, and a refused send also stops reading.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (!valid_utf8(raw)) {
        go_on = false;
        return;
    }
    const std::string_view line = trim_white(raw);
    if (line.empty()) return;
    auto cmd = parse_keycmd(line);
    if (!cmd) {
        write_stderr_line(fmt::format("TRANSLATION_BIN_BAD_LINE: {}: {}\n", cmd.error(), line));
        return;
    }
    if (!commands.try_send(std::move(*cmd))) go_on = false;
}

// Reads the child's output line by line until it ends, a read fails, a line
// is not UTF-8 or nobody takes the commands any more; the queue closes with it.
void keycmd_reader_thread(int fd, Sender<KeyCmd> commands) {
    // pending carries the bytes after the last newline from one read to the next.
    std::string pending;
    std::array<char, 8192> buf{};
    bool go_on = true;
    while (go_on) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // At end of output a last line without a newline is still handled; after a read error
            // it is dropped.
            if (n == 0 && !pending.empty()) handle_line(pending, commands, go_on);
            break;
        }
        pending.append(buf.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        // Handles each complete line in order and stops as soon as go_on clears; after reading
        // "a\nb", "a" is handled and "b" waits for more.
        for (std::size_t nl = pending.find('\n'); go_on && nl != std::string::npos; nl = pending.find('\n', start)) {
            handle_line(std::string_view(pending).substr(start, nl - start), commands, go_on);
            start = nl + 1;
        }
        // Keeps only the unfinished tail so pending does not grow with handled lines.
        pending.erase(0, start);
    }
    ::close(fd);
    commands.reset();
}

}  // namespace

// ---------------------------------------------------------------- lines

IoResult<std::string> to_binary_json(const ToBinary& message) {
    // Every line is a compact JSON object with a "type"; an absent node is written as null, and
    // the input variant carries nothing but its type.
    json::Value v = json::Value::object();
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, ToBinaryInit>) {
                v["type"] = "init";
                v["endpoint_id"] = m.endpoint_id;
                v["node"] = m.node ? json::Value(*m.node) : json::Value(nullptr);
            } else if constexpr (std::is_same_v<M, ToBinaryEvent>) {
                v["type"] = "event";
                v["envelope"] = m.envelope;
            } else {
                v["type"] = "input";
            }
        },
        message);
    auto text = json::to_compact(v);
    // A value that cannot be serialized is reported as InvalidData, and no line is written.
    if (!text) return io_fail(IoKind::InvalidData, text.error());
    return std::move(*text);
}

std::expected<KeyCmd, std::string> parse_keycmd(std::string_view line) {
    // Members are tried in the order key, text, delay_ms, commit, and the first one present
    // exactly once with the right JSON type wins: {"key":"a","text":"b"} gives a key command. A
    // member of the wrong type falls through to the next, and no match gives kNoKeyCmdText.
    auto parsed = json::parse(line, json::Duplicates::keep_top_level);
    if (!parsed) return std::unexpected(parsed.error().text);
    const json::Value& v = *parsed;
    if (const auto* m = member_value(v, "key"); m && m->is_string()) return KeyCmdKey{m->get<std::string>()};
    if (const auto* m = member_value(v, "text"); m && m->is_string()) return KeyCmdText{m->get<std::string>()};
    if (const auto* m = member_value(v, "delay_ms"); m && m->is_number_unsigned())
        return KeyCmdDelay{m->get<std::uint64_t>()};
    if (const auto* m = member_value(v, "commit"); m && m->is_boolean()) return KeyCmdCommit{m->get<bool>()};
    return std::unexpected(std::string(kNoKeyCmdText));
}

// ---------------------------------------------------------------- key table

std::string_view trim_white(std::string_view text) {
    // Walks sequence by sequence; an ill-formed prefix advances by its bad length and counts as
    // content, so it is kept. For "  x\t", first = 2 and last = 3, giving "x"; all-white input
    // leaves first at size and returns an empty view at the end.
    std::size_t first = text.size();
    std::size_t last = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        std::size_t bad = 0;
        std::size_t n = utf8_seq(text.substr(pos), cp, bad);
        const bool white = n != 0 && is_white(cp);
        if (n == 0) n = bad;
        if (!white) {
            if (first == text.size()) first = pos;
            last = pos + n;
        }
        pos += n;
    }
    if (first == text.size()) return text.substr(text.size());
    return text.substr(first, last - first);
}

// Letters map by masking with 0x1F, so 'c' and 'C' both give 0x03; "space" and "@" both give 0x00.
// The only multi-character form is "space".
std::optional<std::uint8_t> ctrl_byte_for(std::string_view rest) {
    if (rest == "space") return 0x00;
    if (rest.size() != 1) return std::nullopt;
    const char c = rest[0];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return static_cast<std::uint8_t>(c & 0x1F);
    switch (c) {
        case '?': return 0x7F;
        case '@': return 0x00;
        case '[': return 0x1B;
        case '\\': return 0x1C;
        case ']': return 0x1D;
        case '^': return 0x1E;
        case '_': return 0x1F;
        default: return std::nullopt;
    }
}

std::optional<std::vector<std::uint8_t>> key_bytes_for_name(std::string_view name) {
    using Bytes = std::vector<std::uint8_t>;
    struct Named {
        std::string_view name;
        std::string_view bytes;
    };
    static constexpr Named kNamed[] = {
        {"enter", "\x0d"},        {"return", "\x0d"},       {"cr", "\x0d"},           {"newline", "\x0a"},
        {"lf", "\x0a"},           {"tab", "\x09"},          {"esc", "\x1b"},          {"escape", "\x1b"},
        {"backspace", "\x7f"},    {"bs", "\x7f"},           {"space", " "},           {"up", "\x1b[A"},
        {"down", "\x1b[B"},       {"right", "\x1b[C"},      {"left", "\x1b[D"},       {"home", "\x1b[H"},
        {"end", "\x1b[F"},        {"pageup", "\x1b[5~"},    {"pgup", "\x1b[5~"},      {"pagedown", "\x1b[6~"},
        {"pgdn", "\x1b[6~"},      {"delete", "\x1b[3~"},    {"del", "\x1b[3~"},       {"insert", "\x1b[2~"},
        {"ins", "\x1b[2~"},
    };
    // Trims, then lower-cases only ASCII letters. It looks in the named table first, then tries
    // the "ctrl+" and "c-" prefixes, and otherwise accepts exactly one well-formed character, sent
    // as the bytes of the trimmed text in its original case.
    const std::string_view trimmed = trim_white(name);
    std::string lower(trimmed);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& k : kNamed) {
        if (lower == k.name) return Bytes(k.bytes.begin(), k.bytes.end());
    }
    std::string_view rest;
    // "Ctrl+C" becomes "ctrl+c", so rest is "c" and the result is 0x03; a bare "c-" leaves rest
    // empty, and ctrl_byte_for rejects it.
    if (lower.starts_with("ctrl+")) {
        rest = std::string_view(lower).substr(5);
    } else if (lower.starts_with("c-")) {
        rest = std::string_view(lower).substr(2);
    } else {
        if (trimmed.empty()) return std::nullopt;
        char32_t cp = 0;
        std::size_t bad = 0;
        // Text of more than one character fails here: for "ab", utf8_seq returns 1, not 2.
        if (utf8_seq(trimmed, cp, bad) != trimmed.size()) return std::nullopt;
        return Bytes(trimmed.begin(), trimmed.end());
    }
    if (auto b = ctrl_byte_for(rest)) return Bytes{*b};
    return std::nullopt;
}

// ---------------------------------------------------------------- commit deadline

DeadlineMs parse_commit_deadline(std::optional<std::string_view> value) {
    // Absence, an empty value, a lone '+', any non-digit, or a number beyond 64 bits all give the
    // default. "+250" gives 250 ms, and "99999999999999999999" overflows from_chars and gives the
    // default.
    if (!value) return kDefaultCommitDeadline;
    std::string_view text = *value;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return kDefaultCommitDeadline;
    for (char c : text) {
        if (c < '0' || c > '9') return kDefaultCommitDeadline;
    }
    std::uint64_t ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc() || end != text.data() + text.size()) return kDefaultCommitDeadline;
    return DeadlineMs(ms);
}

DeadlineMs commit_deadline() {
    // Read on each call, so a change to the environment takes effect at the next call.
    const char* raw = std::getenv("KIV_INJECT_COMMIT_DEADLINE_MS");
    if (raw == nullptr) return kDefaultCommitDeadline;
    return parse_commit_deadline(std::string_view(raw));
}

// Saturates instead of overflowing: when d is at least the milliseconds left before
// time_point::max, that maximum is returned. d = UINT64_MAX therefore means no deadline.
Clock::time_point deadline_after(Clock::time_point now, DeadlineMs d) {
    const auto room = Clock::time_point::max() - now;
    const auto room_ms = std::chrono::duration_cast<std::chrono::milliseconds>(room).count();
    if (room_ms <= 0 || d.count() >= static_cast<std::uint64_t>(room_ms)) return Clock::time_point::max();
    return now + std::chrono::milliseconds(static_cast<std::int64_t>(d.count()));
}

// ---------------------------------------------------------------- the child

IoResult<std::shared_ptr<TranslationProcess>> TranslationProcess::spawn(const std::string& path,
                                                                       Sender<KeyCmd> commands) {
    // c_str would end the path at the first NUL, so the child would exec a different path.
    if (path.find('\0') != std::string::npos)
        return io_fail(IoKind::InvalidInput, "translation program path holds a NUL byte");
    PipePair input;
    PipePair output;
    if (auto r = input.open(); !r) return std::unexpected(r.error());
    if (auto r = output.open(); !r) return std::unexpected(r.error());
    // Not owned by any PipePair, so each failure path after this closes it by hand; being
    // non-blocking, the wake write in close_stdin can never hang.
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return io_errno(errno);

    PipePair report;  // carries the errno of a failed exec back from the child
    if (auto r = report.open(); !r) {
        ::close(wake);
        return std::unexpected(r.error());
    }
    // execve wants non-const char*, so argv points into a modifiable copy of the path.
    std::string arg0 = path;
    char* argv[] = {arg0.data(), nullptr};
    // Every signal stays blocked from the fork until the child has put its
    // dispositions back to default, so no handler of ours runs in the child.
    sigset_t all;
    sigset_t old_mask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old_mask);
    // Taken before the fork so the child only closes descriptors and does no further lookups.
    const int max_fd = descriptor_limit();
    const pid_t pid = ::fork();
    if (pid == 0) run_child(input.read, output.write, report.write, max_fd, path.c_str(), argv);
    // Saved at once because pthread_sigmask may change errno before the failure is reported.
    const int fork_err = errno;
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (pid < 0) {
        ::close(wake);
        return io_errno(fork_err);
    }
    // The parent drops its write end, so the read below sees end of file as soon as exec closes
    // the child's close-on-exec copy.
    close_fd(report.write);
    int exec_err = 0;
    ssize_t got = 0;
    do {
        got = ::read(report.read, &exec_err, sizeof exec_err);
    } while (got < 0 && errno == EINTR);
    // Bytes mean the child reported a failed exec; it is reaped here so no zombie is left. End of
    // file means the exec succeeded.
    if (got > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ::close(wake);
        return io_errno(exec_err);
    }
    // The parent must not keep the child's ends: with output.write open here, the reader would
    // never see end of file after the child exits.
    close_fd(input.read);
    close_fd(output.write);
    // Only our end of the child's input is non-blocking: writes wait in poll,
    // bounded, never in the kernel.
    const int flags = ::fcntl(input.write, F_GETFL);
    if (flags >= 0) ::fcntl(input.write, F_SETFL, flags | O_NONBLOCK);

    // The object owns input.write from here on; clearing the PipePair fields keeps their
    // destructors from closing what was handed over.
    auto process = std::make_shared<TranslationProcess>(pid, input.write, wake);
    input.write = -1;
    const int out_fd = output.read;
    output.read = -1;
    // The reader thread owns out_fd and closes it when it ends.
    spawn_thread([out_fd, commands = std::move(commands)]() mutable {
        keycmd_reader_thread(out_fd, std::move(commands));
    });
    return process;
}

TranslationProcess::TranslationProcess(pid_t pid, int stdin_fd, int wake_fd)
    : pid_(pid), stdin_fd_(stdin_fd), wake_fd_(wake_fd) {}

// terminate may block for up to 500 ms before killing; the wake descriptor is closed after it
// because close_stdin still writes to it.
TranslationProcess::~TranslationProcess() {
    (void)terminate();
    close_fd(wake_fd_);
}

// Serializes before taking the lock so the lock covers only the write. Once close_stdin has run, a
// write does nothing and returns success.
IoResult<void> TranslationProcess::write_line(const ToBinary& message, DeadlineMs stall_limit) {
    auto text = to_binary_json(message);
    if (!text) return std::unexpected(text.error());
    text->push_back('\n');
    std::lock_guard lock(stdin_mutex_);
    if (stdin_fd_ < 0) return {};
    return write_all(*text, stall_limit);
}

// stall_limit bounds time without progress, not the whole write: the deadline restarts after every
// partial write. EAGAIN leads to a poll on both the pipe and the wake descriptor.
IoResult<void> TranslationProcess::write_all(std::string_view bytes, DeadlineMs stall_limit) {
    SigpipeGuard guard;
    auto deadline = deadline_after(Clock::now(), stall_limit);
    while (!bytes.empty()) {
        const ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            deadline = deadline_after(Clock::now(), stall_limit);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            if (errno == EPIPE) guard.note_epipe();
            return io_errno(errno);
        }
        const auto now = Clock::now();
        if (now >= deadline) return io_fail(IoKind::TimedOut, "translation child stopped reading its input");
        // Rounded up so 0.4 ms left waits 1 ms instead of polling with 0 in a busy loop; each wait
        // is capped at 60 s and the deadline is checked again.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd fds[2] = {{stdin_fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
        const int timeout = left > 60000 ? 60000 : static_cast<int>(left);
        const int r = ::poll(fds, 2, timeout);
        if (r < 0 && errno != EINTR) return io_errno(errno);
        // The eventfd becomes readable once close_stdin has written to it, ending the wait as a
        // broken pipe.
        if (r > 0 && (fds[1].revents & POLLIN) != 0)
            return io_fail(IoKind::BrokenPipe, "translation input closed");
    }
    return {};
}

void TranslationProcess::close_stdin() {
    // Wake a write that waits on the child first, or it would hold the lock
    // until its stall limit.
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
    std::lock_guard lock(stdin_mutex_);
    close_fd(stdin_fd_);
}

TerminateOutcome TranslationProcess::terminate() {
    // Closing stdin first lets a child that exits on end of input do so inside the 500 ms, which
    // is polled every 20 ms.
    close_stdin();
    std::lock_guard lock(child_mutex_);
    // Later calls, including the one from the destructor, see reaped_ and neither wait nor signal
    // again.
    if (reaped_) return TerminateOutcome::AlreadyReaped;
    const auto until = Clock::now() + std::chrono::milliseconds(500);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return TerminateOutcome::Exited;
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == ECHILD) {
                // Reaped elsewhere (SIGCHLD ignored): the number may already
                // name another process, so it is not killed.
                reaped_ = true;
                return TerminateOutcome::Exited;
            }
            // Any other waitpid error leads on to the kill and the blocking wait.
            break;
        }
        if (Clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    (void)::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return TerminateOutcome::Killed;
}

// Well-formed sequences are copied as they are, and each maximal ill-formed prefix becomes one
// U+FFFD (three bytes): E2 82 41 becomes U+FFFD followed by "A".
std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t n = utf8_seq(s, cp, bad);
        if (n != 0) {
            out.append(s.substr(0, n));
            s.remove_prefix(n);
        } else {
            out.append("\xEF\xBF\xBD");
            s.remove_prefix(bad);
        }
    }
    return out;
}

}  // namespace kiv
