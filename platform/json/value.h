#pragma once
// Value: our JSON value type. Object members stay in order (as inserted when
// built, as read when parsed). A number is stored in one of three forms: u64,
// i64 (used for negative integers only) or double.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv::json {

using Value = nlohmann::ordered_json;
using Object = Value::object_t;
using Array = Value::array_t;

// The compact text of a value: no spaces, no line breaks, members in order.
// Error: the writer's message when a string holds bytes that are not UTF-8 (the
// only way writing can fail).
std::expected<std::string, std::string> to_compact(const Value& v);

// Pretty text with two-space indentation (store files). Same error as to_compact.
std::expected<std::string, std::string> to_pretty(const Value& v);

// How deep arrays and objects nest in `v`, counted as the reader counts
// (parse.h): the outermost array or object is 1, a value of any other kind 0.
int nesting_depth(const Value& v);

// The description of a value as used in decoding errors: "null", "boolean `true`",
// "integer `5`", "floating point `1.0`", "string \"x\"" (quoted form), "sequence", "map".
std::string describe(const Value& v);

// The shortest decimal text that reads back as `d`; a whole number ends in ".0"
// (100000.0, never 1e+05). Numbers from 1e16 up or below 1e-5 use an exponent
// ("1e16", "1.5e-7").
std::string float_text(double d);

}  // namespace kiv::json
