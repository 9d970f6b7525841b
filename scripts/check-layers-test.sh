#!/usr/bin/env bash
# check-layers-test.sh: plants includes that scripts/check-layers.sh must
# refuse, or read past, in a copy of the sources, and fails unless the check
# prints exactly the expected lines.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/scripts"
cp "$root/scripts/check-layers.sh" "$work/scripts/"
(cd "$root" && cp -r platform kiv-* bench "$work/")

expected=()
# plant FILE TEXT [LINE...]: writes TEXT to FILE (under the copy); each LINE
# is what the check must print for it.
plant() {
  mkdir -p "$work/$(dirname "$1")"
  printf '%s' "$2" >"$work/$1"
  expected+=("${@:3}")
}
# plant_link LINK TARGET [LINE...]: makes LINK (under the copy) a symbolic
# link to TARGET, as plant does a file.
plant_link() {
  mkdir -p "$work/$(dirname "$1")"
  ln -s "$2" "$work/$1"
  expected+=("${@:3}")
}

s=kiv-store/src/store
net='is kiv-net, which kiv-store may not include'
# Written in ways the compiler reads as an include of "net/nethost.h".
plant $s/p_comment.cpp $'#include /* a */ <net/nethost.h>\n# /* b */ include "net/nethost.h"\n' \
  "$s/p_comment.cpp:1: <net/nethost.h> $net" "$s/p_comment.cpp:2: \"net/nethost.h\" $net"
plant $s/p_splice.cpp $'#include \\\n"net/nethost.h"\n#inc\\\nlude "net/nethost.h"\n#include \\  \n<net/nethost.h>\n' \
  "$s/p_splice.cpp:1: \"net/nethost.h\" $net" "$s/p_splice.cpp:3: \"net/nethost.h\" $net" \
  "$s/p_splice.cpp:5: <net/nethost.h> $net"
plant $s/p_spans.cpp $'/* one\n   two */ #include "net/nethost.h"\n#include /* one\n   two */ "net/nethost.h"\n' \
  "$s/p_spans.cpp:2: \"net/nethost.h\" $net" "$s/p_spans.cpp:3: \"net/nethost.h\" $net"
plant $s/p_kinds.cpp $'#include_next <net/nethost.h>\n#import "net/nethost.h"\n%:include "net/nethost.h"\n#include"net/nethost.h"\r\n' \
  "$s/p_kinds.cpp:1: <net/nethost.h> $net" "$s/p_kinds.cpp:2: \"net/nethost.h\" $net" \
  "$s/p_kinds.cpp:3: \"net/nethost.h\" $net" "$s/p_kinds.cpp:4: \"net/nethost.h\" $net"
plant $s/p_header.hpp $'#include "net/nethost.h"\n' "$s/p_header.hpp:1: \"net/nethost.h\" $net"
plant $s/p_header.ipp $'#include <sodium.h>\n' \
  "$s/p_header.ipp:1: <sodium.h> is a crypto or QUIC library header: only platform/crypto, platform/spake2 and platform/quic include it"
plant $s/p_c.c $'#include "net/nethost.h"\n' "$s/p_c.c:1: \"net/nethost.h\" $net"
# Line ends as the compiler takes them: a lone CR ends a line as CRLF and LF
# do (CR CRLF is two ends, LF CR two), and a byte-order mark opening a file
# is no part of its first line.
plant $s/p_cr.cpp $'#include "store/atomic.h"\r// one\r#include "net/nethost.h"\r#include \\\r<net/nethost.h>\r' \
  "$s/p_cr.cpp:3: \"net/nethost.h\" $net" "$s/p_cr.cpp:4: <net/nethost.h> $net"
plant $s/p_ends.cpp $'// one\r\r\n#include "net/nethost.h"\n\r#include "net/nethost.h"\r\n' \
  "$s/p_ends.cpp:3: \"net/nethost.h\" $net" "$s/p_ends.cpp:5: \"net/nethost.h\" $net"
plant $s/p_bom.cpp $'\xef\xbb\xbf#include "net/nethost.h"\n' "$s/p_bom.cpp:1: \"net/nethost.h\" $net"
# A symbolic link: the compiler reads what it leads to, found by the link's
# own path, and the build compiles a link named as a source.
plant kiv-net/src/net/p_target.h ''
plant_link $s/p_link.h ../../../kiv-net/src/net/p_target.h \
  "$s/p_link.h: (a symbolic link to kiv-net/src/net/p_target.h) is kiv-net, which kiv-store may not include"
plant $s/p_via_link.cpp $'#include "store/p_link.h"\n'
plant $s/p_alias.txt $'#include "net/nethost.h"\n'
plant_link $s/p_alias.cpp p_alias.txt "$s/p_alias.cpp:1: \"net/nethost.h\" $net"
plant_link $s/p_dangling.h p_nowhere.h "$s/p_dangling.h: (a symbolic link) leads to no file"
plant outside/p_outside.h $'#include <sodium.h>\n'
plant_link $s/p_outside.h ../../../outside/p_outside.h \
  "$s/p_outside.h: (a symbolic link to outside/p_outside.h) leads out of platform/, kiv-*/ and bench/, which this check does not read"
