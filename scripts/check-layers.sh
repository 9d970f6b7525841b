#!/usr/bin/env bash
# check-layers.sh: fails, naming each file and include, when a source file
# includes a header of a layer it may not use. The build refuses most such
# includes by itself (a library sees only the headers of what it links); this
# also keeps the links from growing against the layer order, which the table
# below spells out: each layer may include its own headers and those of the
# layers after its colon ("platform" is every platform layer, "*" all).
# Besides:
#   - base/testing is for tests and benchmarks only, and a library's
#     tests/support for its own tests;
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
#     library it comes from (.inc files too).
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

mapfile -t files < <(find platform kiv-* bench -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.inc' \) | sort)
{
  printf '%s\n' "${files[@]}"
  echo "--"
  grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' "${files[@]}"
} | awk -v table="$table" '
function layer_of(p,  a) {
    split(p, a, "/")
    return a[1] == "platform" ? "platform/" a[2] : a[1]
}
function is_test(p) {
    return index(p, "/tests/") > 0 || p ~ /^bench\// || p ~ /^platform\/base\/testing\//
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
# The file of ours an include reaches, or "" when it names no header of ours.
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
# The layer of the file of ours at path p, or "" when it is file'\''s own. A
# tests/ folder counts as a layer apart but to its own library'\''s tests, and
# base/testing always does (tests and benchmarks are let through below).
function target_of(file, p,  layer) {
    if (p == "") return ""
    if (p ~ /^platform\/base\/testing\//) return "platform/base/testing"
    layer = layer_of(p)
    if (index(p, "/tests/") > 0) return is_test(file) && layer == layer_of(file) ? "" : layer "/tests"
    return layer == layer_of(file) ? "" : layer
}
function report(file, line, name, why) {
    printf "%s:%s: %s %s\n", file, line, name, why
    ++bad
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
    listing = 1
}
listing {
    if ($0 == "--") listing = 0
    else {
        exists[$0] = 1
        if ($0 ~ /^kiv-[^\/]+\/src\/[^\/]+\.(h|inc)$/) {
            printf "%s: a kiv-* header stands in a folder under src/ named after its library\n", $0
            ++misplaced
        }
    }
    next
}
{
    # file:line:#include "name" (our file names hold no colon)
    c1 = index($0, ":")
    file = substr($0, 1, c1 - 1)
    rest = substr($0, c1 + 1)
    c2 = index(rest, ":")
    line = substr(rest, 1, c2 - 1)
    text = substr(rest, c2 + 1)
    sub(/^[^<"]*/, "", text)
    quoted = substr(text, 1, 1) == "\""
    name = substr(text, 2)
    sub(/[>"].*/, "", name)
    ++includes
    from = layer_of(file)
    shown = quoted ? "\"" name "\"" : "<" name ">"
    if (name ~ /^(sodium\.h|sodium\/|gnutls\/|ngtcp2\/)/ && from !~ /^platform\/(crypto|spake2|quic)$/ &&
        !is_test(file)) {
        report(file, line, shown, "is a crypto or QUIC library header: only platform/crypto, platform/spake2 and platform/quic include it")
        next
    }
    if (name ~ /(^|\/)\.\.(\/|$)/) {
        # Through an include folder it reaches whatever lies above that
        # folder, past every check below; no header needs that.
        if (!quoted) {
            report(file, line, shown, "climbs with \"..\": include a header by its own path from its library'\''s include folder")
            next
        }
        resolved = normal(dir_of(file) "/" name)
        # Beside the file or not at all, for the same reason.
        if (index(resolved "/", from "/") != 1 || !(resolved in exists)) {
            report(file, line, shown, "leaves " from "/: include another library'\''s header by its own path")
            next
        }
        to = target_of(file, resolved)
    } else {
        to = target_of(file, path_of(file, name, quoted))
    }
    if (to == "") next
    if (to ~ /\/tests$/) {
        report(file, line, shown, "is test support of " substr(to, 1, length(to) - 6) ", for its own tests only")
        next
    }
    if (to == "platform/base/testing") {
        if (!is_test(file)) report(file, line, shown, "is a test helper, for tests and benchmarks only")
        to = "platform/base"
    }
    if (!may(from, to)) report(file, line, shown, "is " to ", which " from " may not include")
}
END {
    if (bad || misplaced) {
        summary = bad ? bad " wrong include(s)" : ""
        if (misplaced) summary = summary (bad ? ", " : "") misplaced " misplaced header(s)"
        printf "layers: %s\n", summary
        exit 1
    }
    printf "layers: %d includes checked\n", includes
}'
