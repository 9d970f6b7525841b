/*
 * Reads, changes and writes the roster store. Loading replaces every failure with an empty store.
 * update_roster, by contrast, holds the file's lock across read_store, the caller's change and
 * save_roster_to, and passes read failures on as RosterError. The in-memory edits all match on one
 * key, subnet plus public key: upsert_member respects lease epochs, put_member overwrites
 * regardless, and tombstones are added once and cleared all at once.
 */
#include "store/roster.h"

#include "base/account.h"
#include "base/env.h"
#include "store/perch.h"
#include "store/storefile.h"

namespace kiv {

namespace {

bool same_key(const RosterEntry& e, std::string_view subnet, std::string_view pubkey_hex) {
    return e.subnet == subnet && e.pubkey_hex == pubkey_hex;
}

bool is_roster_text(std::string_view text) {
    return decode_store_text<RosterStore>(text).has_value();
}

std::optional<std::string> trimmed_label(std::string_view text) {
    // A label must be valid UTF-8 and not blank after trimming, or there is none.
    if (!is_valid_utf8(text)) return std::nullopt;
    const std::string_view t = trim_unicode(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

RosterStore load_roster() {
    return load_roster_from(roster_path());
}

RosterStore load_roster_from(const std::filesystem::path& path) {
    return read_store<RosterStore>(path).value_or(RosterStore{});
}

std::expected<void, RosterError> save_roster(const RosterStore& store) {
    return save_roster_to(store, roster_path());
}

std::expected<void, RosterError> save_roster_to(const RosterStore& store, const std::filesystem::path& path) {
    auto text = store_pretty_text(json::encode(store));
    // The JSON writer failed; no file has been touched yet.
    if (!text) return std::unexpected(RosterError(text.error()));
    if (auto replaced = replace_store_file(path, *text, is_roster_text); !replaced) {
        return std::unexpected(RosterError(replaced.error().text));
    }
    return {};
}

std::expected<void, RosterError> update_roster(const std::filesystem::path& path,
                                               const std::function<void(RosterStore&)>& change,
                                               std::chrono::milliseconds lock_wait) {
    auto lock = lock_store_file(path, lock_wait);
    // Nothing is read or written without the lock, so a failure to take it ends the update with
    // nothing changed.
    if (!lock) return std::unexpected(RosterError(lock.error().text));
    auto store = read_store<RosterStore>(path);
    if (!store) return std::unexpected(RosterError(store.error().text));
    // Runs on the freshly read store while the lock is still held, so the change is applied to the
    // latest file content.
    change(*store);
    return save_roster_to(*store, path);
}

UpsertOutcome upsert_member(RosterStore& store, RosterEntry entry) {
    for (RosterEntry& e : store.members) {
        if (!same_key(e, entry.subnet, entry.pubkey_hex)) continue;
        // An equal epoch counts as Stale: with an existing 3, a new 3 keeps the old entry, while a
        // new 4 replaces it in place.
        if (entry.lease_epoch > e.lease_epoch) {
            e = std::move(entry);
            return UpsertOutcome::Replaced;
        }
        return UpsertOutcome::Stale;
    }
    // Only a key not yet present reaches here, and it is appended at the end.
    store.members.push_back(std::move(entry));
    return UpsertOutcome::Inserted;
}

void put_member(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex, std::string_view label,
                std::string_view machine_id, std::optional<json::Value> address, std::string_view last_seen,
                std::uint64_t lease_epoch) {
    // The fields follow the struct's order (pubkey_hex first), not the parameter order, which puts
    // subnet first.
    RosterEntry entry{std::string(pubkey_hex), std::string(subnet),   std::string(label), std::string(machine_id),
                      std::move(address),      std::string(last_seen), lease_epoch};
    for (RosterEntry& e : store.members) {
        if (same_key(e, subnet, pubkey_hex)) {
            e = std::move(entry);
            return;
        }
    }
    store.members.push_back(std::move(entry));
}

bool is_tombstoned(const RosterStore& store, std::string_view subnet, std::string_view pubkey_hex) {
    for (const Tombstone& t : store.tombstones) {
        if (t.subnet == subnet && t.pubkey_hex == pubkey_hex) return true;
    }
    return false;
}

void add_tombstone(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex, std::string_view stamp) {
    // A repeated add keeps the first tombstone and its stamp.
    if (is_tombstoned(store, subnet, pubkey_hex)) return;
    store.tombstones.push_back(Tombstone{std::string(pubkey_hex), std::string(subnet), std::string(stamp)});
}

bool clear_tombstone(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex) {
    const auto removed = std::erase_if(store.tombstones, [&](const Tombstone& t) {
        return t.subnet == subnet && t.pubkey_hex == pubkey_hex;
    });
    // erase_if returns the number removed, so every matching tombstone read from the file is gone,
    // not just the first.
    return removed > 0;
}

RosterStore roster_for_subnet(const RosterStore& store, std::string_view subnet) {
    RosterStore out;
    for (const RosterEntry& e : store.members) {
        if (e.subnet == subnet) out.members.push_back(e);
    }
    for (const Tombstone& t : store.tombstones) {
        if (t.subnet == subnet) out.tombstones.push_back(t);
    }
    return out;
}

std::optional<std::string> machine_label() {
    // A set variable decides, even a blank one; only an unset one leaves the
    // choice to the host name.
    if (auto name = env_text(EnvVar::ComputerName)) return trimmed_label(*name);
    // Reached only when COMPUTERNAME is unset; a failing host_name lookup gives no label.
    auto host = host_name();
    if (!host) return std::nullopt;
    return trimmed_label(*host);
}

}  // namespace kiv
