#pragma once
// Diagnostic lines: what the system tells whoever runs it, on standard error,
// one line per event, most beginning with an upper-case tag and a colon
// ("PAIRED: ...", "WEDGE_TRACE ..."). Every line goes out through
// write_diag_line, which takes the line's fixed text as a format string known
// when compiling and escapes every text it fills in (peer_text), so that a
// text a client, a peer, a file or a child had a say in can neither end the
// line, forge another, nor steer a terminal. A line built beforehand does not
// compile; only fmt::runtime or diag_detail would let one through, and both
// stand out.
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace kiv {

// A text as a diagnostic line shows it: a backslash gets another; NUL, tab,
// carriage return and line feed become \0, \t, \r, \n; any other control
// character (C0, DEL, C1), bidirectional formatting character (U+202A to
// U+202E, U+2066 to U+2069) and the line and paragraph separators (U+2028,
// U+2029) become \u{...} in lower-case hex; bytes that are not UTF-8 show as
// U+FFFD. Everything else, quotes included, is unchanged, so a plain text
// shows as it is.
std::string peer_text(std::string_view text);

// Escaped: a text already in the form a line shows, which write_diag_line
// writes as it is: the result of json::quote, for a line that shows a text in
// quotes. Nothing else goes in one.
struct Escaped {
    std::string_view text;
};

namespace diag_detail {

// Writes `line` and a line end to standard error in a single write (retried
// only when interrupted before anything was written), so lines of different
// threads never mix; a short write is not continued, and a failure is
// dropped (past the file-size limit too: SIGXFSZ never ends the process).
void write_line(std::string_view line) noexcept;

// What a line shows for each kind of value filled in: a text (a char too)
// through peer_text, a number or bool as fmt writes it, an Escaped as it is.
// Any other type does not compile.
inline std::string shown(std::string_view text) { return peer_text(text); }
inline std::string shown(char c) { return peer_text(std::string_view(&c, 1)); }
inline std::string_view shown(Escaped e) { return e.text; }
template <class T>
    requires(std::is_arithmetic_v<T> && !std::same_as<T, char>)
T shown(T value) {
    return value;
}

template <class T>
using shown_t = decltype(shown(std::declval<const T&>()));

}  // namespace diag_detail

// The format string of a diagnostic line whose filled-in values are `Args`,
// checked when compiling as fmt checks its own; for a wrapper that passes a
// line on to write_diag_line.
template <class... Args>
using DiagFormat = fmt::format_string<diag_detail::shown_t<Args>...>;

// Writes one line: `format` with each of `args` filled in, every text among
// them escaped by peer_text (pass texts as they came, not through peer_text,
// which would escape them twice). Written as write_line says.
template <class... Args>
void write_diag_line(DiagFormat<Args...> format, const Args&... args) noexcept {
    try {
        diag_detail::write_line(fmt::format(format, diag_detail::shown(args)...));
    } catch (...) {
        // Out of memory: the line is dropped, as a failed write is.
    }
}

}  // namespace kiv
