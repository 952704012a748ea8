#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh --clang      clang build in build-clang/ (warnings as errors), tests run too
#   scripts/test.sh --tsan       clang ThreadSanitizer build in build-tsan/ (warnings as errors)
#                                of the tests of the threaded parts and what they run: scheduler
#                                and engine, driver, the local server's transport, both servers,
#                                and the servers end to end
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=OFF
tsan=OFF
dir=build
compiler=()
labels=()
targets=()
clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
case "${1:-}" in
    "") ;;
    --sanitize) sanitize=ON; dir=build-asan ;;
    --clang) dir=build-clang; compiler=("${clang[@]}") ;;
    --tsan) tsan=ON; dir=build-tsan; compiler=("${clang[@]}")
            # The threaded parts' tests, by label; only they and what they run are built.
            tsan_labels=(engine driver rpc opcda opcae server servers-e2e)
            labels=(-L "^($(IFS='|'; echo "${tsan_labels[*]}"))\$")
            for l in "${tsan_labels[@]}"; do targets+=(--target "calvex_tests_$l"); done ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "test.sh: unknown option '$1' (try --help)" >&2; exit 2 ;;
esac

scripts/install-deps.sh
# Benchmarks are built by the normal build only; the sanitizer and clang builds skip them.
bench=ON
[ "$dir" != build ] && bench=OFF
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${compiler[@]}" \
      -DCALVEX_SANITIZE="$sanitize" -DCALVEX_TSAN="$tsan" -DCALVEX_BENCH="$bench" >/dev/null
cmake --build "$dir" "${targets[@]}"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# A race report fails its test, in the test's process or in a tool it runs.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:exitcode=66:suppressions=$PWD/tests/tsan.supp"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "${labels[@]}"
