#pragma once
// Address lookup for dials that carry an id but no transport addresses:
// endpoints bound in this process first, then the machine-local directory in
// which every endpoint that publishes itself keeps one entry while it lives.
#include <cstdint>
#include <string>
#include <vector>

#include "quic/types.h"

namespace kiv::quic::detail {

// LookupEntry: one bound endpoint's registration; removing it (destruction)
// withdraws the addresses from both places. Making one first removes the
// directory's entries whose process is gone, whatever their id: a process
// that ends without releasing its endpoints leaves their entries behind.
class LookupEntry {
public:
    // `dir` empty: this process only.
    LookupEntry(const PeerId& id, std::vector<SocketAddr> addrs, const std::string& dir);
    ~LookupEntry();
    LookupEntry(const LookupEntry&) = delete;
    LookupEntry& operator=(const LookupEntry&) = delete;

private:
    std::uint64_t token_;
    std::string file_;
};

// Addresses known for `id`, in-process entries first; may be empty.
std::vector<SocketAddr> lookup_addrs(const PeerId& id, const std::string& dir);

}  // namespace kiv::quic::detail
