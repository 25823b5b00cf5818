#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with Clang's libFuzzer (and AddressSanitizer
# and UndefinedBehaviorSanitizer) in build-fuzz, then runs each over its seeds
# in fuzz/corpus/<name>. New inputs are kept in build-fuzz/corpus/<name>, an
# input that fails in build-fuzz/artifacts/ (rerun one: build-fuzz/fuzz/fuzz_<name> FILE).
#   scripts/fuzz.sh [--seconds N] [--build-only | --no-build] [NAME...]
# N seconds per target (default 300); NAMEs as in fuzz/CMakeLists.txt (default
# all). Build output goes to build-fuzz/build.log.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=300
build=1
run=1
names=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --build-only) run=0; shift ;;
    --no-build) build=0; shift ;;
    -*) echo "usage: $0 [--seconds N] [--build-only | --no-build] [NAME...]" >&2; exit 2 ;;
    *) names+=("$1"); shift ;;
  esac
done
if [ ${#names[@]} -eq 0 ]; then
  read -r -a names <<<"$(sed -n 's/^set(fuzz_targets \(.*\))$/\1/p' fuzz/CMakeLists.txt)"
fi

dir=build-fuzz
mkdir -p "$dir/artifacts"
if [ "$build" = 1 ]; then
  # Clang 14 cannot compile the standard library's std::expected of g++ 12;
  # Clang 16 can, once it admits to the concepts it implements.
  compiler="$(command -v clang++-16 || true)"
  [ -n "$compiler" ] || { echo "clang++-16 not found (scripts/setup.sh test installs it)" >&2; exit 1; }
  source scripts/quietly.sh
  start_log "$PWD/$dir/build.log"
  quietly cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$compiler" \
    -DCMAKE_CXX_FLAGS="-D__cpp_concepts=202002L -Wno-macro-redefined" \
    -DKALVION_FUZZ=ON -DKALVION_SANITIZE=address,undefined
  quietly cmake --build "$dir" -j"$(nproc)" --target fuzz_all
fi
[ "$run" = 1 ] || exit 0

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)"
export ASAN_SYMBOLIZER_PATH
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
failed=0
for name in "${names[@]}"; do
  [ -d "fuzz/corpus/$name" ] || { echo "no seeds: fuzz/corpus/$name" >&2; exit 2; }
  mkdir -p "$dir/corpus/$name"
  echo "== $name: $seconds s"
  if ! "$dir/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$dir/artifacts/$name-" "$dir/corpus/$name" "fuzz/corpus/$name" 2>"$dir/$name.log"; then
    tail -n 60 "$dir/$name.log" >&2
    failed=1
  else
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ *DONE)' "$dir/$name.log" || true
  fi
done
exit "$failed"
