#!/usr/bin/env bash
# Runs the demo plant: VantrelCalvexRun as a local server on demo/Plant.txt, its two serial
# lines played by calvex-plcsim on pseudo-terminals, and two OPC clients in this terminal:
# calvex-opc monitor on the plant's values (lines "value ...") and calvex-opc ae-subscribe on its
# alarms (lines "event ..."), until Ctrl-C. Everything it starts ends with it.
#   scripts/run.sh             install what is missing, build what is stale, run the demo
#   scripts/run.sh --help      this text
# It builds VantrelCalvexRun, calvex-opc, calvex-plcsim and calvex-config into build/, and keeps
# its registry file, the server's runtime directory, the trace file and the simulators' output
# in demo/run/ (CALVEX_REGISTRY, CALVEX_RUNTIME_DIR, CALVEX_TRACE_DIR point there).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd -P)

is_help() { [ "$1" = -h ] || [ "$1" = --help ]; }
if [ $# -eq 1 ] && is_help "$1"; then
    sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
elif [ $# -gt 0 ]; then
    bad=$1
    is_help "$1" && bad=$2
    echo "run.sh: unexpected argument '$bad' (try --help)" >&2
    exit 2
fi

run=$root/demo/run
build=$root/build
appid='{8A1DB1E0-11CD-416F-B147-D01D337A08ED}'
server_exe=$build/server/VantrelCalvexRun
opc=$build/tools/opc/calvex-opc
plcsim=$build/tools/plcsim/calvex-plcsim
export CALVEX_REGISTRY=$run/registry.reg
export CALVEX_RUNTIME_DIR=$run/runtime
export CALVEX_TRACE_DIR=$run
lock=$CALVEX_RUNTIME_DIR/$appid.lock

# What the clients watch: PLC values of both lines (through the template and the conversions)
# and the simulated folder.
items=(Treatment.Basin.Level Intake.Pump1.Speed Intake.Pump2.Running
       Treatment.Basin.Lab.Temperature Treatment.Basin.Lab.Hatch)

groups=()  # process groups started here, each job in a session of its own
owner=0    # 1 once this run holds the demo's lock: the server then is this run's to end
say() { echo "run.sh: $*" >&2; }

# The pid of the running server of this demo (the process of our build holding its endpoint
# lock), if any.
server_pid() {
    local p fd
    for p in /proc/[0-9]*; do
        [ "$p/exe" -ef "$server_exe" ] || continue
        for fd in "$p"/fd/*; do
            [ "$fd" -ef "$lock" ] && echo "${p#/proc/}" && return
        done
    done
    return 0
}
server_ended() { [ ! -e "$lock" ] || flock -n "$lock" true; }

cleanup() {
    trap - EXIT INT TERM
    local g pid alive
    # Microseconds; the server must be gone 8 s from here.
    local start=${EPOCHREALTIME/./}
    for g in "${groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null || true; done
    while (( ${EPOCHREALTIME/./} - start < 3000000 )); do
        alive=0
        for g in "${groups[@]}"; do kill -0 -- "-$g" 2>/dev/null && alive=1; done
        [ $alive -eq 0 ] && break
        sleep 0.05
    done
    for g in "${groups[@]}"; do kill -KILL -- "-$g" 2>/dev/null || true; done
    [ "$owner" -eq 1 ] || return 0
    # The server ends 5 s after its last client; one that does not (a client from elsewhere
    # holds it) is ended here, so that 10 s after Ctrl-C nothing started here is alive.
    while (( ${EPOCHREALTIME/./} - start < 7500000 )); do
        server_ended && return 0
        sleep 0.1
    done
    pid=$(server_pid)
    [ -n "$pid" ] || return 0
    say "the server (pid $pid) did not end after its last client; ending it"
    kill -TERM "$pid" 2>/dev/null || true
    while (( ${EPOCHREALTIME/./} - start < 8000000 )); do
        [ -e "/proc/$pid" ] || return 0
        sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
}
trap 'status=$?; cleanup; exit $status' EXIT
trap 'echo; say "stopping (the server ends 5 s after its clients)"; cleanup; exit 130' INT TERM

# Starts "$@" in a session and process group of its own (so that Ctrl-C reaches only this
# script, which ends them in order); the group's id is its pid.
start() {
    setsid "$@" 9>&- &
    groups+=("$!")
}

scripts/install-deps.sh
if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCALVEX_BENCH=ON
fi
# Ninja builds only what is missing or older than its sources.
cmake --build "$build" --target VantrelCalvexRun calvex-opc calvex-plcsim calvex-config

if ! check=$("$build/tools/config/calvex-config" check demo/Plant.txt); then
    echo "$check"
    say "demo/Plant.txt does not load"
    exit 1
fi

mkdir -p "$run"
# One demo per checkout: a second would rewrite the registry under the first one's server. The
# lock's descriptor is closed for everything started below, so it ends with this script.
exec 9> "$run/run.lock"
flock -n 9 || { say "the demo already runs from $root"; exit 1; }
owner=1
mkdir -p -m 700 "$CALVEX_RUNTIME_DIR"
chmod 700 "$CALVEX_RUNTIME_DIR"
# A server of an earlier run may still be in its closing pause.
for i in $(seq 100); do
    server_ended && break
    [ "$i" -eq 100 ] && { say "a server still holds $lock"; exit 1; }
    sleep 0.1
done

# One simulator per line, each fed by demo/motion.sh so that the values move.
declare -A port=([intake]=COM1: [treatment]=COM2:)
declare -A stations=([intake]="--station 1 --station 2" [treatment]="--station 3 --station 4")
declare -A pty
for line in intake treatment; do
    out=$run/$line-plcsim.out
    : > "$out"
    # shellcheck disable=SC2086
    start bash -c 'demo/motion.sh "$1" | "$2" $3 --image "demo/$1.img" > "$4"' \
        run.sh "$line" "$plcsim" "${stations[$line]}" "$out"
    for i in $(seq 100); do
        pty[$line]=$(head -n 1 "$out")
        [ -n "${pty[$line]}" ] && break
        [ "$i" -eq 100 ] && { say "calvex-plcsim named no line for $line"; exit 1; }
        sleep 0.1
    done
done

{
    printf 'Windows Registry Editor Version 5.00\r\n\r\n'
    printf '[HKEY_LOCAL_MACHINE\\Drivers\\SerialPorts]\r\n'
    for line in intake treatment; do printf '"%s"="%s"\r\n' "${port[$line]}" "${pty[$line]}"; done
    printf '\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Calvex DA and Calvex AE\\Configuration]\r\n'
    printf '"FileName"="%s"\r\n' "$root/demo/Plant.txt"
} > "$CALVEX_REGISTRY"
"$server_exe" -RegServer 9>&-

echo "Intake (COM1:) on ${pty[intake]}, Treatment (COM2:) on ${pty[treatment]}"
echo "registry $CALVEX_REGISTRY, trace $CALVEX_TRACE_DIR/WCECalvex.tbl"
# The first client starts the server; the others find it running.
"$opc" info 9>&-
echo "Ctrl-C ends the demo."

# A value per line: time, item, value (reals to two decimals), quality.
show_values() {
    local line item vt value q1 q2 ts rest
    while IFS= read -r line; do
        read -r item vt value q1 q2 ts rest <<< "$line"
        [ "$item" = ITEM ] && continue
        case $vt in VT_R8 | VT_R4) printf -v value '%.2f' "$value" ;; esac
        printf 'value  %s  %-31s %10s  %s %s\n' "${ts:11:8}" "$item" "$value" "$q1" "$q2"
    done
}
# An event per line: time, source, condition and sub-condition, severity, state, message, value.
show_events() {
    sed -u -E -e 's/^[0-9-]+T([0-9:]{8})[.0-9]*Z /event  \1  /' \
        -e 's/ category [^ ]+//; s/ quality [^ ]+//; s/ changed [^ ]+ cookie [0-9]+ active [^ ]+//' \
        -e 's/ attributes (CV=[^,]*)?.*$/ \1/; s/CV=(-?[0-9]+)(\.[0-9]{1,2})?[0-9]*/value \1\2/'
}
export -f show_values show_events
start bash -c '"$0" --rate 2000 monitor "$@" | show_values' "$opc" "${items[@]}"
start bash -c '"$0" ae-subscribe --buffer 500 | show_events' "$opc"

# Runs until Ctrl-C; a job that ends on its own ends the demo.
set +e
wait -n
say "a part of the demo ended unexpectedly (see $run)"
exit 1
