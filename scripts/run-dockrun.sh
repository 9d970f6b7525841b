#!/usr/bin/env bash
# Sets up, builds and runs the end-to-end program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
# Only the program it runs: the tests and benchmarks are test-all.sh's.
bash "$root/scripts/build.sh" --target dockrun "$root/build"
exec "$root/build/kiv-daemon/dockrun" "$@"
