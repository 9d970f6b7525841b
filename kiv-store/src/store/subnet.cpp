#include "store/subnet.h"

#include "base/hex.h"
#include "base/unix_time.h"
#include "store/perch.h"
#include "store/storefile.h"

namespace kiv {

namespace {

bool is_subnet_text(std::string_view text) {
    return decode_store_text<SubnetStore>(text).has_value();
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

SubnetRecord::~SubnetRecord() { wipe_seeds(); }

void SubnetRecord::wipe_seeds() noexcept {
    wipe_string(seed_hex);
    if (prev_seed_hex) wipe_string(*prev_seed_hex);
}

// The texts being replaced are wiped first: an assignment may free their
// buffers (a previous seed over none, a longer text over a shorter one).
SubnetRecord& SubnetRecord::operator=(const SubnetRecord& other) {
    if (this == &other) return *this;
    wipe_seeds();
    name = other.name;
    seed_hex = other.seed_hex;
    epoch = other.epoch;
    prev_seed_hex = other.prev_seed_hex;
    user = other.user;
    created = other.created;
    hide_new_endpoints = other.hide_new_endpoints;
    return *this;
}

SubnetRecord& SubnetRecord::operator=(SubnetRecord&& other) noexcept {
    if (this == &other) return *this;
    wipe_seeds();
    name = std::move(other.name);
    seed_hex = std::move(other.seed_hex);
    epoch = other.epoch;
    prev_seed_hex = std::move(other.prev_seed_hex);
    user = std::move(other.user);
    created = std::move(other.created);
    hide_new_endpoints = other.hide_new_endpoints;
    return *this;
}

std::string SubnetError::fmt() const {
    switch (kind_) {
        case Kind::AlreadyExists: return "subnet already exists: " + detail_;
        case Kind::NotFound: return "subnet not found: " + detail_;
        case Kind::Io: return "subnet store io: " + detail_;
    }
    return detail_;
}

SubnetStore load_subnets() {
    return load_subnets_from(subnet_path());
}

SubnetStore load_subnets_from(const std::filesystem::path& path) {
    return read_store<SubnetStore>(path).value_or(SubnetStore{});
}

std::expected<void, SubnetError> save_subnets(const SubnetStore& store) {
    return save_subnets_to(store, subnet_path());
}

std::expected<void, SubnetError> save_subnets_to(const SubnetStore& store, const std::filesystem::path& path) {
    json::Value value = json::encode(store);
    auto text = store_pretty_text(value);
    wipe_value(value);
    if (!text) return std::unexpected(SubnetError::io(text.error()));
    auto replaced = replace_store_file(path, *text, is_subnet_text);
    wipe_string(*text);
    if (!replaced) return std::unexpected(SubnetError::io(replaced.error().text));
    return {};
}

std::expected<SubnetStore, SubnetError> update_subnets(const std::filesystem::path& path,
                                                       const std::function<void(SubnetStore&)>& change,
                                                       std::chrono::milliseconds lock_wait) {
    auto lock = lock_store_file(path, lock_wait);
    if (!lock) return std::unexpected(SubnetError::io(lock.error().text));
    auto store = read_store<SubnetStore>(path);
    if (!store) return std::unexpected(SubnetError::io(store.error().text));
    change(*store);
    if (auto saved = save_subnets_to(*store, path); !saved) return std::unexpected(std::move(saved.error()));
    return std::move(*store);
}

std::expected<SubnetRecord*, SubnetError> add_subnet(SubnetStore& store, std::string_view name,
                                                     std::span<const std::uint8_t, 20> seed, std::uint64_t epoch) {
    if (find_subnet(store, name) != nullptr) return std::unexpected(SubnetError::already_exists(std::string(name)));
    SubnetRecord& rec = store.subnets.emplace_back();
    rec.name = std::string(name);
    rec.seed_hex = encode_seed_hex(seed);
    rec.epoch = epoch;
    rec.created = now_stamp();
    return &rec;
}

const SubnetRecord* find_subnet(const SubnetStore& store, std::string_view name) {
    for (const SubnetRecord& r : store.subnets) {
        if (r.name == name) return &r;
    }
    return nullptr;
}

SubnetRecord* find_subnet(SubnetStore& store, std::string_view name) {
    return const_cast<SubnetRecord*>(find_subnet(static_cast<const SubnetStore&>(store), name));
}

std::optional<SubnetSeed> seed_bytes(const SubnetRecord& record) {
    return parse_seed_hex(record.seed_hex);
}

std::optional<SubnetSeed> parse_seed_hex(std::string_view text) {
    if (text.size() != 40) return std::nullopt;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    }
    SubnetSeed out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char a = text[2 * i];
        const char b = text[2 * i + 1];
        int value;
        if (a == '+') {
            value = hex_digit(b);
        } else {
            const int hi = hex_digit(a);
            const int lo = hex_digit(b);
            value = hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
        }
        if (value < 0) {
            out.fill(0);
            return std::nullopt;
        }
        out[i] = static_cast<std::uint8_t>(value);
    }
    return out;
}

std::string encode_seed_hex(std::span<const std::uint8_t> bytes) { return hex_lower(bytes); }

std::string now_stamp() { return std::to_string(unix_now_secs()); }

}  // namespace kiv
