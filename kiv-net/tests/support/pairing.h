#pragma once
// Test support for the pairing hosts: a side's data files in a folder of the
// test's own, a subnet held there, a clock that moves on by one second at
// every reading, and the code of a seed at a step.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "net/pairing/codes.h"
#include "net/pairing/joiner.h"
#include "subnet.h"

namespace kiv::testing {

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
