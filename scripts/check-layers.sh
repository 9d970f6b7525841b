#!/usr/bin/env bash
# check-layers.sh: fails, naming each file and include, when a source file
# includes a header of a layer it may not use. The build refuses most such
# includes by itself (a library sees only the headers of what it links); this
# also keeps the links from growing against the layer order, which the table
# below spells out: each layer may include its own headers and those of the
# layers after its colon ("platform" is every platform layer, "*" all).
# Every C or C++ file is read as the compiler reads it: a byte-order mark
# opening it dropped, a line ended by LF, CRLF or a lone CR, lines joined at
# a backslash, comments taken out, and #include_next and #import are includes
# too. Besides:
#   - test code stands in a tests/ or testing/ folder, which no library is
#     built from (cmake/kiv.cmake), or in bench/;
#   - a testing/ folder (base/testing) is for tests and benchmarks only,
#     and a library's tests/support for its own tests;
#   - an include names its header in quotes or angle brackets (no macro), by
#     a relative path with no "." or empty step in it;
#   - the crypto and QUIC libraries' headers are included only by the
#     platform layers that wrap them (crypto, spake2, quic); tests may still
#     call them to check our results;
#   - an include in angle brackets that names one of our headers is checked
#     as a quoted one is;
#   - a relative include never leaves its library's folder, and what it
#     reaches is checked as the same header included by name would be (so a
#     non-test file reaches no tests/ folder this way either);
#   - an include in angle brackets has no ".." in it;
#   - a kiv-* library's headers stand in a folder under its src/ (net/,
#     store/, ...), so an include of another library's header names the
#     library it comes from (.inc, .hpp and the like too);
#   - what an include of ours reaches is a C or C++ file, so it is read too;
#   - a symbolic link leads to a file in platform/, kiv-*/ or bench/, never
#     to a folder: the compiler reads that file where the link stands (it
#     finds a quoted include beside the link, and the build compiles a link
#     named as a source), so it is read there, and the link counts as an
#     include of that file by the link's own layer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

table='
platform/base:
platform/crypto: platform/base
platform/json: platform/base
platform/localsock: platform/base
platform/proc: platform/base
platform/pty: platform/base
platform/rt: platform/base platform/crypto
platform/testrun: platform/base
platform/udp: platform/base
platform/spake2: platform/base platform/crypto
platform/quic: platform/base platform/rt platform/crypto
kiv-proto: platform
kiv-store: platform kiv-proto
kiv-term: platform kiv-proto kiv-store
kiv-net: platform kiv-proto kiv-store kiv-term
kiv-daemon: platform kiv-proto kiv-store kiv-term kiv-net
bench: *
'

exts='c|cc|cpp|cxx|h|hh|hpp|hxx|inc|ipp'
mapfile -t files < <(find platform kiv-* bench \( -type f -o -type l \) | LC_ALL=C sort)
# Each symbolic link, then what it leads to: "file" and that file's path from
# here, "folder", or "none" (nothing, or a loop).
links() {
  local l
  for l in "${files[@]}"; do
    [[ -L $l ]] || continue
    printf '%s\n' "$l"
    if [[ -f $l ]]; then
      printf 'file %s\n' "$(realpath -e --relative-to=. -- "$l")"
    elif [[ -d $l ]]; then
      echo folder
    else
      echo none
    fi
  done
}

