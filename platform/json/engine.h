#pragma once
// The decoding engine: a record type is described once by a table of members,
// and one engine gives its JSON form (written as an object, members in table
// order) and both reading forms (object, positional array) with the fixed
// decoding error texts.
//
// Declaring a type (next to the struct, in the struct's namespace, found by ADL):
//
//     struct InputReq {
//         std::uint64_t session_id = 0;
//         std::string data_b64;
//         std::optional<std::uint64_t> op_id;
//         bool ack = true;
//     };
//     inline bool default_ack() { return true; }
//     constexpr auto json_members(std::type_identity<InputReq>) {
//         using namespace kiv::json;
//         return record<InputReq>("InputReq",
//             required("session_id", &InputReq::session_id),
//             required("data_b64", &InputReq::data_b64),
//             optional("op_id", &InputReq::op_id, absent_left_out),  // default: absent_as_null
//             defaulted("ack", &InputReq::ack, default_ack));        // or a value; none: T{}
//     }
//
// `defaulted(name, ptr, empty_left_out)` reads like `defaulted(name, ptr)` and
// leaves the member out of the written object while it is empty (a list or a
// map without elements).
//
// Decoding and writing:
//
//     json::Decoded<InputReq> r = json::decode<InputReq>(payload);   // object or array
//     if (!r) return fail(r.error().fmt());                      // "missing field `data_b64`"
//     json::Value v = json::encode(*r);                              // {"session_id":..,...}
//
// A member's codec follows from its C++ type: unsigned/signed integers, bool,
// std::string, std::vector<T>, std::map<std::string, T>, std::optional<T>, Value,
// nested records (with their own json_members) and enumerations of plain names
// (declare `constexpr std::array<std::string_view, N> json_enum_names(std::type_identity<E>)`
// returning the JSON names of E(0)..E(N-1), or pass `enum_codec<E, N>({...})` as
// the member's last argument). Any member can take an explicit codec as its last
// argument: an object with `type`, `read(const Value&) -> Decoded<type>` and
// `write(const type&) -> Value` (and optionally `take(Value&)`, used when decoding
// from an rvalue to move instead of copy).
//
// A flattened member, `flatten(&T::outcome, codec)`, receives every member the
// table does not name, as one object in arrival order, after the other members'
// missing checks up to its place; its codec has `read_rest(const Value& object)`
// and `write_into(const M&, Value& object)`. A table with a flattened member has
// no positional form.
//
// The object walk is strict about the table's own names: a declared member that
// occurs twice in one object is "duplicate field `{}`". Trees parsed with
// Duplicates::merge never hold repeats, so this only bites for the envelope
// (Duplicates::keep_top_level) and store files (Duplicates::keep_all).
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/parse.h"
#include "json/value.h"

namespace kiv::json {

// A decoding failure and its display text, one of:
// "missing field `{}`", "duplicate field `{}`", "invalid type: {}, expected {}",
// "invalid value: {}, expected {}", "invalid length {}, expected {}",
// "unknown variant `{}`, expected {}", or a caller's own text.
class DecodeError {
public:
    enum class Kind { MissingField, DuplicateField, InvalidType, InvalidValue, InvalidLength, UnknownVariant, Custom };

    static DecodeError missing_field(std::string_view name);
    static DecodeError duplicate_field(std::string_view name);
    // `found` is described as in describe() (value.h).
    static DecodeError invalid_type(const Value& found, std::string_view expected);
    // With a description already made ("map", "integer `4`").
    static DecodeError invalid_type_desc(std::string_view found, std::string_view expected);
    static DecodeError invalid_value(std::string_view found, std::string_view expected);
    static DecodeError invalid_length(std::size_t len, std::string_view expected);
    // `allowed`: "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; none: "there are no variants".
    static DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> allowed);
    static DecodeError custom(std::string text);

