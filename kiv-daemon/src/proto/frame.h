#pragma once
// The unit of every control frame (Envelope) and the handshake that opens every
// control connection (Hello, Role, HandshakeError).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/engine.h"
#include "json/value.h"

namespace kiv {

// The version every Hello and every Envelope is built with.
inline constexpr std::uint32_t PROTOCOL_VERSION = 1;
// A broker refuses a Hello below this version; it sets no upper bound.
inline constexpr std::uint32_t MIN_SUPPORTED_VERSION = 1;

// Envelope: one control message, {protocol_version, kind, payload}. The kind
// names the payload's type; the payload is null when the kind has none. The
// version is carried but never examined by a receiver.
struct Envelope {
    std::uint32_t protocol_version = PROTOCOL_VERSION;
    std::string kind;
    json::Value payload;

    // PROTOCOL_VERSION, the kind copied, the payload taken over.
    static Envelope make(std::string_view kind, json::Value payload = nullptr);
    // An independent deep copy (one event sent to several subscribers).
    Envelope clone() const { return *this; }
    bool operator==(const Envelope&) const = default;
};

// Object form {protocol_version (u32, required), kind (string, required),
// payload (any value, null when absent)}, or the array [version, kind, payload?].
constexpr auto json_members(std::type_identity<Envelope>) {
    using namespace json;
    return record<Envelope>("Envelope", required("protocol_version", &Envelope::protocol_version),
                            required("kind", &Envelope::kind),
                            defaulted("payload", &Envelope::payload, raw_value));
}

// Role: the part a peer plays on a connection. JSON "broker" / "brain"; display
// "Broker" / "Brain".
enum class Role { Broker = 0, Brain = 1 };

constexpr std::array<std::string_view, 2> json_enum_names(std::type_identity<Role>) { return {"broker", "brain"}; }
std::string_view role_display(Role r);

// HandshakeError: why a Hello is refused.
class HandshakeError {
public:
    enum class Kind { IncompatibleVersion, UnexpectedRole };

    static HandshakeError incompatible_version(std::uint32_t peer, std::uint32_t min_supported) {
        HandshakeError e(Kind::IncompatibleVersion);
        e.peer_ = peer;
        e.min_supported_ = min_supported;
        return e;
    }
    static HandshakeError unexpected_role(Role expected, Role got) {
        HandshakeError e(Kind::UnexpectedRole);
        e.expected_ = expected;
        e.got_ = got;
        return e;
    }

    Kind kind() const { return kind_; }
    std::uint32_t peer() const { return peer_; }
    std::uint32_t min_supported() const { return min_supported_; }
    Role expected() const { return expected_; }
    Role got() const { return got_; }

    // "peer protocol version {} below minimum supported {}" or "expected peer role {}, got {}".
    std::string fmt() const;
    // IncompatibleVersion { peer: 0, min_supported: 1 } / UnexpectedRole { expected: Brain, got: Broker }
    std::string fmt_debug() const;
    bool operator==(const HandshakeError&) const = default;

private:
    explicit HandshakeError(Kind k) : kind_(k) {}
    Kind kind_;
    std::uint32_t peer_ = 0;
    std::uint32_t min_supported_ = 0;
    Role expected_ = Role::Brain;
    Role got_ = Role::Brain;
};

// Hello: the first frame of a control connection (kind "hello"): the version the
// sender speaks and the role it plays.
struct Hello {
    std::uint32_t protocol_version = PROTOCOL_VERSION;
    Role role = Role::Brain;

    static Hello make(Role role) { return Hello{PROTOCOL_VERSION, role}; }
    // Errors: IncompatibleVersion when the version is below MIN_SUPPORTED_VERSION
    // (tested first; the role is then not looked at), UnexpectedRole when the role
    // differs from `expected`.
    std::expected<void, HandshakeError> validate(Role expected) const;
    bool operator==(const Hello&) const = default;
};

constexpr auto json_members(std::type_identity<Hello>) {
    using namespace json;
    return record<Hello>("Hello", required("protocol_version", &Hello::protocol_version),
                         required("role", &Hello::role));
}

}  // namespace kiv
