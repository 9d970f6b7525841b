#pragma once
// The subnet store: the subnets this machine belongs to, each with its
// 20-byte seed (the subnet's shared secret, kept as hex) and its epoch, in
// "subnet.json" of the identity folder. A plain value owned by its caller,
// read whole and saved whole; the only change offered is appending a subnet.
// A change to the file goes through update_subnets, whose lock keeps
// concurrent changes from undoing one another.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/engine.h"
#include "store/atomic.h"

namespace kiv {

// SubnetRecord: one subnet. Nothing is validated when it is read or added.
// The seed texts are overwritten with zeros when the record is released or
// assigned over.
struct SubnetRecord {
    std::string name;
    std::string seed_hex;  // 40 lower-case hex characters; read back with seed_bytes
    std::uint64_t epoch = 0;
    std::optional<std::string> prev_seed_hex;  // carried, never set here
    std::optional<std::string> user;           // carried, never set here
    std::string created;                       // decimal Unix seconds (now_stamp)
    bool hide_new_endpoints = false;           // carried, never set here

    SubnetRecord() = default;
    SubnetRecord(const SubnetRecord&) = default;
    SubnetRecord(SubnetRecord&&) = default;
    SubnetRecord& operator=(const SubnetRecord& other);
    SubnetRecord& operator=(SubnetRecord&& other) noexcept;
    ~SubnetRecord();

private:
    void wipe_seeds() noexcept;
};

// SubnetStore: the content of "subnet.json", records in the order added.
struct SubnetStore {
    std::vector<SubnetRecord> subnets;
};

// SubnetError: the failure of a subnet operation.
class SubnetError {
public:
    enum class Kind { AlreadyExists, NotFound, Io };

    static SubnetError already_exists(std::string name) { return SubnetError(Kind::AlreadyExists, std::move(name)); }
    static SubnetError not_found(std::string name) { return SubnetError(Kind::NotFound, std::move(name)); }
    static SubnetError io(std::string text) { return SubnetError(Kind::Io, std::move(text)); }

    Kind kind() const { return kind_; }
    // The subnet name (AlreadyExists, NotFound) or the cause's text (Io).
    const std::string& detail() const { return detail_; }
    // "subnet already exists: {}", "subnet not found: {}", "subnet store io: {}".
    std::string fmt() const;

private:
    SubnetError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

using SubnetSeed = std::array<std::uint8_t, 20>;

// load_subnets_from(subnet_path()).
SubnetStore load_subnets();

// The store in the file; empty when the file is missing, unreadable, not
// UTF-8 or not a subnet store (one bad record empties it all). Never fails.
SubnetStore load_subnets_from(const std::filesystem::path& path);

// save_subnets_to(store, subnet_path()).
std::expected<void, SubnetError> save_subnets(const SubnetStore& store);

// Creates the file's folder (0700) and replaces the file with the store as
// pretty JSON. A file there whose content is not a readable subnet store is
// first set aside (name + ".unreadable-" + Unix seconds), so no seed is lost.
// Errors: SubnetError::Io with the JSON writer's text, or with the text of
// replace_store_file, which names the file: of the folder creation, reading
// the file there (read_store_file: nothing is written then), setting aside
// or the replacement.
std::expected<void, SubnetError> save_subnets_to(const SubnetStore& store, const std::filesystem::path& path);

// Loads the file, applies `change` and saves the result (as
// save_subnets_to), all under the file's lock (lock_store_file, waiting at
// most `lock_wait`), so that updates in this process and in others take
// turns and none undoes another. A missing file, or one whose content is not
// a subnet store, is an empty store. `change` runs once, with the lock held:
// it must not wait for anything. Returns the store as saved.
// Errors: SubnetError::Io with the text of taking the lock or of reading the
// file (read_store_file), nothing being changed then; those of
// save_subnets_to (the file stays as it was).
std::expected<SubnetStore, SubnetError> update_subnets(const std::filesystem::path& path,
                                                       const std::function<void(SubnetStore&)>& change,
                                                       std::chrono::milliseconds lock_wait = STORE_LOCK_WAIT);

// Appends {name, encode_seed_hex(seed), epoch, created = now_stamp()} and
// returns it (valid until the list next changes). In memory only.
// Errors: SubnetError::AlreadyExists when find_subnet finds the name.
std::expected<SubnetRecord*, SubnetError> add_subnet(SubnetStore& store, std::string_view name,
                                                     std::span<const std::uint8_t, 20> seed, std::uint64_t epoch);

// The first record with exactly this name, or null.
const SubnetRecord* find_subnet(const SubnetStore& store, std::string_view name);
SubnetRecord* find_subnet(SubnetStore& store, std::string_view name);

// parse_seed_hex of the record's seed_hex. The caller wipes the bytes
// (wipe_bytes) when done with them.
std::optional<SubnetSeed> seed_bytes(const SubnetRecord& record);

// 20 bytes from 40 ASCII bytes read as 20 two-byte base-16 pieces (either
// case; a piece may also be "+" and one digit); none for anything else.
std::optional<SubnetSeed> parse_seed_hex(std::string_view text);

// Lower-case hex, two digits per byte.
std::string encode_seed_hex(std::span<const std::uint8_t> bytes);

// Whole seconds since the Unix epoch in decimal; "0" for a clock before it.
std::string now_stamp();

constexpr auto json_members(std::type_identity<SubnetRecord>) {
    using namespace kiv::json;
    return record<SubnetRecord>(
        "SubnetRecord", required("name", &SubnetRecord::name), required("seed_hex", &SubnetRecord::seed_hex),
        required("epoch", &SubnetRecord::epoch),
        optional("prev_seed_hex", &SubnetRecord::prev_seed_hex, absent_left_out),
        optional("user", &SubnetRecord::user, absent_left_out), required("created", &SubnetRecord::created),
        defaulted("hide_new_endpoints", &SubnetRecord::hide_new_endpoints));
}

constexpr auto json_members(std::type_identity<SubnetStore>) {
    using namespace kiv::json;
    return record<SubnetStore>("SubnetStore", defaulted("subnets", &SubnetStore::subnets));
}

}  // namespace kiv