    Kind kind() const { return kind_; }
    const std::string& fmt() const { return text_; }
    bool operator==(const DecodeError&) const = default;

private:
    DecodeError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    std::string text_;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

// The expectation of a list of names ("`a`", "`a` or `b`", "one of `a`, `b`, `c`").
std::string expected_names(std::span<const std::string_view> names);

// A variant selected by its name or by its index: a string among `names`, or a
// non-negative integer below names.size(). Errors: unknown variant (another
// string), invalid value "integer `{}`" / "variant index 0 <= i < N" (an integer
// too large), invalid type "variant identifier" (anything else, negative numbers
// and floating point included).
Decoded<std::size_t> read_variant_index(const Value& v, std::span<const std::string_view> names);

// ---------------------------------------------------------------- codecs

template <class T>
struct Codec;  // defined below for the supported member types

template <class C>
concept CodecLike = requires(const C& c, const Value& v) {
    typename C::type;
    { c.read(v) } -> std::same_as<Decoded<typename C::type>>;
};

namespace detail {
template <class I>
constexpr std::string_view int_name() {
    if constexpr (std::is_signed_v<I>) {
        if constexpr (sizeof(I) == 1) return "i8";
        else if constexpr (sizeof(I) == 2) return "i16";
        else if constexpr (sizeof(I) == 4) return "i32";
        else return "i64";
    } else {
        if constexpr (sizeof(I) == 1) return "u8";
        else if constexpr (sizeof(I) == 2) return "u16";
        else if constexpr (sizeof(I) == 4) return "u32";
        else return "u64";
    }
}
std::string int_desc(std::uint64_t u);
std::string int_desc(std::int64_t i);
}  // namespace detail

// Integers: only JSON integers within range; a fraction or exponent (1.0, 1e3) and
// integers beyond u64 (held as double) are of the wrong type; a negative number
// for an unsigned type or one beyond the width is of the wrong value.
template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
    using type = I;
    Decoded<I> read(const Value& v) const {
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
                return std::unexpected(DecodeError::invalid_value(detail::int_desc(u), detail::int_name<I>()));
            return static_cast<I>(u);
        }
        if (v.is_number_integer()) {
            auto i = v.get<std::int64_t>();
            bool ok;
            if constexpr (std::is_signed_v<I>)
                ok = i >= static_cast<std::int64_t>(std::numeric_limits<I>::min()) &&
                     i <= static_cast<std::int64_t>(std::numeric_limits<I>::max());
            else
                ok = i >= 0 && static_cast<std::uint64_t>(i) <= static_cast<std::uint64_t>(std::numeric_limits<I>::max());
            if (!ok) return std::unexpected(DecodeError::invalid_value(detail::int_desc(i), detail::int_name<I>()));
            return static_cast<I>(i);
        }
        return std::unexpected(DecodeError::invalid_type(v, detail::int_name<I>()));
    }
    Value write(I x) const {
        if constexpr (std::is_signed_v<I>) {
            if (x < 0) return Value(static_cast<std::int64_t>(x));
        }
        return Value(static_cast<std::uint64_t>(x));
    }
};

template <>
struct Codec<bool> {
    using type = bool;
    Decoded<bool> read(const Value& v) const {
        if (!v.is_boolean()) return std::unexpected(DecodeError::invalid_type(v, "a boolean"));
        return v.get<bool>();
    }
    Value write(bool b) const { return Value(b); }
};

template <>
struct Codec<std::string> {
    using type = std::string;
    Decoded<std::string> read(const Value& v) const {
        if (!v.is_string()) return std::unexpected(DecodeError::invalid_type(v, "a string"));
        return v.get_ref<const std::string&>();
    }
    Decoded<std::string> take(Value& v) const {
        if (!v.is_string()) return std::unexpected(DecodeError::invalid_type(v, "a string"));
        return std::move(v.get_ref<std::string&>());
    }
    Value write(const std::string& s) const { return Value(s); }
};

// Any JSON value, null included, unchanged; repeated names kept by a keeping
// parse mode come out merged.
template <>
struct Codec<Value> {
    using type = Value;
    Decoded<Value> read(const Value& v) const {
        Value out = v;
        if (has_duplicates(out)) merge_duplicates(out);
        return out;
    }
    Decoded<Value> take(Value& v) const {
        Value out = std::move(v);
        if (has_duplicates(out)) merge_duplicates(out);
        return out;
    }
    Value write(const Value& v) const { return v; }
};

// Any JSON value taken exactly as it is (no duplicate check): for values known to
// come from a merging parse, where the check would only cost time.
struct RawValueCodec {
    using type = Value;
    Decoded<Value> read(const Value& v) const { return v; }
    Decoded<Value> take(Value& v) const { return std::move(v); }
    Value write(const Value& v) const { return v; }
};
inline constexpr RawValueCodec raw_value{};

