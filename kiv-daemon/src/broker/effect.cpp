#include "broker/effect.h"

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/utf8.h"

namespace kiv {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> tokens(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The error with `context` before its text, as io_errno(err, context) words it.
IoError in_context(IoError error, std::string_view context) {
    error.text = fmt::format("{}: {}", context, error.text);
    return error;
}

// Whether a read or open refused the path for not naming a regular file: a
// symbolic link (never followed: appending through one would write to
// whatever file it names), a folder, a FIFO or a device.
bool refused_as_not_regular(const IoError& error) {
    return error.os_code == ELOOP || error.os_code == EISDIR ||
           (error.kind == IoKind::InvalidInput && error.os_code == 0);
}

// Has the entries of `folder` ("" is the current folder) synced to storage.
IoResult<void> sync_entries(const std::filesystem::path& folder) {
    auto synced = sync_folder(folder);
    if (synced) return {};
    const std::string shown = folder.empty() ? std::string(".") : folder.string();
    return std::unexpected(in_context(std::move(synced.error()), fmt::format("sync {}", shown)));
}

// Creates the missing folders of `folder`, private and synced in place like
// every data folder.
IoResult<void> create_folders(const std::filesystem::path& folder) {
    if (auto made = create_private_dirs(folder); !made) {
        return std::unexpected(in_context(std::move(made.error()), fmt::format("create {}", folder.string())));
    }
    return {};
}

IoError not_a_journal(const std::filesystem::path& path) {
    return IoError::make(IoKind::InvalidInput, fmt::format("effect journal {} is not a regular file", path.string()));
}

}  // namespace

std::string_view effect_kind_name(EffectKind kind) {
    switch (kind) {
        case EffectKind::Pty: return "pty";
        case EffectKind::Spool: return "spool";
        case EffectKind::Registry: return "registry";
        case EffectKind::NetDial: return "net-dial";
        case EffectKind::NetSend: return "net-send";
    }
    return "pty";
}

bool effect_kind_is_durable(EffectKind kind) { return kind != EffectKind::Pty; }

IoResult<JournalReplay> replay_journal_text(std::string_view text) {
    JournalReplay out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        std::size_t nl = text.find('\n', pos);
        bool complete = nl != std::string_view::npos;
        std::string_view line = text.substr(pos, complete ? nl - pos : std::string_view::npos);
        pos = complete ? nl + 1 : text.size();
        if (!complete) {
            // A torn last record must not count: its done line may be cut
            // short, in the middle of a character too.
            out.torn_at = start;
            break;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!is_valid_utf8(line)) return io_fail(IoKind::InvalidData, "a line is not valid UTF-8");
        auto toks = tokens(line);
        if (toks.size() < 3) continue;
        if (toks[0] != "PENDING" && toks[0] != "DONE") continue;
        auto session = parse_u64(toks[1]);
        auto op = parse_u64(toks[2]);
        if (!session || !op) continue;
        if (toks[0] == "DONE") out.applied.insert(EffectKey{*session, *op});
    }
    return out;
}

IoResult<std::optional<JournalReplay>> EffectJournal::replay_file(const std::filesystem::path& path) {
    auto text = read_regular_file(path, Links::NoFollow);
    if (!text) {
        if (text.error().kind == IoKind::NotFound) return std::nullopt;
        if (refused_as_not_regular(text.error())) return std::unexpected(not_a_journal(path));
        return std::unexpected(in_context(std::move(text.error()), fmt::format("read {}", path.string())));
    }
    auto replay = replay_journal_text(*text);
    if (!replay) {
        return std::unexpected(in_context(std::move(replay.error()), fmt::format("effect journal {}", path.string())));
    }
    return replay;
}

