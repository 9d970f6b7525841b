/*
 * Carries the broker's side of the translation child's line protocol. write_line turns a ToBinary
 * message into one compact JSON line and writes it to the child's input within a stall limit.
 * read_commands takes the child's output, once, and gives it to a thread that splits it into
 * lines, parses each with parse_keycmd and puts the commands on a queue, closing the queue when it
 * stops. key_bytes_for_name and ctrl_byte_for turn a key name from a command into terminal bytes.
 * terminate closes the input, polls for an exit, then kills and reaps the child.
 */
#include "broker/translation.h"

#include <array>
#include <cerrno>
#include <thread>

#include "base/diag.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "broker/wedge_trace.h"
#include "json/parse.h"
#include "json/value.h"
#include "proc/proc.h"

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- key commands

// The one value a command's member takes from the line, when the line holds
// it exactly once: as the member of an object, or as the only item of an array.
const json::Value* member_value(const json::Value& v, std::string_view name) {
    // An array fits any asked name when it has exactly one item, so ["x"] fits "key" and [5] fits
    // "delay_ms".
    if (v.is_array()) return v.size() == 1 ? &v[0] : nullptr;
    if (!v.is_object()) return nullptr;
    const json::Value* found = nullptr;
    // The parser keeps top-level duplicates, so every member is scanned: a name given twice
    // matches nothing rather than either value.
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.key() != name) continue;
        if (found != nullptr) return nullptr;  // given twice
        found = &it.value();
    }
    return found;
}

// ---------------------------------------------------------------- output reader

void handle_line(std::string_view raw, Sender<KeyCmd>& commands, bool& go_on) {
    // Drops one trailing CR, so CRLF lines read like LF lines.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // A line that is not UTF-8 ends the whole reader, not just that line.
    if (!is_valid_utf8(raw)) {
        go_on = false;
        return;
    }
    const std::string_view line = trim_unicode(raw);
    if (line.empty()) return;
    auto cmd = parse_keycmd(line);
    if (!cmd) {
        // A line that is not a command is reported and skipped; reading goes on.
        write_diag_line("TRANSLATION_BIN_BAD_LINE: {}: {}", cmd.error(), line);
        return;
    }
    // A command the queue does not take ends the reader.
    if (!commands.try_send(std::move(*cmd))) go_on = false;
}

// Reads the child's output line by line until it ends, a read fails, a line
// is not UTF-8 or nobody takes the commands any more; the queue closes with it.
void keycmd_reader_thread(std::shared_ptr<proc::Output> output, Sender<KeyCmd> commands) {
    std::string pending;
    std::array<char, 8192> buf{};
    bool go_on = true;
    while (go_on) {
        const auto n = output->read(buf);
        // At end of output, a last line without "\n" is still handled; after a failed read it is
        // dropped.
        if (!n || *n == 0) {
            if (n && !pending.empty()) handle_line(pending, commands, go_on);
            break;
        }
        pending.append(buf.data(), *n);
        std::size_t start = 0;
        // Example: pending "a\nb\nc" handles "a" and "b", leaving start at 4, so "c" waits for the
        // next read; a line that stops the reader leaves the rest unhandled.
        for (std::size_t nl = pending.find('\n'); go_on && nl != std::string::npos; nl = pending.find('\n', start)) {
            handle_line(std::string_view(pending).substr(start, nl - start), commands, go_on);
            start = nl + 1;
        }
        pending.erase(0, start);
    }
    // Dropping the sender before the thread ends closes the queue, so its receiver sees the end.
    output.reset();
    commands.reset();
}

}  // namespace

// ---------------------------------------------------------------- lines

