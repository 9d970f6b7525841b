#!/usr/bin/env bash
# Fails when a source file includes asio other than through platform/rt/asio.h:
# asio configured in different ways in two translation units of one program
# mixes allocators inside it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
found="$(find . \( -path './build*' -o -path './out*' -o -path './.git' \) -prune -o \
    -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) ! -path './platform/rt/asio.h' \
    -print0 | xargs -0 -r grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]asio[./]' || true)"
if [[ -n "$found" ]]; then
  echo "asio included directly (include \"rt/asio.h\" instead):" >&2
  echo "$found" >&2
  exit 1
fi
