/*
 * Wraps the text in double quotes after escaping it with is_shown_escaped; quoted returns that
 * string as an Escaped.
 */
#include "json/quote.h"

#include "base/utf8.h"

namespace kiv::json {

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    append_escaped(out, text, true, is_shown_escaped);
    out += '"';
    return out;
}

Escaped quoted(std::string_view text) { return Escaped(quote(text)); }

}  // namespace kiv::json
