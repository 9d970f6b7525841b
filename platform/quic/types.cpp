/*
 * Gives the endpoint layer's plain values their out-of-line parts: an id's hex text, the seed wipe
 * when a config is destroyed, and the display text of a close.
 */
#include "quic/types.h"

#include "base/hex.h"
#include "crypto/secret.h"

namespace kiv::quic {

std::string peer_id_hex(const PeerId& id) { return hex_lower(id); }

EndpointConfig::~EndpointConfig() { wipe_bytes(seed); }

std::string CloseInfo::fmt() const {
    auto with_reason = [this](std::string text) {
        if (!reason.empty()) text += " (" + reason + ")";
        return text;
    };
    switch (kind) {
        case Kind::Local: return with_reason("closed locally with code " + std::to_string(code));
        case Kind::PeerApplication: return with_reason("closed by peer with code " + std::to_string(code));
        case Kind::PeerTransport: return with_reason("closed by peer with transport error " + std::to_string(code));
        case Kind::TimedOut: return "timed out";
        case Kind::Failed: return reason.empty() ? std::string("connection failed") : reason;
    }
    // Reached only for a kind outside the five enumerators, since each listed kind returns above.
    return "closed";
}

}  // namespace kiv::quic
