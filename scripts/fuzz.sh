#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with AddressSanitizer and UndefinedBehaviorSanitizer
# into build-fuzz/ (clang) and runs them, one after the other:
#   scripts/fuzz.sh [TARGET|all] [SECONDS]      defaults: all, 30
# Each target runs for SECONDS on a copy of its corpus (tests/fuzz/corpus/TARGET), with a time-out
# of 10 s per input and a memory limit of 2048 MB. Findings (crash-, leak-, timeout-, oom- files)
# are kept in build-fuzz/artifacts/TARGET/, the fuzzer's output in build-fuzz/logs/TARGET.log.
# Prints "TARGET: N execs, K findings" per target. Exit 0 when nothing was found, 1 when
# something was, 2 on a usage or build error.
set -uo pipefail
cd "$(dirname "$0")/.."

usage() {
    sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
    echo "targets: ${all_targets[*]}"
}
fail_usage() {
    echo "fuzz.sh: $1 (try --help)" >&2
    exit 2
}

# A target is a folder of seeds; tests/fuzz/CMakeLists.txt builds <target>_fuzz for each.
all_targets=()
for d in tests/fuzz/corpus/*/; do
    all_targets+=("$(basename "$d")")
done

case "${1:-}" in
    -h | --help) usage; exit 0 ;;
esac
[ $# -le 2 ] || fail_usage "too many arguments"
which="${1:-all}"
seconds="${2:-30}"
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] ||
    fail_usage "SECONDS must be a positive whole number, not '$seconds'"
if [ "$which" = all ]; then
    targets=("${all_targets[@]}")
else
    [ -d "tests/fuzz/corpus/$which" ] || fail_usage "unknown target '$which'"
    targets=("$which")
fi

dir=build-fuzz
build_targets=()
for t in "${targets[@]}"; do
    build_targets+=("${t}_fuzz")
done
if ! scripts/install-deps.sh ||
    ! cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCALVEX_FUZZ=ON \
        -DCALVEX_BENCH=OFF >/dev/null ||
    ! cmake --build "$dir" --target "${build_targets[@]}"; then
    echo "fuzz.sh: the build failed" >&2
    exit 2
fi

# The targets' scratch files and trace files go to TMPDIR, emptied at every run.
export TMPDIR="$PWD/$dir/tmp"
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR" "$dir/logs"
status=0
for t in "${targets[@]}"; do
    corpus="$dir/corpus/$t"
    artifacts="$dir/artifacts/$t"
    log="$dir/logs/$t.log"
    rm -rf "$corpus"
    mkdir -p "$corpus" "$artifacts"
    cp -R "tests/fuzz/corpus/$t/." "$corpus/"
    stamp="$dir/artifacts/.started-$t"
    touch "$stamp"
    # The outer time-out only guards against a fuzzer that does not stop by itself.
    timeout -k 10 $((seconds + 120)) "$dir/fuzz/${t}_fuzz" -max_total_time="$seconds" \
        -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" \
        "$corpus" >"$log" 2>&1
    rc=$?
    findings=$(find "$artifacts" -maxdepth 1 -type f -newer "$stamp" \
        \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
    rm -f "$stamp"
    execs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
    if [ -z "$execs" ]; then
        # No final statistics: the last progress line ("#1234 ...") has the count so far.
        execs=$(sed -n 's/^#\([0-9][0-9]*\)[[:space:]].*/\1/p' "$log" | tail -n 1)
    fi
    if [ "$rc" -ne 0 ] && [ "$findings" -eq 0 ]; then
        # Stopped without leaving an input behind (killed, or died outside an input): still a
        # finding, told by its log.
        echo "fuzz.sh: $t exited with status $rc without writing a finding; see $log" >&2
        findings=1
    fi
    echo "$t: ${execs:-0} execs, $findings findings"
    if [ "$findings" -ne 0 ]; then
        status=1
        grep -E '^(==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written|.*runtime error)' \
            "$log" | head -n 20 >&2
    fi
done
exit $status