template <class T>
struct Codec<std::optional<T>> {
    using type = std::optional<T>;
    Decoded<std::optional<T>> read(const Value& v) const {
        if (v.is_null()) return std::optional<T>{};
        auto r = Codec<T>{}.read(v);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::optional<T>(std::move(*r));
    }
    Value write(const std::optional<T>& o) const { return o ? Codec<T>{}.write(*o) : Value(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
    using type = std::vector<T>;
    Decoded<std::vector<T>> read(const Value& v) const {
        if (!v.is_array()) return std::unexpected(DecodeError::invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& e : v) {
            auto r = Codec<T>{}.read(e);
            if (!r) return std::unexpected(std::move(r.error()));
            out.push_back(std::move(*r));
        }
        return out;
    }
    Value write(const std::vector<T>& xs) const {
        Value a = Value::array();
        for (const auto& x : xs) a.push_back(Codec<T>{}.write(x));
        return a;
    }
};

// A map from text: a JSON object; a name given twice keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
    using type = std::map<std::string, T>;
    Decoded<type> read(const Value& v) const {
        if (!v.is_object()) return std::unexpected(DecodeError::invalid_type(v, "a map"));
        type out;
        for (auto it = v.begin(); it != v.end(); ++it) {
            auto r = Codec<T>{}.read(it.value());
            if (!r) return std::unexpected(std::move(r.error()));
            out.insert_or_assign(it.key(), std::move(*r));
        }
        return out;
    }
    Value write(const type& m) const {
        Value o = Value::object();
        for (const auto& [k, x] : m) append_member(o, k, Codec<T>{}.write(x));
        return o;
    }
};

// An enumeration of plain names E(0)..E(N-1). Written as its name. Read from the
// name as a string (exact), or from an object with that name as its only member
// and null as its value. Errors: unknown variant (another text, or another name
// as the single member); invalid value "map" / "map with a single key" (an
// object with no member or several); invalid type "unit" (a single member whose
// value is not null); invalid type "string or map" (any other JSON type).
template <class E, std::size_t N>
struct EnumCodec {
    using type = E;
    std::array<std::string_view, N> names;

