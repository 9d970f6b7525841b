/*
 * Keeps the peer-address store file. Loading turns any failure into an empty store. Saving goes
 * through replace_store_file, with is_peer_addrs_text as the test of what is already there, and
 * remember_peer_addr combines the two under the file lock. Whether a save is needed at all is
 * decided by set_peer_addr, whose comparison json_values_equal treats integers by value across
 * signed and unsigned storage and objects regardless of member order.
 */
#include "store/peeraddrs.h"

#include "store/perch.h"
#include "store/storefile.h"

namespace kiv {

namespace {

bool is_peer_addrs_text(std::string_view text) {
    return decode_store_text<PeerAddrStore>(text).has_value();
}

}  // namespace

std::filesystem::path peer_addrs_path() {
    return home_dir() / "identity" / "peer-addrs.json";
}

PeerAddrStore load_peer_addrs_from(const std::filesystem::path& path) {
    return read_store<PeerAddrStore>(path).value_or(PeerAddrStore{});
}

bool json_values_equal(const json::Value& a, const json::Value& b) {
    // An integer never equals a floating-point number here: 1 and 1.0 differ.
    const bool a_int = a.is_number_integer();  // unsigned ones included
    const bool b_int = b.is_number_integer();
    if (a_int || b_int) {
        if (!a_int || !b_int) return false;
        if (a.is_number_unsigned() != b.is_number_unsigned()) {
            // A negative number is held signed, a non-negative one may be either.
            const auto& neg_or_small = a.is_number_unsigned() ? b : a;
            const auto& other = a.is_number_unsigned() ? a : b;
            const auto s = neg_or_small.get<std::int64_t>();
            return s >= 0 && static_cast<std::uint64_t>(s) == other.get<std::uint64_t>();
        }
        return a == b;
    }
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        // Equal sizes, plus every key of a found in b with an equal value, means b has no extra
        // keys either.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto found = b.find(it.key());
            if (found == b.end() || !json_values_equal(it.value(), *found)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!json_values_equal(a[i], b[i])) return false;
        }
        return true;
    }
    // Strings, booleans, null and floating-point numbers fall to the library's own comparison.
    return a == b;
}

bool set_peer_addr(PeerAddrStore& store, std::string_view key, json::Value value) {
    auto it = store.addrs.find(std::string(key));
    if (it != store.addrs.end()) {
        if (json_values_equal(it->second, value)) return false;
        it->second = std::move(value);
        return true;
    }
    store.addrs.emplace(std::string(key), std::move(value));
    return true;
}

IoResult<void> save_peer_addrs_to(const PeerAddrStore& store, const std::filesystem::path& path) {
    auto text = store_pretty_text(json::encode(store));
    if (!text) return io_fail(IoKind::Other, text.error());
    return replace_store_file(path, *text, is_peer_addrs_text);
}

IoResult<void> remember_peer_addr(const std::filesystem::path& path, std::string_view key, json::Value value,
                                  std::chrono::milliseconds lock_wait) {
    // A value that is there already needs no lock, and so no lock file.
    if (PeerAddrStore seen = load_peer_addrs_from(path); !set_peer_addr(seen, key, value)) return {};
    auto lock = lock_store_file(path, lock_wait);
    if (!lock) return std::unexpected(std::move(lock.error()));
    // Read again under the lock, because another writer may have changed the file since the
    // unlocked look; a read failure here is an error instead of an empty store.
    auto store = read_store<PeerAddrStore>(path);
    if (!store) return std::unexpected(std::move(store.error()));
    // Another writer may have stored this value in the meantime; then nothing is saved.
    if (!set_peer_addr(*store, key, std::move(value))) return {};
    return save_peer_addrs_to(*store, path);
}

}  // namespace kiv
