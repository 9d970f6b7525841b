#pragma once
// The roster: this machine's record of the members of its subnets (one entry
// per public key within a subnet) and of the keys retired from them, kept in
// "roster.json" of the identity folder. A plain value owned by its caller,
// read whole and saved whole; nothing is cached. A change to the file goes
// through update_roster, whose lock keeps concurrent changes from undoing
// one another. Also this machine's label.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/engine.h"
#include "json/parse.h"
#include "json/value.h"
#include "store/atomic.h"

namespace kiv {

// RosterEntry: one member, keyed by (subnet, pubkey_hex). No member is
// validated: every text is stored as given.
struct RosterEntry {
    std::string pubkey_hex;
    std::string subnet;
    std::string label;
    std::string machine_id;
    std::optional<json::Value> address;  // the member's network address, as JSON
    std::string last_seen;
    std::uint64_t lease_epoch = 0;  // replaced by upsert_member only by a strictly greater one
};

// The deepest member address (json::nesting_depth) that "roster.json" can
// hold and still be read back: the file's object, its "members" array and
// the member's own object nest above it, all within the reader's limit.
inline constexpr int ROSTER_ADDRESS_MAX_DEPTH = json::MAX_DEPTH - 3;

// Tombstone: a public key retired from a subnet; information for callers only.
struct Tombstone {
    std::string pubkey_hex;
    std::string subnet;
    std::string stamp;
};

// RosterStore: the content of "roster.json", both lists in stored order.
struct RosterStore {
    std::vector<RosterEntry> members;
    std::vector<Tombstone> tombstones;
};

enum class UpsertOutcome { Inserted, Replaced, Stale };

// RosterError: a failed save; displays as "roster store io: {}" with the
// underlying failure's text.
class RosterError {
public:
    explicit RosterError(std::string cause) : cause_(std::move(cause)) {}
    const std::string& cause() const { return cause_; }
    std::string fmt() const { return "roster store io: " + cause_; }

private:
    std::string cause_;
};

// load_roster_from(roster_path()).
RosterStore load_roster();

// The store in the file; an empty store when it is missing, unreadable, not
// UTF-8 or not a roster. Never fails, reports nothing.
RosterStore load_roster_from(const std::filesystem::path& path);

// save_roster_to(store, roster_path()).
std::expected<void, RosterError> save_roster(const RosterStore& store);

// Creates the file's folder (0700) and replaces the file with the store as
// pretty JSON. A file there whose content is not a readable roster is first
// set aside beside it (name + ".unreadable-" + Unix seconds). Errors:
// RosterError with the JSON writer's text, or with the text of
// replace_store_file, which names the file: of the folder creation, reading
// the file there (read_store_file: nothing is written then), setting aside or
// the replacement.
std::expected<void, RosterError> save_roster_to(const RosterStore& store, const std::filesystem::path& path);

// Loads the file, applies `change` and saves the result (as save_roster_to),
// all under the file's lock (lock_store_file, waiting at most `lock_wait`),
// so that updates in this process and in others take turns and none undoes
// another. A missing file, or one whose content is not a roster, is an empty
// roster. `change` runs once, with the lock held: it must not wait for
// anything.
// Errors: RosterError with the text of taking the lock or of reading the
// file (read_store_file), nothing being changed then; those of
// save_roster_to (the file stays as it was).
std::expected<void, RosterError> update_roster(const std::filesystem::path& path,
                                               const std::function<void(RosterStore&)>& change,
                                               std::chrono::milliseconds lock_wait = STORE_LOCK_WAIT);

// Inserts the entry, or replaces the first one with its key when its
// lease_epoch is strictly greater (keeping its place); else Stale.
UpsertOutcome upsert_member(RosterStore& store, RosterEntry entry);

// Replaces the first entry with this key whatever the epochs, or appends.
void put_member(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex, std::string_view label,
                std::string_view machine_id, std::optional<json::Value> address, std::string_view last_seen,
                std::uint64_t lease_epoch);

bool is_tombstoned(const RosterStore& store, std::string_view subnet, std::string_view pubkey_hex);

// Appends a tombstone unless one with this key exists (which keeps its stamp).
void add_tombstone(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex, std::string_view stamp);

// Removes every tombstone with this key; true when at least one was removed.
bool clear_tombstone(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex);

// Copies of the members and tombstones of one subnet, in order.
RosterStore roster_for_subnet(const RosterStore& store, std::string_view subnet);

// This machine's label. When `COMPUTERNAME` is set: its text trimmed of white
// space, or none when that is blank or not valid UTF-8. When it is unset: the
// host name, trimmed, or none when that is blank.
std::optional<std::string> machine_label();

constexpr auto json_members(std::type_identity<RosterEntry>) {
    using namespace kiv::json;
    return record<RosterEntry>("RosterEntry", required("pubkey_hex", &RosterEntry::pubkey_hex),
                               required("subnet", &RosterEntry::subnet), required("label", &RosterEntry::label),
                               required("machine_id", &RosterEntry::machine_id),
                               optional("address", &RosterEntry::address, absent_left_out),
                               required("last_seen", &RosterEntry::last_seen),
                               required("lease_epoch", &RosterEntry::lease_epoch));
}

constexpr auto json_members(std::type_identity<Tombstone>) {
    using namespace kiv::json;
    return record<Tombstone>("Tombstone", required("pubkey_hex", &Tombstone::pubkey_hex),
                             required("subnet", &Tombstone::subnet), required("stamp", &Tombstone::stamp));
}

constexpr auto json_members(std::type_identity<RosterStore>) {
    using namespace kiv::json;
    return record<RosterStore>("RosterStore", defaulted("members", &RosterStore::members),
                               defaulted("tombstones", &RosterStore::tombstones));
}

}  // namespace kiv
