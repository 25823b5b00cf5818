#!/usr/bin/env bash
# Builds the program with its unit and integration tests under sanitizers, in
# a build folder of its own, and runs those tests there (the package and the
# walk-through, which check the installed package, are left to the ordinary
# build). The first fault ends the test that met it, with its report.
#   scripts/sanitized.sh asan [ctest arguments]   AddressSanitizer, LeakSanitizer
#                                                 and UndefinedBehaviorSanitizer: build-asan
#   scripts/sanitized.sh tsan [ctest arguments]   ThreadSanitizer: build-tsan
# Build output goes to <folder>/build.log; a failure shows its last lines.
set -euo pipefail
cd "$(dirname "$0")/.."

kind="${1:-}"
case "$kind" in
  asan) sanitize=address,undefined ;;
  tsan) sanitize=thread ;;
  *) echo "usage: $0 asan|tsan [ctest arguments]" >&2; exit 2 ;;
esac
shift
dir="build-$kind"
mkdir -p "$dir"
source scripts/quietly.sh
start_log "$PWD/$dir/build.log"

quietly cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVION_SANITIZE="$sanitize"
quietly cmake --build "$dir" -j"$(nproc)" --target kalvion unit_tests integration_tests

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
cd "$dir"
ctest --output-on-failure --timeout 900 -L 'unit|integration' -E '^(package|walkthrough)$' "$@"
