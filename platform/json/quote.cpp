#include "json/quote.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.h"

namespace kiv::json {

namespace {

struct Range {
    char32_t lo, hi;
};

constexpr Range ESCAPED[] = {
#include "json/unicode_escape_table.inc"
};

// The code point at `i`, moving past it; a byte that does not start a
// well-formed sequence yields U+FFFD and moves one byte.
char32_t next_cp(std::string_view s, std::size_t& i) {
    const Utf8Step step = decode_utf8(s.substr(i));
    if (!step.valid) {
        ++i;
        return 0xFFFD;
    }
    i += step.len;
    return step.cp;
}

enum class Form { Quoted, Bare };

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

// The shared escapes; a quoted text also escapes its double quotes and every
// code point needs_escape names, a bare one only the control characters.
void append_escaped(std::string& out, std::string_view text, Form form) {
    const bool quoted = form == Form::Quoted;
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = next_cp(text, i);
        switch (cp) {
            case '"': out += quoted ? "\\\"" : "\""; break;
            case '\\': out += "\\\\"; break;
            case 0: out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (quoted ? needs_escape(cp) : is_control(cp))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                else
                    append_utf8(out, cp);
        }
    }
}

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
    append_escaped(out, text, Form::Quoted);
    out += '"';
    return out;
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, Form::Bare);
    return out;
}

}  // namespace kiv::json
