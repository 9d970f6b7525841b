/*
 * Builds envelopes at PROTOCOL_VERSION, renders a refused handshake as a user message and as a
 * debug form, and checks a peer's Hello. validate tests the version before the role, so a Hello
 * that is both too old and of the wrong role is reported only as IncompatibleVersion, e.g. version
 * 0 from a Broker when Brain was expected.
 */
#include "proto/frame.h"

#include <fmt/format.h>

namespace kiv {

Envelope Envelope::make(std::string_view kind, json::Value payload) {
    return Envelope{PROTOCOL_VERSION, std::string(kind), std::move(payload)};
}

// Role has two values, so anything but Broker shows as "Brain".
std::string_view role_display(Role r) { return r == Role::Broker ? "Broker" : "Brain"; }

std::string HandshakeError::fmt() const {
    if (kind_ == Kind::IncompatibleVersion)
        return fmt::format("peer protocol version {} below minimum supported {}", peer_, min_supported_);
    return fmt::format("expected peer role {}, got {}", role_display(expected_), role_display(got_));
}

std::string HandshakeError::fmt_debug() const {
    if (kind_ == Kind::IncompatibleVersion)
        return fmt::format("IncompatibleVersion {{ peer: {}, min_supported: {} }}", peer_, min_supported_);
    return fmt::format("UnexpectedRole {{ expected: {}, got: {} }}", role_display(expected_), role_display(got_));
}

std::expected<void, HandshakeError> Hello::validate(Role expected) const {
    if (protocol_version < MIN_SUPPORTED_VERSION)
        return std::unexpected(HandshakeError::incompatible_version(protocol_version, MIN_SUPPORTED_VERSION));
    if (role != expected) return std::unexpected(HandshakeError::unexpected_role(expected, role));
    return {};
}

}  // namespace kiv
