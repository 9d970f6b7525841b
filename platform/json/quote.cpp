#include "json/quote.h"

#include "base/utf8.h"

namespace kiv::json {

bool needs_escape(char32_t cp) { return is_shown_escaped(cp); }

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
