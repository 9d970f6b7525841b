#!/usr/bin/env bash
# Sets up, builds and runs the end-to-end program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build"
exec "$root/build/kiv-daemon/dockrun" "$@"
