/*
 * Starts network-hosting brokers for the end-to-end tests and builds a host configuration whose
 * mesh subnet no other host shares. The time-server correction is switched off once, by a static
 * initializer that start_net_broker references, before any test thread runs.
 */
#include "net_helpers.h"

#include <system_error>

#include "helpers.h"
#include "net/pairing/clock.h"

namespace kiv::dockrun {
namespace {

// Every host here binds to loopback and must never ask a time server: the
// correction is off before the first thread of the program starts.
const bool NTP_OFF = (set_ntp_enabled(false), true);

}  // namespace

std::shared_ptr<Broker> start_net_broker(const std::string& socket_name, Identity identity,
                                         const std::filesystem::path& folder) {
    (void)NTP_OFF;
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    std::shared_ptr<NetHost> host = expect(NetHost::start(NetHostConfig::make(std::move(identity))), "net host start");
    std::shared_ptr<Broker> broker = expect(Broker::bind(socket_name, folder / "effects.log", std::move(host)),
                                            "bind broker");
    serve_in_background(broker);
    return broker;
}

NetHostConfig black_hole_config(Identity identity) {
    NetHostConfig config = NetHostConfig::make(std::move(identity));
    // The source is given the function itself, so the host builds its subnet list from it.
    config.mesh_subnets = MeshSubnetSource(black_hole_subnets);
    return config;
}

std::vector<MeshSubnet> black_hole_subnets() {
    std::vector<std::uint8_t> seed(32);
    // Each byte depends only on its index, so every call yields the same seed.
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0xb1 ^ (i * 7));
    std::vector<MeshSubnet> list;
    MeshSubnet subnet;
    subnet.name = "blackhole";
    subnet.seed = SecretBytes(std::move(seed));
    subnet.epoch = 1;
    list.push_back(std::move(subnet));
    return list;
}

}  // namespace kiv::dockrun
