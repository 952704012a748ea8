#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh --clang      clang build in build-clang/ (warnings as errors), tests run too
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=OFF
dir=build
compiler=()
case "${1:-}" in
    "") ;;
    --sanitize) sanitize=ON; dir=build-asan ;;
    --clang) dir=build-clang; compiler=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
    -h|--help) sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "test.sh: unknown option '$1' (try --help)" >&2; exit 2 ;;
esac

scripts/install-deps.sh
# Benchmarks are built by the normal build only; the sanitizer and clang builds skip them.
bench=ON
[ "$dir" != build ] && bench=OFF
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${compiler[@]}" \
      -DCALVEX_SANITIZE="$sanitize" -DCALVEX_BENCH="$bench" >/dev/null
cmake --build "$dir"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