IoResult<std::string> to_binary_json(const ToBinary& message) {
    json::Value v = json::Value::object();
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, ToBinaryInit>) {
                v["type"] = "init";
                v["endpoint_id"] = m.endpoint_id;
                // An absent node is written as null, so "node" is always present.
                v["node"] = m.node ? json::Value(*m.node) : json::Value(nullptr);
            } else if constexpr (std::is_same_v<M, ToBinaryEvent>) {
                v["type"] = "event";
                v["envelope"] = m.envelope;
            } else {
                // An input notice carries nothing but its type.
                v["type"] = "input";
            }
        },
        message);
    auto text = json::to_compact(v);
    // A serialisation failure is reported as InvalidData.
    if (!text) return io_fail(IoKind::InvalidData, text.error());
    return std::move(*text);
}

std::expected<KeyCmd, std::string> parse_keycmd(std::string_view line) {
    // Top-level duplicates are kept so that member_value can refuse a member given twice.
    auto parsed = json::parse(line, json::Duplicates::keep_top_level);
    if (!parsed) return std::unexpected(parsed.error().text);
    const json::Value& v = *parsed;
    // The order decides mixed lines: {"key":"a","text":"b"} gives the key command.
    if (const auto* m = member_value(v, "key"); m && m->is_string()) return KeyCmdKey{m->get<std::string>()};
    if (const auto* m = member_value(v, "text"); m && m->is_string()) return KeyCmdText{m->get<std::string>()};
    // Only an unsigned number fits, so a negative delay falls through to the next variants.
    if (const auto* m = member_value(v, "delay_ms"); m && m->is_number_unsigned())
        return KeyCmdDelay{m->get<std::uint64_t>()};
    if (const auto* m = member_value(v, "commit"); m && m->is_boolean()) return KeyCmdCommit{m->get<bool>()};
    return std::unexpected(std::string(NO_KEY_CMD_TEXT));
}

// ---------------------------------------------------------------- key table

std::optional<std::uint8_t> ctrl_byte_for(std::string_view rest) {
    // "space" is checked before the length test, as it is the only name longer than one character.
    if (rest == "space") return 0x00;
    if (rest.size() != 1) return std::nullopt;
    const char c = rest[0];
    // Masking with 1F maps 'c' (63) and 'C' (43) both to 03.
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
    static constexpr Named NAMED[] = {
        {"enter", "\x0d"},        {"return", "\x0d"},       {"cr", "\x0d"},           {"newline", "\x0a"},
        {"lf", "\x0a"},           {"tab", "\x09"},          {"esc", "\x1b"},          {"escape", "\x1b"},
        {"backspace", "\x7f"},    {"bs", "\x7f"},           {"space", " "},           {"up", "\x1b[A"},
        {"down", "\x1b[B"},       {"right", "\x1b[C"},      {"left", "\x1b[D"},       {"home", "\x1b[H"},
        {"end", "\x1b[F"},        {"pageup", "\x1b[5~"},    {"pgup", "\x1b[5~"},      {"pagedown", "\x1b[6~"},
        {"pgdn", "\x1b[6~"},      {"delete", "\x1b[3~"},    {"del", "\x1b[3~"},       {"insert", "\x1b[2~"},
        {"ins", "\x1b[2~"},
    };
    // The trimmed text keeps its case for the single-character branch; only ASCII letters are
    // lowered for matching.
    const std::string_view trimmed = trim_unicode(name);
    std::string lower(trimmed);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& k : NAMED) {
        if (lower == k.name) return Bytes(k.bytes.begin(), k.bytes.end());
    }
    std::string_view rest;
    // Prefixes match the lowered text, so "Ctrl+A" and "C-a" both reach ctrl_byte_for as "a".
    if (lower.starts_with("ctrl+")) {
        rest = std::string_view(lower).substr(5);
    } else if (lower.starts_with("c-")) {
        rest = std::string_view(lower).substr(2);
    } else {
        if (trimmed.empty()) return std::nullopt;
        const Utf8Step step = decode_utf8(trimmed);
        // Exactly one UTF-8 character: "é" (two bytes) passes, "ab" fails as the first step covers
        // one byte of two.
        if (!step.valid || step.len != trimmed.size()) return std::nullopt;
        return Bytes(trimmed.begin(), trimmed.end());
    }
    // A bare "ctrl+" leaves rest empty, which ctrl_byte_for refuses.
    if (auto b = ctrl_byte_for(rest)) return Bytes{*b};
    return std::nullopt;
}

