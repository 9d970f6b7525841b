#pragma once
// AttachIntent: the `intent` of a "subscribe" request. Viewer watches the
// session without input; Control asks for control and gets it only while the
// session has no controller; Take displaces whoever controls it. It is only
// ever decoded, never written.
#include <array>
#include <string_view>
#include <type_traits>

#include "json/engine.h"
#include "json/value.h"

namespace kiv {

enum class AttachIntent { Viewer, Control, Take };

// The JSON names, in variant order; the decoding engine reads an intent through
// them wherever a record holds one.
constexpr std::array<std::string_view, 3> json_enum_names(std::type_identity<AttachIntent>) {
    return {"viewer", "control", "take"};
}

// Reads an intent: the string "viewer", "control" or "take" (exact), or an
// object whose single member is one of those names with the value null.
// Errors: "unknown variant `{}`, expected one of `viewer`, `control`, `take`"
// (another name); "invalid value: map, expected map with a single key" (an
// object with no member or several); "invalid type: {}, expected unit" (the
// single member's value is not null); "invalid type: {}, expected string or
// map" (a number, boolean, array or null).
json::Decoded<AttachIntent> decode_attach_intent(const json::Value& v);

}  // namespace kiv
