#pragma once
// AttachIntent: how a control client wants to attach to a terminal session —
// only to watch it, to control it when nobody else does, or to take control
// from the current controller. It arrives as the `intent` of a "subscribe"
// request; the system only ever reads it.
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