// ---------------------------------------------------------------- commit deadline

DeadlineMs parse_commit_deadline(std::optional<std::string_view> value) {
    return DeadlineMs(env_count_of(EnvVar::KivInjectCommitDeadlineMs, value));
}

DeadlineMs commit_deadline() { return DeadlineMs(env_count(EnvVar::KivInjectCommitDeadlineMs)); }

// ---------------------------------------------------------------- the child

IoResult<std::shared_ptr<TranslationProcess>> TranslationProcess::spawn(const std::string& path) {
    // A path holding NUL cannot be handed on whole as a C string, so it is refused before anything
    // starts.
    if (path.find('\0') != std::string::npos)
        return io_fail(IoKind::InvalidInput, "translation program path holds a NUL byte");
    auto spawned = proc::spawn({path});
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    return std::make_shared<TranslationProcess>(std::move(spawned->child), std::move(spawned->input),
                                                std::move(spawned->output));
}

IoResult<void> TranslationProcess::read_commands(Sender<KeyCmd> commands) {
    // Shared, not unique: a thread body must be copyable.
    std::shared_ptr<proc::Output> output;
    {
        std::lock_guard lock(output_mutex_);
        // Moving the output out under the mutex lets only the first call have it; later calls find
        // it null.
        output = std::move(output_);
    }
    // The sender is dropped on return here, which closes the queue as promised.
    if (!output) return io_fail(IoKind::InvalidInput, "the translation output reader was started before");
    return spawn_thread("translation output reader",
                        [output = std::move(output), commands = std::move(commands)]() mutable {
                            keycmd_reader_thread(std::move(output), std::move(commands));
                        });
}

TranslationProcess::TranslationProcess(std::unique_ptr<proc::Child> child, std::unique_ptr<proc::Input> input,
                                       std::unique_ptr<proc::Output> output)
    : pid_(child->pid()), input_(std::move(input)), output_(std::move(output)), child_(std::move(child)) {}

// After an earlier terminate this returns AlreadyReaped and kills nothing.
TranslationProcess::~TranslationProcess() { (void)terminate(); }

IoResult<void> TranslationProcess::write_line(const ToBinary& message, DeadlineMs stall_limit) {
    auto text = to_binary_json(message);
    if (!text) return std::unexpected(text.error());
    text->push_back('\n');
    // A line after the input was closed is dropped: false is no error here.
    auto written = input_->write_all(*text, stall_limit);
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
}

void TranslationProcess::close_stdin() { input_->close(); }

TerminateOutcome TranslationProcess::terminate() {
    // Closing the input first lets the child see end of input and exit by itself within the grace
    // time.
    close_stdin();
    // The mutex makes concurrent terminate calls take turns, so the child is reaped by one of
    // them.
    std::lock_guard lock(child_mutex_);
    if (child_->reaped()) return TerminateOutcome::AlreadyReaped;
    const auto until = Clock::now() + std::chrono::milliseconds(500);
    for (;;) {
        // A value of true means it exited, false that it still runs; an error is taken below.
        auto ended = child_->try_wait();
        if (ended && *ended) return TerminateOutcome::Exited;
        if (!ended) {
            // Reaped elsewhere (SIGCHLD ignored): the number may already
            // name another process, so it is not killed.
            if (child_->reaped()) return TerminateOutcome::Exited;
            // A failed poll on a child not reaped falls through to kill and wait.
            break;
        }
        // With 500 ms of grace polled every 20 ms, the child is looked at about 25 times before it
        // is killed.
        if (Clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    (void)child_->kill();
    (void)child_->wait();
    return TerminateOutcome::Killed;
}

}  // namespace kiv
