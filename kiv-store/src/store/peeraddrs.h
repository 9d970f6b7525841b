#pragma once
// The peer-address store: the last network address recorded for each peer,
// under a key chosen by the caller, in "peer-addrs.json" of the identity
// folder. A plain value, read whole and saved whole; nothing is cached.
// remember_peer_addr changes the file under a lock, so that concurrent
// changes do not undo one another.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/io_error.h"
#include "json/engine.h"
#include "json/value.h"
#include "store/atomic.h"

namespace kiv {

// PeerAddrStore: key -> address as a JSON value, keys in ascending byte order.
struct PeerAddrStore {
    std::map<std::string, json::Value> addrs;
};

// The data folder, then "identity", then "peer-addrs.json".
std::filesystem::path peer_addrs_path();

// The store in the file; empty when the file is missing, unreadable, not
// UTF-8 or not a peer-address store. Never fails.
PeerAddrStore load_peer_addrs_from(const std::filesystem::path& path);

// Stores the value under the key; false (and nothing changed) when the key
// already holds an equal value. Equal: same kind and content, integers by
// value, object members regardless of their order.
bool set_peer_addr(PeerAddrStore& store, std::string_view key, json::Value value);

// Creates the file's folder (0700) and replaces the file with the store as
// pretty JSON. A file there whose content is not a readable peer-address
// store is first set aside (name + ".unreadable-" + Unix seconds).
// Errors: those of replace_store_file, which name the file: of the folder
// creation, reading the file there (read_store_file: nothing is written
// then), setting aside or the replacement; kind other with the JSON writer's
// text.
IoResult<void> save_peer_addrs_to(const PeerAddrStore& store, const std::filesystem::path& path);

// Loads the store at the path, sets the key and saves only when the value
// changed (an unchanged value touches no file or folder), under the file's
// lock (lock_store_file, waiting at most `lock_wait`) from the load to the
// save, so that changes in this process and in others take turns and none
// undoes another. A missing file, or one whose content is not a peer-address
// store, is an empty store.
// Errors: those of taking the lock and of reading the file (read_store_file),
// nothing being changed then; those of save_peer_addrs_to.
IoResult<void> remember_peer_addr(const std::filesystem::path& path, std::string_view key, json::Value value,
                                  std::chrono::milliseconds lock_wait = STORE_LOCK_WAIT);

// Whether two JSON values are equal as set_peer_addr compares them.
bool json_values_equal(const json::Value& a, const json::Value& b);

constexpr auto json_members(std::type_identity<PeerAddrStore>) {
    using namespace kiv::json;
    return record<PeerAddrStore>("PeerAddrStore", defaulted("addrs", &PeerAddrStore::addrs));
}

}  // namespace kiv
