#pragma once
// The quoted form of a text, used wherever a message shows a text it received:
// enclosed in double quotes; a double quote or backslash inside gets a backslash;
// NUL, tab, carriage return and line feed become \0, \t, \r, \n; any other control,
// unprintable or combining character becomes \u{...} (lower-case hex, no leading
// zeros); everything else is unchanged. Bytes that are not UTF-8 show as U+FFFD.
#include <string>
#include <string_view>

namespace kiv::json {

std::string quote(std::string_view text);

// A received text as a line of diagnostics shows it: no quotes around it and
// nothing changed but a backslash, which gets another, and the control
// characters (C0, DEL and C1), written as `quote` writes them; bytes that
// are not UTF-8 show as U+FFFD. So it can neither end the line nor steer a
// terminal, and a plain text shows as it is.
std::string escape_controls(std::string_view text);

// Whether a code point is written as \u{...} by `quote` (control, format,
// surrogate, private-use, unassigned, separators other than the space, and
// grapheme-extending marks).
bool needs_escape(char32_t cp);

}  // namespace kiv::json