    std::optional<E> find(std::string_view s) const {
        for (std::size_t i = 0; i < N; ++i)
            if (names[i] == s) return static_cast<E>(i);
        return std::nullopt;
    }
    Decoded<E> read(const Value& v) const {
        if (v.is_string()) {
            const auto& s = v.get_ref<const std::string&>();
            if (auto e = find(s)) return *e;
            return std::unexpected(DecodeError::unknown_variant(s, names));
        }
        if (v.is_object()) {
            if (v.size() != 1) return std::unexpected(DecodeError::invalid_value("map", "map with a single key"));
            auto it = v.begin();
            auto e = find(it.key());
            if (!e) return std::unexpected(DecodeError::unknown_variant(it.key(), names));
            if (!it.value().is_null()) return std::unexpected(DecodeError::invalid_type(it.value(), "unit"));
            return *e;
        }
        return std::unexpected(DecodeError::invalid_type(v, "string or map"));
    }
    Value write(E e) const {
        auto i = static_cast<std::size_t>(e);
        return i < N ? Value(std::string(names[i])) : Value(nullptr);
    }
    // The JSON name of a value ("" when out of range).
    std::string_view name(E e) const {
        auto i = static_cast<std::size_t>(e);
        return i < N ? names[i] : std::string_view{};
    }
};

template <class E, std::size_t N>
constexpr EnumCodec<E, N> enum_codec(std::array<std::string_view, N> names) {
    return EnumCodec<E, N>{names};
}

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { json_enum_names(std::type_identity<E>{}); };

template <NamedEnum E>
struct Codec<E> {
    using type = E;
    static constexpr auto names = json_enum_names(std::type_identity<E>{});
    Decoded<E> read(const Value& v) const { return enum_codec<E>(names).read(v); }
    Value write(E e) const { return enum_codec<E>(names).write(e); }
};

// ---------------------------------------------------------------- member tables

struct AbsentAsNull {};
struct AbsentLeftOut {};
// Written form of an optional member that holds none.
inline constexpr AbsentAsNull absent_as_null{};
inline constexpr AbsentLeftOut absent_left_out{};
// A defaulted container member left out of the written object while empty.
struct EmptyLeftOut {};
inline constexpr EmptyLeftOut empty_left_out{};

template <class T, class M, class C>
struct RequiredMember {
    std::string_view name;
    M T::* ptr;
    C codec;
};

struct NoDefault {};

template <class T, class M, class C, class D>
struct DefaultedMember {
    std::string_view name;
    M T::* ptr;
    C codec;
    D def;
    M make_default() const {
        if constexpr (std::is_invocable_r_v<M, const D&>) return def();
        else return M(def);
    }
};

// Absent reads as M{}; written only when not empty.
template <class T, class M, class C>
struct EmptyLeftOutMember {
    std::string_view name;
    M T::* ptr;
    C codec;
    NoDefault def;
};

template <class T, class M, class C>
struct OptionalMember {
    std::string_view name;
    std::optional<M> T::* ptr;
    C codec;  // of M
    bool left_out;
};

template <class T, class M, class C>
struct FlattenMember {
    M T::* ptr;
    C codec;
};

template <class T, class M>
constexpr auto required(std::string_view name, M T::* ptr) {
    return RequiredMember<T, M, Codec<M>>{name, ptr, Codec<M>{}};
}
template <class T, class M, CodecLike C>
constexpr auto required(std::string_view name, M T::* ptr, C codec) {
    return RequiredMember<T, M, C>{name, ptr, codec};
}

// Default: M{} when none is given; otherwise a value or a function giving M.
template <class T, class M>
constexpr auto defaulted(std::string_view name, M T::* ptr) {
    return DefaultedMember<T, M, Codec<M>, NoDefault>{name, ptr, Codec<M>{}, NoDefault{}};
}
template <class T, class M>
constexpr auto defaulted(std::string_view name, M T::* ptr, EmptyLeftOut) {
    return EmptyLeftOutMember<T, M, Codec<M>>{name, ptr, Codec<M>{}, NoDefault{}};
}
template <class T, class M, class D>
    requires(!CodecLike<D>)
constexpr auto defaulted(std::string_view name, M T::* ptr, D def) {
    return DefaultedMember<T, M, Codec<M>, D>{name, ptr, Codec<M>{}, def};
}
template <class T, class M, CodecLike C>
constexpr auto defaulted(std::string_view name, M T::* ptr, C codec) {
    return DefaultedMember<T, M, C, NoDefault>{name, ptr, codec, NoDefault{}};
}
template <class T, class M, class D, CodecLike C>
constexpr auto defaulted(std::string_view name, M T::* ptr, D def, C codec) {
    return DefaultedMember<T, M, C, D>{name, ptr, codec, def};
}

// Optional: absent and null read as none; none is written as null (absent_as_null,
// the default) or the member is left out (absent_left_out).
template <class T, class M>
constexpr auto optional(std::string_view name, std::optional<M> T::* ptr, AbsentAsNull = {}) {
    return OptionalMember<T, M, Codec<M>>{name, ptr, Codec<M>{}, false};
}
template <class T, class M>
constexpr auto optional(std::string_view name, std::optional<M> T::* ptr, AbsentLeftOut) {
    return OptionalMember<T, M, Codec<M>>{name, ptr, Codec<M>{}, true};
}
template <class T, class M, CodecLike C>
constexpr auto optional(std::string_view name, std::optional<M> T::* ptr, C codec) {
    return OptionalMember<T, M, C>{name, ptr, codec, false};
}
template <class T, class M, CodecLike C>
constexpr auto optional(std::string_view name, std::optional<M> T::* ptr, AbsentAsNull, C codec) {
    return OptionalMember<T, M, C>{name, ptr, codec, false};
}
template <class T, class M, CodecLike C>
constexpr auto optional(std::string_view name, std::optional<M> T::* ptr, AbsentLeftOut, C codec) {
    return OptionalMember<T, M, C>{name, ptr, codec, true};
}

template <class T, class M, class C>
constexpr auto flatten(M T::* ptr, C codec) {
    return FlattenMember<T, M, C>{ptr, codec};
}

namespace detail {
template <class X>
struct is_flatten : std::false_type {};
template <class T, class M, class C>
struct is_flatten<FlattenMember<T, M, C>> : std::true_type {};
template <class X>
struct is_empty_left_out : std::false_type {};
template <class T, class M, class C>
struct is_empty_left_out<EmptyLeftOutMember<T, M, C>> : std::true_type {};
}  // namespace detail

// A record table: the type's name ("struct " + name in errors) and its members in
// declaration order.
template <class T, class... Ms>
struct Record {
    std::string_view name;
    std::tuple<Ms...> members;
    static constexpr std::size_t count = (0 + ... + (detail::is_flatten<Ms>::value ? 0 : 1));
    static constexpr bool positional = (true && ... && !detail::is_flatten<Ms>::value);
};

template <class T, class... Ms>
constexpr Record<T, Ms...> record(std::string_view name, Ms... members) {
    return Record<T, Ms...>{name, std::tuple<Ms...>(members...)};
}

template <class T>
concept HasMembers = requires { json_members(std::type_identity<T>{}); };

// ---------------------------------------------------------------- engine

namespace detail {

using Step = std::expected<void, DecodeError>;

std::string struct_expect(std::string_view name);
std::string struct_len_expect(std::string_view name, std::size_t count);

template <class C, class V>
auto read_with(const C& codec, V& v) {
    if constexpr (!std::is_const_v<V> && requires { codec.take(v); }) return codec.take(v);
    else return codec.read(static_cast<const Value&>(v));
}

// Reads one present member value into the record.
template <class T, class V, class Mem>
Step read_member(const Mem& m, T& rec, V& v) {
    if constexpr (is_flatten<Mem>::value) {
        return {};
    } else if constexpr (requires { m.left_out; }) {
        if (v.is_null()) {
            rec.*(m.ptr) = std::nullopt;
            return {};
        }
        auto r = read_with(m.codec, v);
        if (!r) return std::unexpected(std::move(r.error()));
        rec.*(m.ptr) = std::move(*r);
        return {};
    } else {
        auto r = read_with(m.codec, v);
        if (!r) return std::unexpected(std::move(r.error()));
        rec.*(m.ptr) = std::move(*r);
        return {};
    }
}

// A member that is absent: required fails, the others take their values.
template <class T, class Mem>
Step absent_member(const Mem& m, T& rec, [[maybe_unused]] std::size_t position,
                   [[maybe_unused]] std::string_view len_expect, [[maybe_unused]] bool positional) {
    if constexpr (requires { m.def; }) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(m.def)>, NoDefault>)
            rec.*(m.ptr) = std::remove_cvref_t<decltype(rec.*(m.ptr))>{};
        else
            rec.*(m.ptr) = m.make_default();
        return {};
    } else if constexpr (requires { m.left_out; }) {
        rec.*(m.ptr) = std::nullopt;
        return {};
    } else if constexpr (is_flatten<Mem>::value) {
        return {};
    } else {
        if (positional) return std::unexpected(DecodeError::invalid_length(position, len_expect));
        return std::unexpected(DecodeError::missing_field(m.name));
    }
}

