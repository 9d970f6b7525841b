#pragma once
// Diagnostic lines: what the system tells whoever runs it, on standard error,
// one line per event, most beginning with an upper-case tag and a colon
// ("PAIRED: ...", "WEDGE_TRACE ..."). Every line goes out through
// write_diag_line, and every text in it that a peer had a say in (a subnet
// name, a close reason, a machine label) through peer_text (or, where the
// line shows it in quotes, json::quote, which escapes the same way and more),
// so that such a text can neither end the line, forge another, nor steer a
// terminal.
#include <string>
#include <string_view>

namespace kiv {

// Writes `line` and a line end to standard error in a single write (retried
// only when interrupted before anything was written), so lines of different
// threads never mix; a short write is not continued, and a failure is
// dropped.
void write_diag_line(std::string_view line) noexcept;

// A peer's text as a diagnostic line shows it: a backslash gets another; NUL,
// tab, carriage return and line feed become \0, \t, \r, \n; any other control
// character (C0, DEL, C1), bidirectional formatting character (U+202A to
// U+202E, U+2066 to U+2069) and the line and paragraph separators (U+2028,
// U+2029) become \u{...} in lower-case hex; bytes that are not UTF-8 show as
// U+FFFD. Everything else, quotes included, is unchanged, so a plain text
// shows as it is.
std::string peer_text(std::string_view text);

}  // namespace kiv
