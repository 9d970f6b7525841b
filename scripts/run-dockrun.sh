#!/usr/bin/env bash
# Sets up, builds and runs the end-to-end program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build"
if [ -x "$root/build/kiv-daemon/dockrun" ]; then
  "$root/build/kiv-daemon/dockrun" "$@"
else
  (cd "$root/build" && ctest --output-on-failure -j "$(nproc)")
fi
