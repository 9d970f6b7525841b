#include "json/quote.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace kiv::json {

namespace {

struct Range {
    char32_t lo, hi;
};

constexpr Range ESCAPED[] = {
#include "json/unicode_escape_table.inc"
};

// Decodes one UTF-8 sequence at `i`; an invalid one yields U+FFFD and one byte.
char32_t next_cp(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    int len;
    char32_t cp;
    if (b < 0x80) {
        ++i;
        return b;
    } else if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        cp = b & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

void put_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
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
                    put_utf8(out, cp);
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