plant_link $s/p_folder ../../../kiv-net/src/net \
  "$s/p_folder: (a symbolic link to a folder) gives the headers in it a second path, which this check does not follow: link each file instead"
plant $s/p_via_folder.cpp $'#include "store/p_folder/nethost.h"\n'
# What the build should never hold.
plant $s/p_refused.cpp $'#define HDR "net/nethost.h"\n#include HDR\n#include KIV_HDR(nethost)\n#include\n#include "/usr/include/sodium.h"\n#include </abs/x.h>\n#include "./atomic.h"\n#include <./store/atomic.h>\n#include "net/./nethost.h"\n#include "net//nethost.h"\n#include "store/data.txt"\n#include <net//nethost.h>\n' \
  "$s/p_refused.cpp:2: #include HDR names no header in quotes or angle brackets: one built from a macro cannot be checked, so write its name out" \
  "$s/p_refused.cpp:3: #include KIV_HDR(nethost) names no header in quotes or angle brackets: one built from a macro cannot be checked, so write its name out" \
  "$s/p_refused.cpp:4: #include names no header in quotes or angle brackets: one built from a macro cannot be checked, so write its name out" \
  "$s/p_refused.cpp:5: \"/usr/include/sodium.h\" is an absolute path: include a header by its own path from its library's include folder" \
  "$s/p_refused.cpp:6: </abs/x.h> is an absolute path: include a header by its own path from its library's include folder" \
  "$s/p_refused.cpp:7: \"./atomic.h\" has a \".\" or empty step in its path: name the header without it" \
  "$s/p_refused.cpp:8: <./store/atomic.h> has a \".\" or empty step in its path: name the header without it" \
  "$s/p_refused.cpp:9: \"net/./nethost.h\" has a \".\" or empty step in its path: name the header without it" \
  "$s/p_refused.cpp:10: \"net//nethost.h\" has a \".\" or empty step in its path: name the header without it" \
  "$s/p_refused.cpp:11: \"store/data.txt\" is not a C or C++ file, which this check does not read: give it a header's name" \
  "$s/p_refused.cpp:12: <net//nethost.h> has a \".\" or empty step in its path: name the header without it"
plant $s/data.txt $'#include "net/nethost.h"\n'
# No include: in comments, literals, a raw string; the separator in 1'000
# opens no character literal, so the comment after it is one.
plant $s/p_none.cpp $'// #include "net/nethost.h"\n/*\n#include "net/nethost.h"\n*/\nconst char* a = "\\\n#include \\"net/nethost.h\\"";\nconst char* b = R"x(\n#include "net/nethost.h"\n)x";\nint c = 1\'000; /*\n#include "net/nethost.h"\n*/\n// one \\\n#include "net/nethost.h"\n'
# The checks the layer order always had.
plant $s/p_old.cpp $'#include <../store/atomic.h>\n#include "../../../kiv-net/src/net/nethost.h"\n#include "base/testing/wait.h"\n' \
  "$s/p_old.cpp:1: <../store/atomic.h> climbs with \"..\": include a header by its own path from its library's include folder" \
  "$s/p_old.cpp:2: \"../../../kiv-net/src/net/nethost.h\" leaves kiv-store/: include another library's header by its own path" \
  "$s/p_old.cpp:3: \"base/testing/wait.h\" is a test helper, for tests and benchmarks only"
plant kiv-daemon/tests/p_support_test.cpp $'#include "support/run.h"\n' \
  "kiv-daemon/tests/p_support_test.cpp:1: \"support/run.h\" is test support of kiv-net, for its own tests only"
plant kiv-store/src/p_misplaced.hh '' \
  "kiv-store/src/p_misplaced.hh: a kiv-* header stands in a folder under src/ named after its library"
# Test code, as the build leaves it out of every library: it may include
# what only tests may.
plant platform/base/testing/p_helper.cpp $'#include <sodium.h>\n#include "base/testing/wait.h"\n'
plant kiv-net/src/net/tests/p_helper.cpp $'#include <sodium.h>\n#include "support/run.h"\n'
# A link within its own layer is read as the file it leads to.
plant_link $s/p_same.h atomic.h

set +e
out="$(bash "$work/scripts/check-layers.sh")"
rc=$?
set -e
want="$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)"
got="$(grep -v '^layers: ' <<<"$out" | LC_ALL=C sort || true)"
if [[ $rc != 1 || "$got" != "$want" ]]; then
  echo "check-layers-test: the check exited $rc; expected lines missing (<) or extra (>):" >&2
  diff <(echo "$want") <(echo "$got") >&2 || true
  exit 1
fi
echo "check-layers-test: ${#expected[@]} planted lines reported as expected"
