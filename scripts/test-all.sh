#!/usr/bin/env bash
# Sets up, checks the includes (the layer order; asio in one way only), builds
# and runs every test: unit tests, the same under AddressSanitizer and
# UndefinedBehaviorSanitizer and under ThreadSanitizer, then the end-to-end
# program in each build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
# Tests need line tables for their stack traces, not full debug information,
# which takes a third or more of the compile time.
lines_normal=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
lines_debug=(-DCMAKE_CXX_FLAGS_DEBUG="-g1")
# A compiler warning fails the build.
strict=(-DKIV_WERROR=ON)
bash "$root/scripts/setup.sh"

echo "== include checks"
bash "$root/scripts/check-layers.sh"
bash "$root/scripts/check-layers-test.sh"
bash "$root/scripts/check-asio-includes.sh"

echo "== build"
bash "$root/scripts/build.sh" "$root/build" "${lines_normal[@]}" "${strict[@]}"
echo "== unit tests"
# Most of these wait on bounds and sockets and use about two cores between
# them, so twice as many run at once; the sanitizer builds need the cores.
(cd "$root/build" && ctest --output-on-failure -j "$((2 * jobs))" --timeout 300)

echo "== sanitizer build"
bash "$root/scripts/build.sh" "$root/build-san" -DKIV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug "${lines_debug[@]}" "${strict[@]}"
echo "== unit tests under sanitizers"
# A leak fails the test program that made it.
(cd "$root/build-san" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j "$jobs" --timeout 600)

echo "== thread-sanitizer build"
bash "$root/scripts/build.sh" "$root/build-tsan" -DKIV_TSAN=ON -DCMAKE_BUILD_TYPE=Debug "${lines_debug[@]}" "${strict[@]}"
# A report fails the program that made it (and so its test).
tsan_options="halt_on_error=1 second_deadlock_stack=1"
echo "== unit tests under ThreadSanitizer"
(cd "$root/build-tsan" && TSAN_OPTIONS="$tsan_options" ctest --output-on-failure -j "$jobs" --timeout 900)

echo "== dockrun"
"$root/build/kiv-daemon/dockrun"
echo "== dockrun, one test at a time"
"$root/build/kiv-daemon/dockrun" --test-threads 1
echo "== dockrun under sanitizers"
# Its brokers are never stopped and it ends with _exit: no leak check there.
ASAN_OPTIONS=detect_leaks=0 "$root/build-san/kiv-daemon/dockrun"
echo "== dockrun under ThreadSanitizer"
TSAN_OPTIONS="$tsan_options" "$root/build-tsan/kiv-daemon/dockrun"
