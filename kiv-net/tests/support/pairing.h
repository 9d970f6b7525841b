#pragma once
// Test support for the pairing hosts: endpoints and peer addresses on
// loopback, subnet names of the program's own, a side's data files in a
// folder of the test's own, a subnet held there, a clock that moves on by
// one second at every reading, and the code of a seed at a step.
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/engine.h"
#include "keys/identity.h"
#include "net/endpoint.h"
#include "net/pairing/codes.h"
#include "net/pairing/joiner.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace kiv::testing {

// An endpoint of `id` on loopback that speaks `alpn`; the program ends when
// it cannot bind, as no test can go on without it.
inline NetEndpoint bind_loopback(const Identity& id, std::string_view alpn) {
    auto ep = NetEndpoint::bind_now(id, RelayChoice::disabled(), true, {std::string(alpn)}, BindMode::loopback());
    if (!ep) {
        ADD_FAILURE() << ep.error().fmt();
        std::abort();
    }
    return std::move(*ep);
}

// The address of a peer of its own (a fresh key) at 127.0.0.1:`port`.
inline PeerAddr loopback_addr(std::uint16_t port) {
    PeerAddr addr{public_key(generate_identity()), {}};
    addr.addrs.insert(TransportAddr::from_ip(*quic::SocketAddr::parse(fmt::format("127.0.0.1:{}", port))));
    return addr;
}

// A subnet name no other test program of this machine uses at the same time,
// so that its meet endpoints cannot be found from another process.
inline std::string unique_name(std::string_view what) {
    return fmt::format("{}-{}-{}", what, ::getpid(), public_key_hex(public_key(generate_identity())).substr(0, 12));
}

// A roster as its file holds it, for comparing two.
inline std::string roster_json(const RosterStore& roster) { return json::encode(roster).dump(); }

// A roster of `members` members of "home", each with a loopback address; from
// about 200 members on it is more than one Seed frame carries.
inline RosterStore roster_of_home(int members) {
    RosterStore roster;
    for (int i = 0; i < members; ++i) {
        const PeerAddr addr = loopback_addr(static_cast<std::uint16_t>(4000 + i));
        roster.members.push_back({public_key_hex(addr.id), "home", fmt::format("box-{}", i), fmt::format("m-{}", i),
                                  peer_addr_to_json(addr), "1700000000", 1});
    }
    return roster;
}

using PairSeed = std::array<std::uint8_t, PAIRING_SEED_LEN>;

// A seed of the test's choosing: `fill` then ascending bytes.
inline PairSeed pair_seed(std::uint8_t fill) {
    PairSeed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(fill + i * 13);
    return seed;
}

// The files of a side whose identity folder is `dir`, named as in a data folder.
inline PairFiles pair_files_in(const std::filesystem::path& dir) {
    return PairFiles{dir / "subnet.json", dir / "roster.json", dir / "peer-addrs.json", dir / "attachment.json",
                     dir / "epoch", dir / "registry"};
}

// Unix seconds from `start`, one more at every reading, shared by its copies.
inline std::function<std::uint64_t()> ticking_clock(std::uint64_t start) {
    auto next = std::make_shared<std::atomic<std::uint64_t>>(start);
    return [next] { return next->fetch_add(1); };
}

// A side over the files of `dir`, with `clock`, the machine `names` and the
// product's time limits.
inline PairingEnv pairing_env_in(const std::filesystem::path& dir, std::function<std::uint64_t()> clock,
                                 MachineNames names = {}) {
    PairingEnv env = PairingEnv::make();
    env.clock = clock_source(std::move(clock));
    env.machine = [names] { return names; };
    env.files = [dir] { return pair_files_in(dir); };
    return env;
}

// Saves a subnet store holding `name` with `seed` and `epoch` at `files`.
inline void hold_subnet(const PairFiles& files, std::string_view name, const PairSeed& seed, std::uint64_t epoch) {
    SubnetStore store = load_subnets_from(files.subnets);
    ASSERT_TRUE(add_subnet(store, name, seed, epoch).has_value());
    ASSERT_TRUE(save_subnets_to(store, files.subnets).has_value());
}

inline std::string code_at(const PairSeed& seed, std::uint64_t step) {
    return std::string(code_for_step(seed, step).text());
}

}  // namespace kiv::testing
