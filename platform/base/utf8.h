#pragma once
// UTF-8 text: decoding one sequence, checking a whole text, repairing bytes
// that are not UTF-8, encoding a code point, escaping a text for showing (and
// which code points it escapes), and trimming Unicode white space.
// Well-formed means what Unicode allows: no overlong forms, no surrogates,
// nothing above U+10FFFF.
#include <cstddef>
#include <string>
#include <string_view>

namespace kiv {

// Utf8Step: what stands at the start of a text. A well-formed sequence gives
// its code point and length; an ill-formed start gives `valid` false and the
// length of its maximal ill-formed prefix (at least 1: the bytes that begin a
// sequence but cannot be completed, so a cut-short sequence is one).
struct Utf8Step {
    char32_t cp = 0;
    std::size_t len = 0;
    bool valid = false;
};

// Decodes the sequence at the start of `text`, which must not be empty.
Utf8Step decode_utf8(std::string_view text);

// True when the whole text is well-formed UTF-8 (the empty text is).
bool is_valid_utf8(std::string_view text);

// Utf8Repair: how much of an ill-formed stretch one U+FFFD stands for.
enum class Utf8Repair {
    // Every byte that does not start a well-formed sequence: a cut-short
    // three-byte sequence becomes two U+FFFD.
    EachByte,
    // Each maximal ill-formed prefix (Utf8Step): the same becomes one.
    MaximalPrefix,
};

// The bytes as well-formed UTF-8: well-formed sequences as they are, the rest
// replaced by U+FFFD as `repair` says.
std::string lossy_utf8(std::string_view bytes, Utf8Repair repair);

// Appends the UTF-8 bytes of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Appends `text` in its escaped form: a backslash gets another; NUL, tab,
// carriage return and line feed become \0, \t, \r and \n; a double quote
// gets a backslash when `escape_quote`; any other code point `escaped` names
// becomes \u{...} (lower-case hex, no leading zeros); every byte that does
// not start a well-formed sequence shows as U+FFFD. The rest is unchanged.
void append_escaped(std::string& out, std::string_view text, bool escape_quote, bool (*escaped)(char32_t cp));

// True for the code points that a text shown to people writes as \u{...}:
// general categories Cc, Cf, Cs, Co, Cn (unassigned), Zl, Zp and Zs other
// than the space, and every grapheme extender (combining marks). Both
// peer_text (diag.h) and json::quote escape exactly these, so that neither
// lets through what the other holds back.
bool is_shown_escaped(char32_t cp);

// True for the code points of the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// The text without Unicode white space at either end. An ill-formed sequence
// counts as a character that is not white space.
std::string_view trim_unicode(std::string_view text);

}  // namespace kiv
