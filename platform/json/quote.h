#pragma once
// The quoted form of a text, used wherever a message shows a text it received:
// enclosed in double quotes; a double quote or backslash inside gets a backslash;
// NUL, tab, carriage return and line feed become \0, \t, \r, \n; any other control,
// unprintable or combining character (is_shown_escaped in base/utf8.h, the same
// set peer_text escapes) becomes \u{...} (lower-case hex, no leading zeros);
// everything else is unchanged. Bytes that are not UTF-8 show as U+FFFD.
#include <string>
#include <string_view>

#include "base/diag.h"

namespace kiv::json {

std::string quote(std::string_view text);

// The quoted form of `text` as an Escaped, for a diagnostic line that shows a
// text in quotes: write_diag_line writes it as it is. The only maker of an
// Escaped.
Escaped quoted(std::string_view text);

}  // namespace kiv::json
