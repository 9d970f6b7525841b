/*
 * Repairs a subnet's registry file after a machine shows up under a new node key. Old entries with
 * the same label and machine id are tombstoned in the roster and dropped from the file. Their ids
 * are then added to a shared evict meta file. Any failure to find, read or decode the registry
 * leaves everything untouched. Helpers supply the file paths, shortened ids for diagnostics, a
 * millisecond clock and an atomic JSON write that retries.
 */
#include "net/registry.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "base/diag.h"
#include "json/quote.h"
#include "store/perch.h"
#include "store/storefile.h"

namespace kiv {

namespace {

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The two-byte view is needed so the NUL byte is among the rejected characters; a plain
    // literal would stop before it.
    return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Errors: those of read_store, when the file is there but cannot be read now:
// rewriting it then would drop the ids it holds.
IoResult<std::set<std::string>> load_evicted(const std::filesystem::path& path) {
    auto ids = read_store<std::vector<std::string>>(path);
    if (!ids) return std::unexpected(std::move(ids.error()));
    return std::set<std::string>(ids->begin(), ids->end());
}

void save_pretty(const std::filesystem::path& path, const json::Value& value) {
    auto text = store_pretty_text(value);
    // Nothing is written when encoding fails, and the write's result is discarded.
    if (text) (void)write_json_atomic(path, *text);
}

}  // namespace

std::vector<RekeyEviction> repair_stale_registrations(RosterStore& roster, std::string_view subnet,
                                                      std::string_view new_node, IntroRef intro,
                                                      const std::filesystem::path& registry_dir) {
    const auto path = registry_file_path(registry_dir, subnet);
    // Names such as "a/b" or ".." give no path, so the repair stops before touching any file.
    if (!path) {
        write_diag_line("REGISTRY_REPAIR_SKIPPED: subnet name {} is not a plain file name",
                        json::quoted(subnet));
        return {};
    }
    auto text = read_file(*path);
    // A missing or unreadable registry, or one that fails to decode, means nothing to repair.
    if (!text) return {};
    auto registry = decode_store_text<SubnetRegistry>(*text);
    if (!registry) return {};
    const std::vector<std::string> stale = find_stale_nodes(*registry, intro, new_node);
    if (stale.empty()) return {};

    std::vector<RekeyEviction> evicted;
    for (const std::string& node : stale) {
        // Each tombstone gets the current Unix time in milliseconds as its text.
        add_tombstone(roster, subnet, node, std::to_string(now_unix_ms()));
        write_diag_line("MACHINE_REKEYED:{} machine '{}' (id {}\u2026): last seen as {}\u2026, now "
                        "presents {}\u2026 (roster tombstoned \u2014 awareness only, not a block)",
                        subnet, intro.label, short_id(intro.machine_id), short_id(node), short_id(new_node));
        evicted.push_back(RekeyEviction{std::string(intro.label), std::string(intro.machine_id), node,
                                        std::string(new_node)});
    }

    const auto is_stale = [&](const Instance& i) { return std::ranges::find(stale, i.node) != stale.end(); };
    for (auto it = registry->by_id.begin(); it != registry->by_id.end();) {
        // Only a list this repair empties goes; a key that had none stays.
        const bool emptied = std::erase_if(it->second, is_stale) > 0 && it->second.empty();
        it = emptied ? registry->by_id.erase(it) : std::next(it);
    }
    // The registry is rewritten only when at least one stale node was found.
    save_pretty(*path, json::encode(*registry));

    const std::filesystem::path meta = evict_meta_path(registry_dir);
    if (IoResult<std::set<std::string>> ids = load_evicted(meta)) {
        // The set merges the new ids with the old ones, dropping duplicates and sorting them
        // before the file is written.
        ids->insert(stale.begin(), stale.end());
        save_pretty(meta, json::encode(std::vector<std::string>(ids->begin(), ids->end())));
    } else {
        write_diag_line("REGISTRY_EVICT_META_UNREADABLE: {}; left as it is, without the ids evicted now",
                        ids.error().text);
    }
    return evicted;
}

std::filesystem::path registry_folder() { return identity_dir() / "registry"; }

std::optional<std::filesystem::path> registry_file_path(const std::filesystem::path& registry_dir,
                                                        std::string_view subnet) {
    if (!is_plain_file_name(subnet)) return std::nullopt;
    // For subnet "home" this gives registry_dir/home.json.
    return registry_dir / (std::string(subnet) + ".json");
}

std::filesystem::path evict_meta_path(const std::filesystem::path& registry_dir) {
    return registry_dir / "repair-evict.meta";
}

std::vector<std::string> find_stale_nodes(const SubnetRegistry& registry, IntroRef intro, std::string_view new_node) {
    std::vector<std::string> stale;
    for (const auto& [key, list] : registry.by_id) {
        for (const Instance& i : list) {
            // An empty id names no machine: two machines without one are not one.
            const bool same_machine = !intro.machine_id.empty() && i.node_label && *i.node_label == intro.label &&
                                      i.machine_id && *i.machine_id == intro.machine_id;
            // The new node's own entries are never stale.
            if (!same_machine || i.node == new_node) continue;
            // A node listed under several keys is reported once, in order of first appearance.
            if (std::ranges::find(stale, i.node) == stale.end()) stale.push_back(i.node);
        }
    }
    return stale;
}

std::string short_id(std::string_view text) {
    std::size_t chars = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Only UTF-8 lead bytes are counted, so a multi-byte character is never split.
        const bool starts_char = (static_cast<unsigned char>(text[at]) & 0xc0) != 0x80;
        // Cuts at the start of the ninth character and keeps the first eight; "abcdefghij" gives
        // "abcdefgh", and shorter text comes back whole.
        if (starts_char && chars++ == 8) return std::string(text.substr(0, at));
    }
    return std::string(text);
}

std::uint64_t now_unix_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before the epoch yields 0 rather than wrapping around.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

IoResult<void> write_json_atomic(const std::filesystem::path& target, std::string_view bytes) {
    // Sleeps for real between attempts; the other overload takes the sleep from the caller.
    return write_json_atomic(target, bytes, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

IoResult<void> write_json_atomic(const std::filesystem::path& target, std::string_view bytes,
                                 const RetrySleep& sleep) {
    // Five attempts, 20 ms doubling between them, whatever the error.
    static constexpr RetryPolicy policy{
        5, [](std::uint32_t failed) { return std::chrono::milliseconds(20 << (failed - 1)); },
        [](const IoError&) { return true; }};
    std::filesystem::path tmp = target;
    // The temporary file sits next to the target: "home.json" becomes "home.json.tmp", and
    // "repair-evict.meta" becomes "repair-evict.json.tmp".
    tmp.replace_extension("json.tmp");
    return replace_file(target, tmp, bytes, policy, OnRenameFailure::KeepTemp, sleep,
                        TempFileRules{WRITE_JSON_LOCK_WAIT, true});
}

}  // namespace kiv
