#pragma once
// The subnet registry and its re-key repair. A subnet may have a registry
// file listing the nodes (endpoint keys) registered in it, with their status
// and the machine each runs on. Other programs write these files; this system
// only reads one after a pairing, and rewrites it when the joining machine is
// still listed under keys it held before its identity was regenerated.
//
// Files in the registry folder ("registry" inside the identity folder):
// "<subnet>.json", one SubnetRegistry; "repair-evict.meta", the node ids
// evicted by repairs so far, a JSON array of strings in ascending order.
// Both are written as pretty JSON (two-space indentation, no final line end).
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/io_error.h"
#include "json/engine.h"
#include "store/atomic.h"
#include "store/roster.h"

namespace kiv {

// Status: a registered node's state; in JSON its name, exactly.
enum class Status { Active, Dormant, Suspended, Offline };

// Instance: one registration of a node. Optional members that are absent, and
// an empty `shell_adapters`, are left out of the file.
struct Instance {
    std::string node;  // the endpoint key as 64 lower-case hex characters
    Status status = Status::Active;
    std::uint64_t epoch = 0;
    std::optional<std::string> resources;
    std::optional<std::uint64_t> last_active_ms;  // milliseconds since 1970
    std::vector<std::string> shell_adapters;
    std::optional<std::string> node_label;  // the machine label
    std::optional<std::string> machine_id;
    std::optional<std::string> endpoint_type;
};

// NodeLabel: a label with its epoch; carried through a rewrite unchanged.
struct NodeLabel {
    std::string label;
    std::uint64_t epoch = 0;
};

// SubnetRegistry: the content of one subnet's registry file, keys in
// ascending byte order.
struct SubnetRegistry {
    std::map<std::string, std::vector<Instance>> by_id;
    std::map<std::string, NodeLabel> node_labels;
};

// IntroRef: the machine a joiner says it runs on (its label and machine id),
// viewed for the length of a call.
struct IntroRef {
    std::string_view label;
    std::string_view machine_id;
};

// RekeyEviction: one node evicted by a repair, with the machine it ran on and
// the key that machine presents now.
struct RekeyEviction {
    std::string label;
    std::string machine_id;
    std::string old_node;
    std::string new_node;

    bool operator==(const RekeyEviction&) const = default;
};

// After a pairing: finds the nodes of `subnet`'s registry file that run on
// the joiner's machine under keys other than `new_node` (find_stale_nodes),
// tombstones each in `roster` for the subnet (in memory; the caller saves the
// roster) with the current Unix milliseconds as its stamp, prints one
// "MACHINE_REKEYED:" line for each on standard error (its texts escaped:
// the label and id are the joiner's own words),
// removes them from the registry file and adds them to "repair-evict.meta".
// Returns the evictions in the order found. Does nothing and returns none
// when the registry file is missing, unreadable or not a registry, or lists
// no stale node. A subnet name that is not a plain file name (see
// registry_file_path) is never looked up: one "REGISTRY_REPAIR_SKIPPED:" line
// says so. Failing to rewrite either file is not reported; the evictions
// stand all the same. A "repair-evict.meta" that is there but cannot be read
// now (read_store_file) is left as it is, and one
// "REGISTRY_EVICT_META_UNREADABLE:" line gives the read's error (which names
// the file, through peer_text) and says the ids evicted now are not added;
// one whose content is not a list of ids is replaced by the ids evicted now.
std::vector<RekeyEviction> repair_stale_registrations(RosterStore& roster, std::string_view subnet,
                                                      std::string_view new_node, IntroRef intro,
                                                      const std::filesystem::path& registry_dir);

// The registry folder of the data folder as the environment names it now:
// "registry" inside the identity folder.
std::filesystem::path registry_folder();

// The registry file of a subnet: the folder joined with the name + ".json".
// None when the name is not a plain file name: empty, ".", "..", or holding
// "/" or NUL.
std::optional<std::filesystem::path> registry_file_path(const std::filesystem::path& registry_dir,
                                                        std::string_view subnet);

// The folder joined with "repair-evict.meta".
std::filesystem::path evict_meta_path(const std::filesystem::path& registry_dir);

// The nodes registered under a key other than `new_node` whose node_label and
// machine_id are both present and equal to the intro's (exact comparison), in
// the order of the by_id keys and of each list, each node once. An intro with
// an empty machine id matches no node.
std::vector<std::string> find_stale_nodes(const SubnetRegistry& registry, IntroRef intro, std::string_view new_node);

// The first 8 characters (code points) of the text; the whole text when
// shorter.
std::string short_id(std::string_view text);

// Whole milliseconds since 1970 of the system clock; 0 when it reads earlier.
std::uint64_t now_unix_ms();

// Replaces `target` with `bytes` through a temporary file beside it, named
// like the target with its extension replaced by "json.tmp" ("S.json" goes
// through "S.json.tmp", "repair-evict.meta" through "repair-evict.json.tmp").
// The temporary file is written without following a symbolic link, with
// the permission bits of the file it replaces (0600 when there is none), and
// flushed; its lock (the turn of writers of the same file) is waited for at
// most WRITE_JSON_LOCK_WAIT, since the caller may hold up other work. The
// rename is tried up to 5 times whatever its error, with pauses of 20, 40,
// 80 and 160 ms (through `sleep` when given). Errors: kind timed out when
// the lock stayed taken that long (nothing is written then); the operating
// system's error of writing the temporary file (the file is then removed),
// or of the last rename (the temporary file is then left in place).
inline constexpr std::chrono::milliseconds WRITE_JSON_LOCK_WAIT{300};
IoResult<void> write_json_atomic(const std::filesystem::path& target, std::string_view bytes);
IoResult<void> write_json_atomic(const std::filesystem::path& target, std::string_view bytes,
                                 const RetrySleep& sleep);

constexpr std::array<std::string_view, 4> json_enum_names(std::type_identity<Status>) {
    return {"Active", "Dormant", "Suspended", "Offline"};
}

constexpr auto json_members(std::type_identity<Instance>) {
    using namespace kiv::json;
    using I = Instance;
    return record<I>("Instance", required("node", &I::node), required("status", &I::status),
                     required("epoch", &I::epoch), optional("resources", &I::resources, absent_left_out),
                     optional("last_active_ms", &I::last_active_ms, absent_left_out),
                     defaulted("shell_adapters", &I::shell_adapters, empty_left_out),
                     optional("node_label", &I::node_label, absent_left_out),
                     optional("machine_id", &I::machine_id, absent_left_out),
                     optional("endpoint_type", &I::endpoint_type, absent_left_out));
}

constexpr auto json_members(std::type_identity<NodeLabel>) {
    using namespace kiv::json;
    return record<NodeLabel>("NodeLabel", required("label", &NodeLabel::label),
                             required("epoch", &NodeLabel::epoch));
}

constexpr auto json_members(std::type_identity<SubnetRegistry>) {
    using namespace kiv::json;
    return record<SubnetRegistry>("SubnetRegistry", defaulted("by_id", &SubnetRegistry::by_id),
                                  defaulted("node_labels", &SubnetRegistry::node_labels));
}

}  // namespace kiv
