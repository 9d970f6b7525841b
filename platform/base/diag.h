#pragma once
// Diagnostic lines: what the system tells whoever runs it, on standard error,
// one line per event, most beginning with an upper-case tag and a colon
// ("PAIRED: ...", "WEDGE_TRACE ..."). Every line goes out through
// write_diag_line, which takes the line's fixed text as a format string known
// when compiling and escapes every text it fills in (peer_text), so that a
// text a client, a peer, a file or a child had a say in can neither end the
// line, forge another, nor steer a terminal. A line built beforehand does not
// compile, nor does a number shown as a character; only fmt::runtime or
// diag_detail would let one through, and both stand out.
#include <concepts>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kiv {

// A text as a diagnostic line shows it: a backslash gets another; NUL, tab,
// carriage return and line feed become \0, \t, \r, \n; any other code point
// that is_shown_escaped (utf8.h) names (controls, format characters such as
// the directional marks, embeddings and isolates, separators other than the
// space, combining marks, private-use and unassigned code points) becomes
// \u{...} in lower-case hex; bytes that are not UTF-8 show as U+FFFD.
// Everything else, quotes included, is unchanged, so a plain text shows as it
// is.
std::string peer_text(std::string_view text);

class Escaped;

namespace json {
Escaped quoted(std::string_view text);
}  // namespace json

// Escaped: a text already in the form a line shows, which write_diag_line
// writes as it is: the quoted form of a text (json/quote.h), for a line that
// shows a text in quotes. Only json::quoted makes one, so that no text reaches
// a line unescaped by being wrapped in one.
class Escaped {
public:
    std::string_view text() const noexcept { return text_; }

private:
    explicit Escaped(std::string text) : text_(std::move(text)) {}
    friend Escaped json::quoted(std::string_view text);

    std::string text_;
};

namespace diag_detail {

// Writes `line` and a line end to standard error in a single write (retried
// only when interrupted before anything was written), so lines of different
// threads never mix; a short write is not continued, and a failure is
// dropped (past the file-size limit too: SIGXFSZ never ends the process).
void write_line(std::string_view line) noexcept;

// ShownInteger: an integer (or bool) filled into a line, written as fmt
// writes the integer with the same format spec, except that the character
// presentation ("{:c}") does not compile: it would let a number put a line
// end or an escape character into the line.
template <class T>
struct ShownInteger {
    T value;
};

// What a line shows for each kind of value filled in: a text (a char too)
// through peer_text, a number or bool as fmt writes it, an Escaped as it is.
// Any other type does not compile.
inline std::string shown(std::string_view text) { return peer_text(text); }
inline std::string shown(char c) { return peer_text(std::string_view(&c, 1)); }
inline std::string_view shown(const Escaped& e) { return e.text(); }
template <class T>
    requires(std::integral<T> && !std::same_as<T, char>)
ShownInteger<T> shown(T value) {
    return {value};
}
template <std::floating_point T>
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

template <class T>
struct fmt::formatter<kiv::diag_detail::ShownInteger<T>> : fmt::formatter<T> {
    // The presentation type, when given, is the format's last character: a
    // fill character is always followed by an alignment.
    template <class ParseContext>
    constexpr auto parse(ParseContext& ctx) -> decltype(ctx.begin()) {
        const auto begin = ctx.begin();
        const auto end = fmt::formatter<T>::parse(ctx);
        if (end != begin && *(end - 1) == 'c') ctx.on_error("a number in a diagnostic line is not shown as a character");
        return end;
    }

    template <class FormatContext>
    auto format(const kiv::diag_detail::ShownInteger<T>& n, FormatContext& ctx) const -> decltype(ctx.out()) {
        return fmt::formatter<T>::format(n.value, ctx);
    }
};
