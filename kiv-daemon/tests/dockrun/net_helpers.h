#pragma once
// Helpers of the end-to-end tests that start network hosts: a broker served
// with a host of the default configuration, and the configuration of a host
// whose seed proof no other host can answer.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "broker/broker.h"
#include "keys/identity.h"
#include "net/nethost.h"

namespace kiv::dockrun {

// Starts a network host from NetHostConfig::make(identity), binds a broker
// on the socket name with the journal "effects.log" in `folder` (created when
// missing) and serves it on its own thread. Fails the test with "net host
// start" or "bind broker".
std::shared_ptr<Broker> start_net_broker(const std::string& socket_name, Identity identity,
                                         const std::filesystem::path& folder);

// The configuration of start_net_broker with black_hole_subnets as its
// subnet source.
NetHostConfig black_hole_config(Identity identity);

// A new list of one subnet, "blackhole", with the same fixed 32-byte seed on
// every call, epoch 1 and no previous key set. No other host holds it.
std::vector<MeshSubnet> black_hole_subnets();

}  // namespace kiv::dockrun