IoResult<std::shared_ptr<EffectJournal>> EffectJournal::open(const std::filesystem::path& path) {
    const std::filesystem::path folder = path.parent_path();
    if (auto made = create_folders(folder); !made) return std::unexpected(std::move(made.error()));
    auto replay = replay_file(path);
    if (!replay) return std::unexpected(std::move(replay.error()));
    auto file = AppendFile::open(path);
    if (!file) {
        if (refused_as_not_regular(file.error())) return std::unexpected(not_a_journal(path));
        return std::unexpected(in_context(std::move(file.error()), fmt::format("open {}", path.string())));
    }
    if (!*replay) {
        // Created now: until its folder is synced, the file may vanish in a
        // power cut with every record synced into it.
        if (auto synced = sync_entries(folder); !synced) return std::unexpected(std::move(synced.error()));
        replay->emplace();
    }
    std::shared_ptr<EffectJournal> journal(
        new EffectJournal(std::move(*file), std::move((*replay)->applied), (*replay)->torn_at));
    // A torn line completed by a later record would count at the next open
    // although it counted at none before ("DONE 0 4" of a cut "DONE 0 42").
    if (auto cut = journal->cut_torn_record(); !cut) {
        return std::unexpected(in_context(std::move(cut.error()), path.string()));
    }
    return journal;
}

EffectJournal::EffectJournal(AppendFile file, EffectKeySet applied, std::optional<std::uint64_t> cut_to)
    : file_(std::move(file)), applied_(std::move(applied)), cut_to_(cut_to) {}

EffectJournal::~EffectJournal() = default;

IoResult<void> EffectJournal::cut_torn_record() {
    if (!cut_to_) return {};
    if (auto cut = file_.truncate(*cut_to_); !cut) {
        return std::unexpected(in_context(std::move(cut.error()), "cut torn effect journal record"));
    }
    if (auto synced = file_.sync(); !synced) {
        return std::unexpected(in_context(std::move(synced.error()), "sync effect journal"));
    }
    cut_to_.reset();
    return {};
}

IoResult<void> EffectJournal::append_line(std::string_view text) {
    // A record never follows a fragment: merged, the fragment would hide it;
    // on a line of its own, the fragment could read as a record.
    if (auto cut = cut_torn_record(); !cut) return cut;
    auto start = file_.size();
    if (!start) return std::unexpected(in_context(std::move(start.error()), "write effect journal"));
    std::string line(text);
    line += '\n';
    std::size_t done = 0;
    auto written = file_.write_all(line, done);
    if (!written) {
        if (done > 0) {
            cut_to_ = *start;
            (void)cut_torn_record();  // when it fails, the next append tries again first
        }
        return std::unexpected(in_context(std::move(written.error()), "write effect journal"));
    }
    if (auto synced = file_.sync(); !synced) {
        return std::unexpected(in_context(std::move(synced.error()), "sync effect journal"));
    }
    return {};
}

IoResult<bool> EffectJournal::apply(EffectKey key, EffectKind kind, const Effect& effect) {
    std::unique_lock lock(mutex_);
    // A second delivery of a running key waits for the first to settle rather
    // than running the same effect twice at once.
    if (running_.contains(key)) {
        ++waiting_;
        settled_.wait(lock, [&] { return !running_.contains(key); });
        --waiting_;
    }
    if (applied_.contains(key)) return false;
    bool durable = effect_kind_is_durable(kind);
    if (durable) {
        auto written = append_line(fmt::format("PENDING {} {} {}", key.session_id, key.op_id, effect_kind_name(kind)));
        if (!written) return std::unexpected(written.error());
    }
    running_.insert(key);
    struct Settle {
        EffectJournal& self;
        EffectKey key;
        std::unique_lock<std::mutex>& lock;
        ~Settle() {
            if (!lock.owns_lock()) lock.lock();
            self.running_.erase(key);
            self.settled_.notify_all();
        }
    } settle{*this, key, lock};

    lock.unlock();
    auto result = effect();
    lock.lock();

    if (!result) return std::unexpected(result.error());
    if (durable) {
        auto written = append_line(fmt::format("DONE {} {}", key.session_id, key.op_id));
        if (!written) return std::unexpected(written.error());
    }
    applied_.insert(key);
    return true;
}

bool EffectJournal::is_applied(EffectKey key) const {
    std::lock_guard lock(mutex_);
    return applied_.contains(key);
}

std::size_t EffectJournal::applied_count() const {
    std::lock_guard lock(mutex_);
    return applied_.size();
}

std::size_t EffectJournal::waiting_count() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

}  // namespace kiv
