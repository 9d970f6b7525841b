#!/usr/bin/env bash
# build.sh [--target NAME]... DIR [cmake args...]: configures the tree into
# DIR and builds it: the targets named, or everything when none is named.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
targets=()
while [[ $# -gt 0 && "$1" == --target ]]; do
    [[ $# -ge 2 ]] || { echo "build.sh: --target needs a name" >&2; exit 2; }
    targets+=(--target "$2")
    shift 2
done
[[ $# -ge 1 ]] || { echo "usage: build.sh [--target NAME]... DIR [cmake args...]" >&2; exit 2; }
dir="$1"; shift
jobs="$(nproc)"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" -j "$jobs" "${targets[@]}"
