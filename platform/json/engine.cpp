/*
 * Builds the fixed display texts of decoding errors and reads a variant's identifier. Each
 * DecodeError factory formats its kind's text once at construction, so fmt() later just returns
 * it. read_variant_index and the integer codecs use int_desc and these factories, and the record
 * engine uses the struct expectation helpers for its type and length errors.
 */
#include "json/engine.h"

#include <fmt/format.h>

namespace kiv::json {

DecodeError DecodeError::missing_field(std::string_view name) {
    return DecodeError(Kind::MissingField, fmt::format("missing field `{}`", name));
}
DecodeError DecodeError::duplicate_field(std::string_view name) {
    return DecodeError(Kind::DuplicateField, fmt::format("duplicate field `{}`", name));
}
DecodeError DecodeError::invalid_type(const Value& found, std::string_view expected) {
    // The found value is described by describe(), so callers need not build that text themselves.
    return invalid_type_desc(describe(found), expected);
}
DecodeError DecodeError::invalid_type_desc(std::string_view found, std::string_view expected) {
    return DecodeError(Kind::InvalidType, fmt::format("invalid type: {}, expected {}", found, expected));
}
DecodeError DecodeError::invalid_value(std::string_view found, std::string_view expected) {
    return DecodeError(Kind::InvalidValue, fmt::format("invalid value: {}, expected {}", found, expected));
}
DecodeError DecodeError::invalid_length(std::size_t len, std::string_view expected) {
    return DecodeError(Kind::InvalidLength, fmt::format("invalid length {}, expected {}", len, expected));
}
DecodeError DecodeError::unknown_variant(std::string_view name, std::span<const std::string_view> allowed) {
    return DecodeError(Kind::UnknownVariant,
                       fmt::format("unknown variant `{}`, expected {}", name, expected_names(allowed)));
}
DecodeError DecodeError::custom(std::string text) { return DecodeError(Kind::Custom, std::move(text)); }

std::string expected_names(std::span<const std::string_view> names) {
    // Examples: {"a"} gives "`a`"; {"a","b"} gives "`a` or `b`"; three or more give "one of `a`,
    // `b`, `c`".
    switch (names.size()) {
        case 0: return "there are no variants";
        case 1: return fmt::format("`{}`", names[0]);
        case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: break;
    }
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

Decoded<std::size_t> read_variant_index(const Value& v, std::span<const std::string_view> names) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        // A linear scan; with repeated names, the first match's index wins.
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == s) return i;
        return std::unexpected(DecodeError::unknown_variant(s, names));
    }
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // With three names, 2 gives index 2, while 3 gives invalid value "integer `3`", expected
        // "variant index 0 <= i < 3".
        if (u < names.size()) return static_cast<std::size_t>(u);
        return std::unexpected(DecodeError::invalid_value(detail::int_desc(u),
                                                          fmt::format("variant index 0 <= i < {}", names.size())));
    }
    // A zero held as a signed integer still selects index 0 if any variant exists; every other
    // signed value, negatives included, is of the wrong type.
    if (v.is_number_integer() && v.get<std::int64_t>() == 0 && !names.empty()) return std::size_t{0};
    return std::unexpected(DecodeError::invalid_type(v, "variant identifier"));
}

namespace detail {

std::string int_desc(std::uint64_t u) { return fmt::format("integer `{}`", u); }
std::string int_desc(std::int64_t i) { return fmt::format("integer `{}`", i); }

std::string struct_expect(std::string_view name) { return fmt::format("struct {}", name); }

std::string struct_len_expect(std::string_view name, std::size_t count) {
    // The count picks the plural: 1 gives "with 1 element", 2 gives "with 2 elements".
    return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

}  // namespace detail

}  // namespace kiv::json
