#include "json/quote.h"

#include <algorithm>
#include <cstdint>

#include "base/utf8.h"

namespace kiv::json {

namespace {

struct Range {
    char32_t lo, hi;
};

constexpr Range ESCAPED[] = {
#include "json/unicode_escape_table.inc"
};

}  // namespace

bool needs_escape(char32_t cp) {
    auto it = std::upper_bound(std::begin(ESCAPED), std::end(ESCAPED), cp,
                               [](char32_t c, const Range& r) { return c < r.lo; });
    if (it == std::begin(ESCAPED)) return false;
    --it;
    return cp <= it->hi;
}

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    append_escaped(out, text, true, needs_escape);
    out += '"';
    return out;
}

}  // namespace kiv::json
