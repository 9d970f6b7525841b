/*
 * Turns Values into text and describes them for error messages. to_compact and to_pretty share one
 * writer that turns a writer exception into an error value. nesting_depth walks a value with an
 * explicit stack. describe relies on float_text for doubles and on quote for strings.
 */
#include "json/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/quote.h"

namespace kiv::json {

namespace {

// nlohmann's dump throws when a string is not valid UTF-8; the exception's message becomes the
// error. An indent of -1 gives compact text.
std::expected<std::string, std::string> dump_with(const Value& v, int indent) {
    try {
        return v.dump(indent);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

std::expected<std::string, std::string> to_compact(const Value& v) { return dump_with(v, -1); }

std::expected<std::string, std::string> to_pretty(const Value& v) { return dump_with(v, 2); }

int nesting_depth(const Value& v) {
    // Without recursion: a value built in memory may nest deeper than the stack allows.
    int deepest = 0;
    // Each entry pairs a value with the depth it would have if structured; the root starts at 1.
    // Scalars are skipped, so a scalar root gives 0. For {"a":[1]}: the object gives 1, the array
    // 2, and the 1 is skipped, for a result of 2.
    std::vector<std::pair<const Value*, int>> todo{{&v, 1}};
    while (!todo.empty()) {
        const auto [value, depth] = todo.back();
        todo.pop_back();
        if (!value->is_structured()) continue;
        deepest = std::max(deepest, depth);
        for (const Value& inner : *value) todo.emplace_back(&inner, depth + 1);
    }
    return deepest;
}

std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[64];
    double a = std::fabs(d);
    // Zero and magnitudes in [1e-5, 1e16) use fixed notation. to_chars without a precision gives
    // the shortest text that reads back as d. 1e15 comes out as "1000000000000000", so ".0" is
    // appended.
    if (a == 0.0 || (a >= 1e-5 && a < 1e16)) {
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
        std::string s(buf, r.ptr);
        if (s.find('.') == std::string::npos) s += ".0";
        return s;
    }
    // The scientific form carries a sign and padded digits, as in "1e+16" or "1e-07". The steps
    // below strip them down to "1e16" and "1e-7".
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1.5e+20" -> "1.5e20", "1e-07" -> "1e-7"
    auto e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    // The sign is noted before it is erased. Leading zeros are dropped, but at least one exponent
    // digit always stays.
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "e" + (neg ? "-" : "") + exp;
}

std::string describe(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Value::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
        case Value::value_t::string: return "string " + quote(v.get_ref<const std::string&>());
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        case Value::value_t::binary: return "byte array";
        case Value::value_t::discarded: return "unit";
    }
    // This is reached only for a type value outside the cases above.
    return "unit";
}

}  // namespace kiv::json
