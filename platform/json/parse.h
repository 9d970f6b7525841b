#pragma once
// Reading JSON text into a Value, by these rules:
// - exactly one value, optional white space around it, nothing after it;
// - a leading UTF-8 byte-order mark is refused;
// - arrays and objects nest at most 127 levels (the outermost counts as one);
// - numbers: unsigned 64-bit, signed 64-bit for negative integers, double for
//   fractions, exponents and integers beyond the 64-bit ranges;
// - a member name repeated in one object keeps its first position and its last
//   value, unless the Duplicates mode keeps repetitions so that a strict record
//   walk (engine.h) can refuse a declared member given twice.
// No exception escapes.
#include <expected>
#include <string>
#include <string_view>

#include "json/value.h"

namespace kiv::json {

inline constexpr int MAX_DEPTH = 127;

// How repeated member names are held.
enum class Duplicates {
    // every object: first position, last value (control payloads)
    merge,
    // the outermost object keeps every occurrence in arrival order; nested
    // objects merge (the envelope: a repeated envelope member is an error, a
    // repeated payload member is not)
    keep_top_level,
    // every object keeps every occurrence (store files: a record member given
    // twice is an error at any depth). Values read from such a tree through the
    // engine's Value codec come out merged.
    keep_all,
};

// The reader's message; any wording, it never reaches a peer. `too_deep`
// says that the reader stopped where the text nests deeper than MAX_DEPTH
// (whatever follows there), so that a caller with a lower limit of its own
// can tell that fault apart.
struct ParseError {
    std::string text;
    bool too_deep = false;
    const std::string& fmt() const { return text; }
};

// Parses `text`. Errors: ParseError for malformed JSON, invalid UTF-8 in a
// string, a byte-order mark, nesting deeper than MAX_DEPTH, trailing text.
std::expected<Value, ParseError> parse(std::string_view text, Duplicates dups = Duplicates::merge);

// Whether any object in `v` (at any depth) holds a name twice; only trees parsed
// with a keeping mode can.
bool has_duplicates(const Value& v);

// Merges repeated names in every object of `v` in place (first position, last value).
void merge_duplicates(Value& v);

// Appends a member to an object without looking for an earlier one of the same
// name (the keeping modes use it; constant time).
void append_member(Value& object, std::string key, Value value);

}  // namespace kiv::json