template <class T, class Mem>
void write_member(const Mem& m, const T& rec, Value& obj) {
    if constexpr (is_flatten<Mem>::value) {
        m.codec.write_into(rec.*(m.ptr), obj);
    } else if constexpr (requires { m.left_out; }) {
        const auto& o = rec.*(m.ptr);
        if (o) append_member(obj, std::string(m.name), m.codec.write(*o));
        else if (!m.left_out) append_member(obj, std::string(m.name), Value(nullptr));
    } else if constexpr (is_empty_left_out<Mem>::value) {
        if (!(rec.*(m.ptr)).empty()) append_member(obj, std::string(m.name), m.codec.write(rec.*(m.ptr)));
    } else {
        append_member(obj, std::string(m.name), m.codec.write(rec.*(m.ptr)));
    }
}

template <class Mem>
constexpr std::string_view member_name(const Mem& m) {
    if constexpr (is_flatten<Mem>::value) return {};
    else return m.name;
}

template <class T, class... Ms, class V>
Decoded<T> decode_object(const Record<T, Ms...>& table, V& v) {
    constexpr std::size_t N = sizeof...(Ms);
    T rec{};
    std::array<bool, N> seen{};
    constexpr bool has_rest = !Record<T, Ms...>::positional;
    Value rest = has_rest ? Value::object() : Value();
    std::array<std::string_view, N> names{};
    std::apply([&](const auto&... m) {
        std::size_t i = 0;
        ((names[i++] = member_name(m)), ...);
    }, table.members);

    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        std::size_t idx = N;
        for (std::size_t i = 0; i < N; ++i) {
            if (!names[i].empty() && names[i] == key) {
                idx = i;
                break;
            }
        }
        if (idx == N) {
            if constexpr (has_rest) append_member(rest, key, it.value());
            continue;
        }
        if (seen[idx]) return std::unexpected(DecodeError::duplicate_field(key));
        seen[idx] = true;
        Step st{};
        std::size_t i = 0;
        auto& val = it.value();
        std::apply([&](const auto&... m) {
            ((i++ == idx ? (void)(st = read_member(m, rec, val)) : (void)0), ...);
        }, table.members);
        if (!st) return std::unexpected(std::move(st.error()));
    }

    Step st{};
    std::size_t i = 0;
    std::apply([&](const auto&... m) {
        auto one = [&](const auto& mem) {
            std::size_t me = i++;
            if (!st) return;
            if constexpr (is_flatten<std::remove_cvref_t<decltype(mem)>>::value) {
                auto r = mem.codec.read_rest(rest);
                if (!r) st = std::unexpected(std::move(r.error()));
                else rec.*(mem.ptr) = std::move(*r);
            } else if (!seen[me]) {
                st = absent_member(mem, rec, me, {}, false);
            }
        };
        (one(m), ...);
    }, table.members);
    if (!st) return std::unexpected(std::move(st.error()));
    return rec;
}

