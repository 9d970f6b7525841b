/*
 * Works on UTF-8 one sequence at a time: decode_utf8 reads the sequence at the start of a view,
 * and validation, lossy repair, escaping and trimming each loop by calling it and stepping over
 * the length it reports. append_utf8 encodes the other way, and append_escaped joins decoding, a
 * caller's escape predicate such as is_shown_escaped, and re-encoding.
 */
#include "base/utf8.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace kiv {

namespace {

// An inclusive code point range; the search in is_shown_escaped needs the table sorted by lo, with
// no ranges overlapping.
struct Range {
    char32_t lo, hi;
};

constexpr Range SHOWN_ESCAPED[] = {
#include "base/unicode_escape_table.inc"
};

}  // namespace

Utf8Step decode_utf8(std::string_view text) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need = 0;
    // The range the second byte must fall in: narrower after the leads whose
    // sequences would otherwise be overlong, a surrogate or above U+10FFFF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    char32_t cp = 0;
    // C0 and C1 could only start overlong forms, so they, lone continuation bytes and F5 to FF all
    // reach the final else as one ill-formed byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, 1, false};
    }
    // Each continuation byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC. A missing or
    // out-of-range byte returns length i, the bytes accepted so far, so E0 80 gives length 1.
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= text.size()) return {0, i, false};
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < lo || b > hi) return {0, i, false};
        cp = (cp << 6) | (b & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    return {cp, need + 1, true};
}

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const Utf8Step step = decode_utf8(text);
        if (!step.valid) return false;
        text.remove_prefix(step.len);
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes, Utf8Repair repair) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const Utf8Step step = decode_utf8(bytes);
        if (step.valid) {
            out.append(bytes.substr(0, step.len));
            bytes.remove_prefix(step.len);
        } else {
            out.append("\xEF\xBF\xBD");
            // For a cut-short E2 82, MaximalPrefix writes one U+FFFD for both bytes; EachByte
            // drops only E2, then finds 82 a lone continuation byte and writes a second.
            bytes.remove_prefix(repair == Utf8Repair::EachByte ? 1 : step.len);
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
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

void append_escaped(std::string& out, std::string_view text, bool escape_quote, bool (*escaped)(char32_t cp)) {
    while (!text.empty()) {
        const Utf8Step step = decode_utf8(text);
        // An ill-formed byte is skipped alone and becomes U+FFFD, which then meets the escaped
        // predicate like any other code point.
        const char32_t cp = step.valid ? step.cp : 0xFFFD;
        text.remove_prefix(step.valid ? step.len : 1);
        switch (cp) {
            case '"': out += escape_quote ? "\\\"" : "\""; break;
            case '\\': out += "\\\\"; break;
            case 0: out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (!escaped(cp)) {
                    append_utf8(out, cp);
                    break;
                }
                fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
    }
}

bool is_shown_escaped(char32_t cp) {
    // Most texts are ASCII: the controls are all the table holds below DEL.
    if (cp < 0x7f) return cp < 0x20;
    // upper_bound finds the first range starting above cp, so the one before it is the last
    // starting at or below cp. With ranges [10,20] and [30,40], 25 steps back to [10,20] and lies
    // outside it.
    auto it = std::upper_bound(std::begin(SHOWN_ESCAPED), std::end(SHOWN_ESCAPED), cp,
                               [](char32_t c, const Range& r) { return c < r.lo; });
    if (it == std::begin(SHOWN_ESCAPED)) return false;
    --it;
    return cp <= it->hi;
}

bool is_unicode_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t first = text.size();
    std::size_t last = 0;
    // first stays at text.size() until a character that is not white space appears; last ends just
    // past the latest such character. For "  a b ", first is 2 and last is 5.
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = decode_utf8(text.substr(pos));
        if (!step.valid || !is_unicode_white_space(step.cp)) {
            if (first == text.size()) first = pos;
            last = pos + step.len;
        }
        pos += step.len;
    }
    // All white space, or empty: an empty view at the end of text.
    if (first == text.size()) return text.substr(text.size());
    return text.substr(first, last - first);
}

}  // namespace kiv