prog="$(cat <<'AWK'
function layer_of(p,  a) {
    split(p, a, "/")
    return a[1] == "platform" ? "platform/" a[2] : a[1]
}
# Test code stands in a tests/ or testing/ folder (kiv_library in
# cmake/kiv.cmake builds neither into a library) or in bench/.
function is_test(p) {
    return p ~ /(^|\/)(tests|testing)\// || p ~ /^bench\//
}
function dir_of(p) {
    sub(/\/[^\/]*$/, "", p)
    return p
}
# The path with "." and "dir/.." components taken out (lexically); a ".."
# that climbs above the start stays at its head.
function normal(p,  a, n, i, out, k) {
    n = split(p, a, "/")
    k = 0
    for (i = 1; i <= n; ++i) {
        if (a[i] == "" || a[i] == ".") continue
        if (a[i] == ".." && k > 0 && out[k] != "..") { --k; continue }
        out[++k] = a[i]
    }
    p = ""
    for (i = 1; i <= k; ++i) p = p (i > 1 ? "/" : "") out[i]
    return p
}
function may(from, to) {
    return from == to || ((from, to) in allowed) || (to ~ /^platform\// && ((from, "platform") in allowed)) ||
           ((from, "*") in allowed)
}
# The file of ours an include reaches, or "" when it names no file of ours.
# Only a quoted include is looked up beside the file first.
function path_of(file, name, quoted,  first, layer, k) {
    if (quoted && (dir_of(file) "/" name) in exists) return dir_of(file) "/" name
    first = name
    sub(/\/.*/, "", first)
    if (("platform/" name) in exists && first != name) return "platform/" name
    layer = layer_of(file)
    if ((layer "/src/" name) in exists) return layer "/src/" name
    if (is_test(file) && (layer "/tests/" name) in exists) return layer "/tests/" name
    for (k = 1; k <= nkiv; ++k) {
        if ((kiv[k] "/src/" name) in exists) return kiv[k] "/src/" name
    }
    for (k = 1; k <= nlayers; ++k) {
        if ((layers[k] "/tests/" name) in exists) return layers[k] "/tests/" name
    }
    return ""
}
# The layer of the file of ours at path p, or "" when it is file's own. A
# tests/ folder counts as a layer apart but to its own library's tests, and
# a testing/ folder always does (tests and benchmarks are let through below).
function target_of(file, p,  layer) {
    if (p == "") return ""
    layer = layer_of(p)
    if (index(p, "/tests/") > 0) return is_test(file) && layer == layer_of(file) ? "" : layer "/tests"
    if (index(p, "/testing/") > 0) return layer "/testing"
    return layer == layer_of(file) ? "" : layer
}
function report(file, line, name, why) {
    printf "%s%s: %s %s\n", file, line == "" ? "" : ":" line, name, why
    ++bad
}
# One directive: kind is include, include_next or import, op what follows it.
function check(file, line, kind, op,  quoted, k, name, shown, from, p) {
    ++includes
    sub(/^[ \t\f\v]+/, "", op)
    quoted = substr(op, 1, 1) == "\""
    k = quoted ? index(substr(op, 2), "\"") : substr(op, 1, 1) == "<" ? index(substr(op, 2), ">") : 0
    if (!k) {
        sub(/[ \t\f\v]+$/, "", op)
        report(file, line, "#" kind (op == "" ? "" : " " op), "names no header in quotes or angle brackets: one built from a macro cannot be checked, so write its name out")
        return
    }
    name = substr(op, 2, k - 1)
    shown = quoted ? "\"" name "\"" : "<" name ">"
    # It looks in the include folders after the one that held this file,
    # never beside the file.
    if (kind == "include_next") quoted = 0
    from = layer_of(file)
    if (name ~ /^\//) {
        report(file, line, shown, "is an absolute path: include a header by its own path from its library's include folder")
        return
    }
    if (name ~ /(^|\/)\.(\/|$)/ || index(name, "//")) {
        report(file, line, shown, "has a \".\" or empty step in its path: name the header without it")
        return
    }
    if (name ~ /^(sodium\.h|sodium\/|gnutls\/|ngtcp2\/)/ && from !~ /^platform\/(crypto|spake2|quic)$/ &&
        !is_test(file)) {
        report(file, line, shown, "is a crypto or QUIC library header: only platform/crypto, platform/spake2 and platform/quic include it")
        return
    }
    if (name ~ /(^|\/)\.\.(\/|$)/) {
        # Through an include folder it reaches whatever lies above that
        # folder, past every check below; no header needs that.
        if (!quoted) {
            report(file, line, shown, "climbs with \"..\": include a header by its own path from its library's include folder")
            return
        }
        p = normal(dir_of(file) "/" name)
        # Beside the file or not at all, for the same reason.
        if (index(p "/", from "/") != 1 || !(p in exists)) {
            report(file, line, shown, "leaves " from "/: include another library's header by its own path")
            return
        }
    } else {
        p = path_of(file, name, quoted)
    }
    if (p != "" && !(p in source)) {
        report(file, line, shown, "is not a C or C++ file, which this check does not read: give it a header's name")
        return
    }
    reach(file, line, shown, p)
}
# Reports file reaching p, the file of ours (or "") an include or a link
# names, unless file's layer may use it.
function reach(file, line, shown, p,  from, to) {
    from = layer_of(file)
    to = target_of(file, p)
    if (to == "") return
    if (to ~ /\/tests$/) {
        report(file, line, shown, "is test support of " substr(to, 1, length(to) - 6) ", for its own tests only")
        return
    }
    if (to ~ /\/testing$/) {
        if (!is_test(file)) report(file, line, shown, "is a test helper, for tests and benchmarks only")
        to = substr(to, 1, length(to) - 8)
    }
    if (!may(from, to)) report(file, line, shown, "is " to ", which " from " may not include")
}
# One symbolic link, and what links() says it leads to.
function check_link(link, leads,  p) {
    unread[link] = 1
    if (leads == "folder") {
        report(link, "", "(a symbolic link to a folder)", "gives the headers in it a second path, which this check does not follow: link each file instead")
    } else if (leads !~ /^file /) {
        report(link, "", "(a symbolic link)", "leads to no file")
    } else if (!((p = substr(leads, 6)) in exists)) {
        report(link, "", "(a symbolic link to " p ")", "leads out of platform/, kiv-*/ and bench/, which this check does not read")
    } else {
        delete unread[link]
        reach(link, "", "(a symbolic link to " p ")", p)
    }
}
# A line with comments taken out: a directive when it starts with "#".
function directive(t, at,  kind) {
    if (!match(t, include_re)) return
    kind = substr(t, RSTART, RLENGTH)
    sub(/^[^a-z]*/, "", kind)
    t = substr(t, RSTART + RLENGTH)
    if (t !~ /^[A-Za-z0-9_]/) check(file, at, kind, t)
}
# Translation phases 2 and 3, as the compiler runs them before it reads a
# directive: a backslash at the end of a line (spaces after it too, as GCC
# allows) joins the next line to it, then each comment becomes one space, so
# one that spans lines joins them, as a raw string literal does. A string or
# character literal is kept whole: what it holds is no comment.
function source_line(s, at) {
    if (joining) spliced = spliced s
    else { spliced = s; spliced_at = at }
    joining = sub(/\\[ \t\f\v]*$/, "", spliced)
    if (!joining) strip(spliced, spliced_at)
}
function strip(s, at,  m, c, rest, k) {
    if (!open) { text = ""; text_at = at }
    while (s != "") {
        if (in_comment) {
            if (!(k = index(s, "*/"))) break
            s = substr(s, k + 2)
            in_comment = 0
            text = text " "
            continue
        }
        if (raw_end != "") {
            if (!(k = index(s, raw_end))) break
            s = substr(s, k + length(raw_end))
            raw_end = ""
            continue
        }
        if (text ~ /^[ \t\f\v]*$/) text_at = at
        if (!(m = match(s, /[\/"'<]/))) {
            text = text s
            break
        }
        c = substr(s, m, 1)
        text = text substr(s, 1, m - 1)
        rest = substr(s, m + 1)
        s = ""
        if (c == "/") {
            if (rest ~ /^\//) text = text " "
            else if (rest ~ /^\*/) { text = text " "; in_comment = 1; s = substr(rest, 2) }
            else { text = text c; s = rest }
        } else if (c == "<") {
            # A header name in angle brackets is one token, whatever it holds.
            if (text ~ (include_re "[ \t\f\v]*$") && (k = index(rest, ">"))) { text = text c substr(rest, 1, k); s = substr(rest, k + 1) }
            else { text = text c; s = rest }
        } else if (c == "\"" && match(text, /[A-Za-z0-9_]*$/) && substr(text, RSTART) ~ /^(u8|u|U|L)?R$/ &&
                   match(rest, /^[^ ()\\\t\f\v]*\(/)) {
            raw_end = ")" substr(rest, 1, RLENGTH - 1) "\""
            text = text "\"\""
            s = substr(rest, RLENGTH + 1)
        } else if (c == "'" && match(text, /[A-Za-z0-9_.']*$/) && substr(text, RSTART) ~ /^\.?[0-9]/) {
            # A digit separator (1'000), not a character literal.
            text = text c
            s = rest
        } else if (c == "\"" ? match(rest, /^([^"\\]|\\.)*"/) : match(rest, /^([^'\\]|\\.)*'/)) {
            text = text c substr(rest, 1, RLENGTH)
            s = substr(rest, RLENGTH + 1)
        } else {
            # Not closed on its line: the compiler refuses it.
            text = text c rest
        }
    }
    open = in_comment || raw_end != ""
    if (!open) directive(text, text_at)
}
function end_of_file() {
    if (joining) strip(spliced, spliced_at)
    if (open) directive(text, text_at)
    joining = open = in_comment = 0
    raw_end = ""
}
BEGIN {
    n = split(table, rows, "\n")
    for (i = 1; i <= n; ++i) {
        if (rows[i] == "") continue
        split(rows[i], parts, ":")
        m = split(parts[2], deps, " ")
        for (j = 1; j <= m; ++j) allowed[parts[1], deps[j]] = 1
        layers[++nlayers] = parts[1]
        if (parts[1] ~ /^kiv-/) kiv[++nkiv] = parts[1]
    }
    # "%:" is the same as "#".
    include_re = "^[ \t\f\v]*(#|%:)[ \t\f\v]*(include_next|include|import)"
    source_re = "\\.(" exts ")$"
}
{
    exists[$0] = 1
    if (tolower($0) ~ source_re) source[sources[++nsources] = $0] = 1
    if (tolower($0) ~ /^kiv-[^\/]+\/src\/[^\/]+\.(h|hh|hpp|hxx|inc|ipp)$/) {
        printf "%s: a kiv-* header stands in a folder under src/ named after its library\n", $0
        ++misplaced
    }
}
END {
    while ((getline link < links) > 0 && (getline leads < links) > 0) check_link(link, leads)
    for (i = 1; i <= nsources; ++i) {
        file = sources[i]
        if (file in unread) continue
        at = 0
        while ((got = (getline s < file)) > 0) {
            if (!at) sub(/^\357\273\277/, "", s)
            # A line ended by CRLF, then each lone CR ends one too (an empty
            # line still ends a splice).
            sub(/\r$/, "", s)
            n = split(s, cr, "\r")
            if (!n) source_line(s, ++at)
            for (j = 1; j <= n; ++j) source_line(cr[j], ++at)
        }
        close(file)
        end_of_file()
        if (got < 0) report(file, at + 1, "(the file)", "cannot be read")
    }
    if (bad || misplaced) {
        summary = bad ? bad " wrong include(s)" : ""
        if (misplaced) summary = summary (bad ? ", " : "") misplaced " misplaced header(s)"
        printf "layers: %s\n", summary
        exit 1
    }
    printf "layers: %d includes checked\n", includes
}
AWK
)"
# Every file is listed (what an include may reach), and each C or C++ source
# among them read.
printf '%s\n' "${files[@]}" | awk -v table="$table" -v exts="$exts" -v links=<(links) "$prog"