template <class T, class... Ms, class V>
Decoded<T> decode_array(const Record<T, Ms...>& table, V& v) {
    constexpr std::size_t N = Record<T, Ms...>::count;
    T rec{};
    const std::size_t len = v.size();
    std::string len_expect;
    Step st{};
    std::size_t i = 0;
    std::apply([&](const auto&... m) {
        auto one = [&](const auto& mem) {
            std::size_t me = i++;
            if (!st) return;
            if (me < len) {
                st = read_member(mem, rec, v[me]);
            } else {
                if (len_expect.empty()) len_expect = struct_len_expect(table.name, N);
                st = absent_member(mem, rec, me, len_expect, true);
            }
        };
        (one(m), ...);
    }, table.members);
    if (!st) return std::unexpected(std::move(st.error()));
    if (len > N) return std::unexpected(DecodeError::invalid_length(len, "fewer elements in array"));
    return rec;
}

template <class T, class... Ms, class V>
Decoded<T> decode_with(const Record<T, Ms...>& table, V& v) {
    if (v.is_object()) return decode_object(table, v);
    if constexpr (Record<T, Ms...>::positional) {
        if (v.is_array()) return decode_array(table, v);
    }
    return std::unexpected(DecodeError::invalid_type(v, struct_expect(table.name)));
}

}  // namespace detail

// Reads a record by an explicit table: an object (members in any order, others
// skipped, a declared one twice refused), or a positional array (unless the table
// has a flattened member). Errors: the DecodeError texts above.
template <class T, class... Ms>
Decoded<T> decode_with(const Record<T, Ms...>& table, const Value& v) {
    return detail::decode_with(table, v);
}
// The same, moving strings and JSON values out of `v` instead of copying them.
template <class T, class... Ms>
Decoded<T> decode_with(const Record<T, Ms...>& table, Value&& v) {
    Value& ref = v;
    return detail::decode_with(table, ref);
}

// Writes a record by an explicit table: an object, members in table order.
template <class T, class... Ms>
Value encode_with(const Record<T, Ms...>& table, const T& rec) {
    Value obj = Value::object();
    std::apply([&](const auto&... m) { (detail::write_member(m, rec, obj), ...); }, table.members);
    return obj;
}

// Records found by their json_members.
template <HasMembers T>
struct Codec<T> {
    using type = T;
    Decoded<T> read(const Value& v) const { return decode_with(json_members(std::type_identity<T>{}), v); }
    Decoded<T> take(Value& v) const {
        return detail::decode_with(json_members(std::type_identity<T>{}), v);
    }
    Value write(const T& rec) const { return encode_with(json_members(std::type_identity<T>{}), rec); }
};

// Reads any supported type (records, integers, lists, ...) from a value.
template <class T>
Decoded<T> decode(const Value& v) {
    return Codec<T>{}.read(v);
}
template <class T>
Decoded<T> decode(Value&& v) {
    if constexpr (requires(Value& r) { Codec<T>{}.take(r); }) {
        Value& ref = v;
        return Codec<T>{}.take(ref);
    } else {
        return Codec<T>{}.read(v);
    }
}

// Writes any supported type as its JSON value.
template <class T>
Value encode(const T& x) {
    return Codec<T>{}.write(x);
}

// Parses text and reads it as T (store files: parse with Duplicates::keep_all).
// Errors: the parse error's text as a custom DecodeError, or the decoding error.
template <class T>
Decoded<T> decode_text(std::string_view text, Duplicates dups = Duplicates::merge) {
    auto v = parse(text, dups);
    if (!v) return std::unexpected(DecodeError::custom(std::move(v.error().text)));
    return decode<T>(std::move(*v));
}

}  // namespace kiv::json
