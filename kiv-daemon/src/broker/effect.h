#pragma once
// The effect journal: lets a client resend an operation that carries an op
// id without it taking effect twice. Each effect has a key (session id, op
// id), and once a key is applied its effect is skipped. Durable kinds outlive
// the broker: they are logged as "PENDING {} {} {}" and "DONE {} {}" lines to
// an append-only text file, which a broker bound again on the same path
// replays. "pty" effects live in memory only.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "base/file.h"
#include "base/io_error.h"

namespace kiv {

// Session id of every network effect; terminal sessions are numbered from 1.
inline constexpr std::uint64_t NET_EFFECT_SESSION = 0;

// EffectKey: (session id, op id). The kind is not part of it.
struct EffectKey {
    std::uint64_t session_id = 0;
    std::uint64_t op_id = 0;
    bool operator==(const EffectKey&) const = default;
};

struct EffectKeyHash {
    std::size_t operator()(const EffectKey& k) const noexcept {
        return std::hash<std::uint64_t>{}(k.session_id * 0x9E3779B97F4A7C15ull ^ k.op_id);
    }
};

using EffectKeySet = std::unordered_set<EffectKey, EffectKeyHash>;

// EffectKind: what an effect does; every kind but Pty is durable.
enum class EffectKind { Pty, Spool, Registry, NetDial, NetSend };

// "pty", "spool", "registry", "net-dial", "net-send".
std::string_view effect_kind_name(EffectKind kind);
bool effect_kind_is_durable(EffectKind kind);

// What a replay of journal text found.
struct JournalReplay {
    EffectKeySet applied;                // keys of the complete "DONE" lines
    std::optional<std::size_t> torn_at;  // where an unterminated last line (a torn record) begins
};

// Replays journal text. A record counts only when its line is complete: an
// unterminated last line is a torn write and is ignored, whatever bytes it
// holds. Malformed lines are skipped. Errors: invalid data "a line is not
// valid UTF-8" when a complete line is not.
IoResult<JournalReplay> replay_journal_text(std::string_view text);

// EffectJournal: the applied set and the append handle under one mutex.
// Shared by the broker and its connection threads; never closed.
class EffectJournal {
public:
    using Effect = std::function<IoResult<void>()>;

    // Creates the missing folders of the path (mode 0700), replays the file
    // (a missing file is an empty journal) and opens it for appending,
    // creating it. Neither the read nor the open follows a symbolic link.
    // What was created here is synced into its folder before the call
    // returns, so a record synced later cannot vanish with its file. A torn
    // last line is cut off the file (and the cut synced) before anything is
    // appended, so the bytes of a cut record never become a record of their
    // own.
    // Errors: kind invalid input "effect journal {path} is not a regular
    // file" for a link, folder, FIFO, socket or device at the path; kind
    // invalid data "effect journal {path}: a line is not valid UTF-8";
    // otherwise the folder creation, read, open, folder sync or cut.
    static IoResult<std::shared_ptr<EffectJournal>> open(const std::filesystem::path& path);

    EffectJournal(const EffectJournal&) = delete;
    EffectJournal& operator=(const EffectJournal&) = delete;
    ~EffectJournal();

    // Runs `effect` unless the key is applied. Returns true when this call ran
    // it and recorded it, false when it was applied before (the effect is not
    // run). A delivery of a key whose effect is running in another call waits
    // for that call to end, then answers as a replay, or runs the effect itself
    // when the first one failed. Durable kinds write the pending record before
    // and the done record after a successful effect. A record whose write
    // fails part way is cut back off the file; while that cut fails, nothing
    // more is appended.
    // Errors: the pending write, the effect's own error (unchanged) or the done
    // write; the key then stays unapplied.
    IoResult<bool> apply(EffectKey key, EffectKind kind, const Effect& effect);

    bool is_applied(EffectKey key) const;
    std::size_t applied_count() const;
    // Deliveries waiting now for another delivery of their key to settle.
    std::size_t waiting_count() const;

private:
    // Replays the file at the path; none when it is missing.
    static IoResult<std::optional<JournalReplay>> replay_file(const std::filesystem::path& path);
    EffectJournal(AppendFile file, EffectKeySet applied, std::optional<std::uint64_t> cut_to);
    // Writes text + "\n" and syncs it to storage; the caller holds the mutex.
    IoResult<void> append_line(std::string_view text);
    // Cuts a torn record off the end of the file, if one is there, and syncs
    // the cut; the caller holds the mutex.
    IoResult<void> cut_torn_record();

    mutable std::mutex mutex_;
    std::condition_variable settled_;
    AppendFile file_;
    EffectKeySet applied_;
    EffectKeySet running_;
    std::size_t waiting_ = 0;
    // The length the file is cut back to before the next record: where a
    // torn record begins.
    std::optional<std::uint64_t> cut_to_;
};

}  // namespace kiv
