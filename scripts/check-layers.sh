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
#   - outside platform/ the crypto and QUIC libraries are used through
#     platform layers; tests may still call them to check our results.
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
function may(from, to) {
    return from == to || ((from, to) in allowed) || (to ~ /^platform\// && ((from, "platform") in allowed)) ||
           ((from, "*") in allowed)
}
# The layer a quoted include names, or "" when it is the file'\''s own or no
# header of ours.
function target_of(file, name,  first, layer, k) {
    if ((dir_of(file) "/" name) in exists) return ""
    first = name
    sub(/\/.*/, "", first)
    if (("platform/" name) in exists && first != name) {
        if (name ~ /^base\/testing\//) return "platform/base/testing"
        return "platform/" first
    }
    layer = layer_of(file)
    if ((layer "/src/" name) in exists) return ""
    if (is_test(file) && (layer "/tests/" name) in exists) return ""
    for (k = 1; k <= nkiv; ++k) {
        if ((kiv[k] "/src/" name) in exists) return kiv[k]
    }
    for (k = 1; k <= nlayers; ++k) {
        if ((layers[k] "/tests/" name) in exists) return layers[k] "/tests"
    }
    return ""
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
    else exists[$0] = 1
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
    if (!quoted) {
        if (from !~ /^platform\// && !is_test(file) && name ~ /^(sodium\.h|gnutls\/|ngtcp2\/)/) {
            report(file, line, "<" name ">", "is used outside platform/: go through platform/crypto or platform/quic")
        }
        next
    }
    to = target_of(file, name)
    if (to == "") next
    if (to ~ /\/tests$/) {
        report(file, line, "\"" name "\"", "is test support of " substr(to, 1, length(to) - 6) ", for its own tests only")
        next
    }
    if (to == "platform/base/testing") {
        if (!is_test(file)) report(file, line, "\"" name "\"", "is a test helper, for tests and benchmarks only")
        to = "platform/base"
    }
    if (!may(from, to)) report(file, line, "\"" name "\"", "is " to ", which " from " may not include")
}
END {
    if (bad) {
        printf "layers: %d wrong include(s)\n", bad
        exit 1
    }
    printf "layers: %d includes checked\n", includes
}'
