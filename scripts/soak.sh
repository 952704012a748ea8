#!/usr/bin/env bash
# A soak run of the local server: scripts/soak.sh [--build DIR] [--out DIR] MINUTES
# Three calvex-opc shell clients of one VantrelCalvexRun, each with 20 groups of 500 items on
# simulated items and on two calvex-plcsim lines whose faults are switched on and off; groups
# and items added and removed, writes, asynchronous calls, an event subscription with limit
# alarms coming and going, and the third client killed (kill -9) and restarted 30 s into the
# run and every 5 minutes after. Every minute the server's resident memory, descriptors,
# threads and live objects (__Counters.CPP_object_counters.*) go into samples.csv.
# It fails on a failed call, a trace line or an item 10 update periods without an update
# outside a fault's window (its duration plus OfflineTime), a server that does not end cleanly,
# and, after a 5-minute warm-up, growth from the first to the last samples (see the README).
# Exit 0 passed, 1 failed, 2 usage or set-up error. DIR defaults: build, build/soak/<time>.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2

usage() { sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; }
fail_usage() {
    echo "soak.sh: $1 (try --help)" >&2
    exit 2
}
build=build
out=
minutes=
while [ $# -gt 0 ]; do
    case "$1" in
        -h | --help) usage; exit 0 ;;
        --build) [ $# -ge 2 ] || fail_usage "--build needs a directory"; build=$2; shift 2 ;;
        --out) [ $# -ge 2 ] || fail_usage "--out needs a directory"; out=$2; shift 2 ;;
        -*) fail_usage "unknown option '$1'" ;;
        *) [ -z "$minutes" ] || fail_usage "too many arguments"; minutes=$1; shift ;;
    esac
done
[ -n "$minutes" ] || fail_usage "MINUTES is missing"
[[ "$minutes" =~ ^[1-9][0-9]*$ ]] && [ "$minutes" -le 10080 ] ||
    fail_usage "MINUTES must be a whole number from 1 to 10080, not '$minutes'"
opc=$build/tools/opc/calvex-opc
sim=$build/tools/plcsim/calvex-plcsim
server=$build/server/VantrelCalvexRun
for exe in "$opc" "$sim" "$server"; do
    [ -x "$exe" ] || { echo "soak.sh: $exe is not built" >&2; exit 2; }
done
# jq sums the object counts and column prints the table: without them a check would pass empty.
scripts/install-deps.sh >/dev/null || { echo "soak.sh: cannot install its tools" >&2; exit 2; }
for tool in jq column; do
    command -v "$tool" >/dev/null || { echo "soak.sh: $tool is missing" >&2; exit 2; }
done
out=${out:-$build/soak/$(date -u +%Y%m%dT%H%M%SZ)}
mkdir -p "$out" || { echo "soak.sh: cannot make $out" >&2; exit 2; }
out=$(cd "$out" && pwd)
echo "soak: $minutes min, results in $out"

tmp=$(mktemp -d) || exit 2
export CALVEX_RUNTIME_DIR=$tmp/run CALVEX_REGISTRY=$tmp/registry.reg CALVEX_TRACE_DIR=$tmp/trace
mkdir -p "$CALVEX_TRACE_DIR"
pids=()
cleanup() {
    exec 2>/dev/null  # no job notices for what it ends
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

offline_ms=5000     # each PLC's OfflineTime
fault_s=15          # how long each injected fault lasts
slack_s=2           # a poll under way and its read time-out, to the clock's second
# Update rates of the 20 groups (ms); group 18 holds the PLC and alarm items.
rates=(2000 3000 4000 5000 2000 3000 4000 5000 2000 3000 4000 5000 2000 3000 4000 5000 2000 3000 2000 2500)

note() { echo "$(date -u +%H:%M:%S) $*" >>"$out/events.log"; }
# Runs a command without the control channels this script holds open (a child holding one
# would keep a client's or a simulator's input from ending).
bare() {
    local f
    for f in "${sim_fd[@]}" "${cl_fd[@]}"; do [ -n "$f" ] && eval "exec $f>&-"; done
    if declare -F "$1" >/dev/null; then "$@"; exit; fi
    exec "$@"
}

# ---- the two simulated PLC lines, their control channels held open on fds -----------------
stamp_lines() {  # each line of input after the time it came (seconds since 1970)
    local l
    while IFS= read -r l; do printf '%(%s)T %s\n' -1 "$l"; done
}
start_sim() {  # N: Line N's simulator; sets sim_fd[N] and sim_path[N]
    local n=$1
    mkfifo "$tmp/sim$n.in"
    # Its answers with the time they came: a fault ends when the simulator has taken "fault 1
    # none", which a backlog of late replies may hold up by seconds.
    (bare "$sim" --log "$out/plcsim$n.log") <"$tmp/sim$n.in" 2>"$out/plcsim$n.err" |
        (bare stamp_lines) >"$out/plcsim$n.out" &
    sim_mon[$n]=$!
    pids+=($!)
    exec {fd}>"$tmp/sim$n.in"
    sim_fd[$n]=$fd
    for _ in $(seq 100); do
        sim_path[$n]=$(awk 'NR == 1 { print $2 }' "$out/plcsim$n.out" 2>/dev/null)
        [ -n "${sim_path[$n]}" ] && return 0
        sleep 0.1
    done
    echo "soak.sh: calvex-plcsim $n did not start" >&2
    exit 2
}
declare -a sim_fd sim_path sim_mon
sim_sent=(0 0 0)  # commands sent to each simulator: the Kth is answered on line K+1
start_sim 1
start_sim 2
simcmd() {
    echo "$2" >&"${sim_fd[$1]}"
    sim_sent[$1]=$((sim_sent[$1] + 1))
}

# ---- the configuration ---------------------------------------------------------------------
# Ports 1 and 2 are the simulators' lines (Plc1, station 1, on each: D0-D49, Tank on D100 with
# a limit alarm, W0-W4 on D60-D64 for writes); port 3 has no line and only simulated items:
# Sim.Dev.S00000-S09999 on a random, a ramp and a sine signal, and A000-A099 on a faster sine
# under a limit alarm whose HI and LO levels the values cross.
awk -v l1="${sim_path[1]}" -v l2="${sim_path[2]}" -v offline="$offline_ms" 'BEGIN {
    ORS = "\r\n"
    print "#CONVERSIONS"; print "ID"
    print "#SIMULATIONSIGNALS"; print "ID,Unused,Name,Unused,SignalType,Offset,Amplitude,Period"
    print "1,0,Random,0,2,0,100,0,0,0,0"
    print "2,0,Ramp,0,3,0,100,60,0,0,0"
    print "3,0,Sine,0,4,0,100,90,0,0,0"
    print "4,0,Fast,0,4,0,100,40,0,0,0"
    print "#DIGITALALARMDEFINITIONS"; print "ID"
    print "#LIMITALARMDEFINITIONS"
    print "ID,Unused,Name,Unused,UpdatePeriod,DefinitionFlag,DefinitionNote,Deadband,LoLoEnabled," \
          "LoLoLimit,LoLoText,LoLoSeverity,LoLoAck,LoEnabled,LoLimit,LoText,LoSeverity,LoAck," \
          "HiEnabled,HiLimit,HiText,HiSeverity,HiAck,HiHiEnabled,HiHiLimit,HiHiText,HiHiSeverity,HiHiAck"
    print "1,0,Levels,0,0.2,0,,0,True,-90,Low low,800,False,True,-80,Low,500,False,True,80,High,500,False,True,90,High high,800,False"
    n = split("#DEVICEPARAMETERS #TEMPLATE1FOLDERSROOT #TEMPLATE1FOLDERS #TEMPLATE1DATAITEMSROOT " \
              "#TEMPLATE1DATAITEMS #TEMPLATE2FOLDERSROOT #TEMPLATE2FOLDERS #TEMPLATE2DATAITEMSROOT " \
              "#TEMPLATE2DATAITEMS #FOLDERS #DATAITEMS", s, " ")
    for (i = 1; i <= n; i++) { print s[i]; print "ID" }
    print "#PORTS"; print "ID,Unused,Name,NodeNumber,Simulate,FramingMode,FileName,BaudRate"
    print "1,0,Line1,0,0,0," l1 ",9600,8,0,0,0,1,0"
    print "2,0,Line2,0,0,0," l2 ",9600,8,0,0,0,1,0"
    print "3,0,Sim,0,0,0,/dev/calvex-soak-no-line,9600,8,0,0,0,1,0"
    print "#DEVICES"; print "ID,PortID,Name,NodeNumber,Simulate,StationNumber,PlcType"
    print "1,1,Plc1,0,0,1,2,0,200,200,3," offline ",0,0,0,0,0,0,0"
    print "2,2,Plc1,0,0,1,2,0,200,200,3," offline ",0,0,0,0,0,0,0"
    print "3,3,Dev,0,0,1,2,0,200,200,0,0,0,0,0,0,0,0,0"
    print "#DATAITEMSROOT"
    print "ID,ParentID,Name,NodeNumber,Unused,Simulate,SimulationSignalID,IsArray,ArrayLowerBound," \
          "ElementCount,UseStaticValue,StaticValue,UseConversion,ConversionID,Unused,Unused,Unused," \
          "Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,AreaCode,RegisterAddress," \
          "BitFieldEnabled,BitFieldStart,BitFieldWidth,DataType,StringLength,UseAlarms,ItemText," \
          "DigitalAlarmID,LimitAlarmID,AccessMode"
    id = 0
    for (d = 1; d <= 2; d++) {
        for (r = 0; r < 50; r++) row(++id, d, "D" r, 0, 0, r, 3, 0)
        row(++id, d, "Tank", 0, 0, 100, 3, 1)
        for (r = 0; r < 5; r++) row(++id, d, "W" r, 0, 0, 60 + r, 3, 0)
    }
    for (i = 0; i < 10000; i++) row(++id, 3, sprintf("S%05d", i), 1, 1 + i % 3, 0, 10, 0)
    for (i = 0; i < 100; i++) row(++id, 3, sprintf("A%03d", i), 1, 4, 0, 10, 1)
}
function row(id, parent, name, simulate, signal, address, type, limit) {
    print id "," parent "," name ",0,0," simulate "," signal ",0,0,0,0,,0,0,,,,,,0,0,0,,,,,7," \
          address ",0,0,0," type ",0," (limit ? "1,Level,0," limit : "0,,0,0") ",0"
}' >"$tmp/Plant.txt"
{
    printf 'Windows Registry Editor Version 5.00\r\n\r\n'
    printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Calvex DA and Calvex AE]\r\n'
    printf '"CreateCounters"=dword:00000001\r\n"ShowCounters"=dword:00000001\r\n\r\n'
    printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Calvex DA and Calvex AE\\Configuration]\r\n'
    printf '"FileName"="%s"\r\n' "$tmp/Plant.txt"
} >"$CALVEX_REGISTRY"
cp "$tmp/Plant.txt" "$out/Plant.txt"
"$server" -RegServer >/dev/null 2>"$out/regserver.err" ||
    { echo "soak.sh: VantrelCalvexRun -RegServer failed: $(cat "$out/regserver.err")" >&2; exit 2; }

# ---- the server: started here (not by activation) to see its end, its status and stderr ---
(bare "$server" -Embedding) >"$out/server.out" 2>"$out/server.err" &
server_pid=$!
pids+=("$server_pid")
for _ in $(seq 300); do
    ls "$CALVEX_RUNTIME_DIR"/*.sock >/dev/null 2>&1 && break
    sleep 0.1
done

# ---- the clients ---------------------------------------------------------------------------
# Client C's group G (hClientGroup G) holds 500 items, hClient 0-499: simulated items for groups
# 0-17 and 19 (the clients share them, offset by 1000 items each); group 18 the 112 PLC items,
# the 100 alarm items and 288 simulated ones.
client_script() {  # C
    awk -v c="$1" -v rates="${rates[*]}" 'BEGIN {
        split(rates, rate, " ")
        if (c == 1) {
            print "ae.CreateEventSubscription bActive=1 dwBufferTime=500 dwMaxSize=1000 hClientSubscription=1 riid=IOPCEventSubscriptionMgt as=s"
            print "s.FindConnectionPoint riid=IOPCEventSink as=ecp"
            print "ecp.Advise pUnkSink=sink as=eadv"
        }
        for (g = 0; g < 20; g++) {
            printf "AddGroup szName=\"G%d\" bActive=1 dwRequestedUpdateRate=%d hClientGroup=%d riid=IOPCItemMgt as=g%d\n", g, rate[g + 1], g, g
            printf "g%d.FindConnectionPoint riid=IOPCDataCallback as=cp%d\n", g, g
            printf "cp%d.Advise pUnkSink=sink\n", g
            line = ""
            for (h = 0; h < 500; h++) {
                if (g == 18 && h < 112) {
                    l = h < 56 ? 1 : 2; k = h % 56
                    id = "Line" l ".Plc1." (k < 50 ? "D" k : k == 50 ? "Tank" : "W" (k - 51))
                } else if (g == 18 && h < 212) {
                    id = sprintf("Sim.Dev.A%03d", h - 112)
                } else {
                    id = sprintf("Sim.Dev.S%05d", (g * 500 + h + (c - 1) * 1000) % 10000)
                }
                line = line (h ? "," : "") "{szItemID=\"" id "\" bActive=1 hClient=" h "}"
            }
            printf "g%d.AddItems pItemArray=[%s] as=i%d\n", g, line, g
        }
        print "g18.QueryInterface IOPCAsyncIO2 as=ga"
    }'
}
declare -a cl_pid cl_mon cl_fd cl_run
# The monitor of a client's output: every line but OnDataChange into clientC.log; each item's
# last update, and a "gap" line when one comes more than 10 update periods after the one
# before; a "fail" line for a call whose result is a failure or S_FALSE, or a line the shell
# refused; at its end "end" with the number of items seen and the gaps of items still waiting.
monitor() {  # C RUN
    awk -v c="$1" -v run="$2" -v rates="${rates[*]}" -v logf="$out/client$1.log" '
    BEGIN { n = split(rates, r, " "); for (i = 1; i <= n; i++) limit[i - 1] = 10 * r[i] / 1000 }
    /^\{"callback":"OnDataChange"/ {
        t = systime()
        g = $0; sub(/.*"hGroup":/, "", g); g += 0
        if (!(g in limit)) next
        m = split($0, part, "\"hClient\":")
        for (i = 2; i <= m; i++) {
            k = g ":" (part[i] + 0)
            if (k in last && t - last[k] > limit[g] + 1)
                printf "gap %d %d %s %d %d\n", c, run, k, last[k], t
            last[k] = t
        }
        next
    }
    {
        t = systime()
        print t " " $0 >> logf
        if ($0 ~ /^\{"error"/) { printf "fail %d %d %d %s\n", c, run, t, $0 }
        else if ($0 ~ /^\{"call"/) {
            hr = $0; sub(/.*"hr":"0x/, "", hr); hr = substr(hr, 1, 8)
            if (hr ~ /^[89A-F]/ || hr == "00000001") printf "fail %d %d %d %s\n", c, run, t, substr($0, 1, 300)
        } else if ($0 ~ /^\{"callback":"On(Read|Write)Complete"/) {
            hr = $0; sub(/.*"hrMastererr(or)?":"0x/, "", hr); hr = substr(hr, 1, 8)
            if (hr != "00000000") printf "fail %d %d %d %s\n", c, run, t, substr($0, 1, 300)
        } else if ($0 ~ /^\{"callback":"OnEvent"/) events++
    }
    END {
        t = systime(); seen = 0
        for (k in last) {
            seen++
            g = k; sub(/:.*/, "", g)
            if (t - last[k] > limit[g] + 1) printf "gap %d %d %s %d %d open\n", c, run, k, last[k], t
        }
        printf "end %d %d %d %d\n", c, run, seen, events + 0
    }'
}
start_client() {  # C
    local c=$1 run=$((${cl_run[$1]:-0} + 1))
    cl_run[$c]=$run
    mkfifo "$tmp/c$c.$run.in" "$tmp/c$c.$run.out"
    (bare monitor "$c" "$run") <"$tmp/c$c.$run.out" >"$out/monitor$c.$run" &
    cl_mon[$c]=$!
    pids+=($!)
    (bare "$opc" shell) <"$tmp/c$c.$run.in" >"$tmp/c$c.$run.out" 2>>"$out/client$c.err" &
    cl_pid[$c]=$!
    pids+=($!)
    exec {fd}>"$tmp/c$c.$run.in"
    cl_fd[$c]=$fd
    client_script "$c" >&"$fd"
    note "client $c run $run started (pid ${cl_pid[$c]})"
}
# The clients call nothing in the last 15 s of each minute, so that the connection threads the
# calls kept busy have gone (they end after 10 s without work) when the minute is sampled: the
# server's threads and descriptors are then its fixed ones and one reader per connection.
quiet=0
send() { [ "$quiet" -eq 1 ] || echo "$2" >&"${cl_fd[$1]}"; }
stop_client() {  # C: end of input, then its exit status into events.log
    local fd=${cl_fd[$1]}
    exec {fd}>&-
    wait "${cl_pid[$1]}"
    note "client $1 run ${cl_run[$1]} ended with status $?"
    wait "${cl_mon[$1]}"
}
kill_client() {  # C
    kill -9 "${cl_pid[$1]}"
    wait "${cl_pid[$1]}" 2>/dev/null
    local fd=${cl_fd[$1]}
    exec {fd}>&-
    wait "${cl_mon[$1]}"
    note "client $1 run ${cl_run[$1]} killed"
}
for c in 1 2 3; do start_client "$c"; done

# ---- samples -------------------------------------------------------------------------------
counters=$("$opc" list __Counters.CPP_object_counters 2>>"$out/sampler.err" |
    sed 's/^/__Counters.CPP_object_counters./' | tr '\n' ' ')
[ -n "$counters" ] || { echo "soak.sh: no object counters to read" >&2; exit 2; }
echo "minute,utc,rss_kb,fds,threads,objects" >"$out/samples.csv"
sample() {  # MINUTE
    local rss fds threads objects
    # The process first, before the sampler's own connection adds to it.
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status")
    threads=$(awk '/^Threads:/ {print $2}' "/proc/$server_pid/status")
    fds=$(find "/proc/$server_pid/fd" -mindepth 1 -maxdepth 1 | wc -l)
    # shellcheck disable=SC2086
    "$opc" --json read --source cache $counters >"$tmp/counters.json" 2>>"$out/sampler.err" ||
        echo "fail 0 0 $(date +%s) counter read failed" >>"$out/monitor0"
    objects=$(jq -s 'map(select(.item | endswith("(Total)") | not) | .value) | add' "$tmp/counters.json")
    jq -r --arg m "$1" '"\($m),\(.item),\(.value)"' "$tmp/counters.json" >>"$out/objects.csv"
    echo "$1,$(date -u +%H:%M:%S),$rss,$fds,$threads,$objects" >>"$out/samples.csv"
}

# ---- the run: one step a second --------------------------------------------------------------
faults=(noreply badsum error late)
declare -a fault_on fault_kind
fault_n=0
step() {  # T: what happens T seconds into the run
    local t=$1 l v vals i
    # Sampled before this second's calls, at the end of the quiet 15 s.
    if [ $((t % 60)) -eq 0 ] && [ "$t" -gt 0 ]; then sample $((t / 60)); fi
    quiet=$((t % 60 >= 45 ? 1 : 0))
    if [ $((t % 2)) -eq 0 ]; then  # D0-D49 of both lines change
        vals=
        for ((i = 0; i < 50; i++)); do vals+=" $(printf %X $(((t / 2 + i) % 4096)))"; done
        simcmd 1 "set 1 D 0$vals"
        simcmd 2 "set 1 D 0$vals"
    fi
    if [ $((t % 10)) -eq 0 ]; then  # the tanks cross HI and HI_HI and fall back; writes
        v=(32 55 5F 55)
        simcmd 1 "set 1 D 100 ${v[$((t / 10 % 4))]}"
        simcmd 2 "set 1 D 100 ${v[$(((t / 10 + 1) % 4))]}"
        hs=; vals=
        for i in 51 53 54 55 107 109 110 111; do hs+=",\$i18.ppAddResults[$i].hServer"; vals+=",$(((t + i) % 30000))"; done
        send 1 "g18.Write phServer=[${hs#,}] pItemValues=[${vals#,}]"
    fi
    [ $((t % 10)) -eq 5 ] && send 1 "ga.IOPCAsyncIO2::Write phServer=[\$i18.ppAddResults[52].hServer,\$i18.ppAddResults[108].hServer] pItemValues=[$((t % 30000)),$((t % 30000))] dwTransactionID=$t"
    case $((t % 30)) in
        15) send 1 "ga.IOPCAsyncIO2::Read phServer=[\$i18.ppAddResults[0].hServer,\$i18.ppAddResults[60].hServer,\$i18.ppAddResults[120].hServer] dwTransactionID=$((t + 1))"
            send 1 "ga.Refresh2 dwSource=OPC_DS_DEVICE dwTransactionID=$((t + 2))"
            send 1 "ga.Refresh2 dwSource=OPC_DS_CACHE dwTransactionID=$((t + 3))" ;;
    esac
    case $((t % 20)) in  # client 2: a group of 500 items comes, changes and goes
        5) send 2 "AddGroup szName=\"Churn\" bActive=1 dwRequestedUpdateRate=500 hClientGroup=99 riid=IOPCItemMgt as=ch"
           local items= hs= ks=
           for ((i = 0; i < 500; i++)); do items+="${i:+,}\"Sim.Dev.S$(printf %05d $(((t * 37 + i) % 10000)))\""; done
           send 2 "ch.AddItems pItemArray=[${items#,}] as=chi"
           for ((i = 0; i < 250; i++)); do
               hs+=",\$chi.ppAddResults[$((i * 2))].hServer"
               ks+=",\$chi.ppAddResults[$((i * 2 + 1))].hServer"
           done
           send 2 "ch.RemoveItems phServer=[${hs#,}]"
           send 2 "ch.SetActiveState phServer=[${ks#,}] bActive=0"
           send 2 "ch.SetActiveState phServer=[${ks#,}] bActive=1" ;;
        12) send 2 "RemoveGroup hServerGroup=\$ch.phServerGroup bForce=0"
            send 2 "release ch"
            send 2 "release chi" ;;
    esac
    [ $((t % 60)) -eq 20 ] && send 1 "s.Refresh dwConnection=\$eadv.pdwCookie"
    # A fault on each line every 2 minutes, 15 s long, the kinds in turn.
    for l in 1 2; do
        if [ $((t % 120)) -eq $((l * 45 + 5)) ]; then
            fault_kind[$l]=${faults[$((fault_n % 4))]}
            fault_n=$((fault_n + 1))
            fault_on[$l]=$(date +%s)
            case ${fault_kind[$l]} in
                late) simcmd "$l" "fault 1 late 400" ;;
                *) simcmd "$l" "fault 1 ${fault_kind[$l]} on" ;;
            esac
            note "line $l fault ${fault_kind[$l]} on"
        elif [ $((t % 120)) -eq $((l * 45 + 5 + fault_s)) ] && [ -n "${fault_on[$l]:-}" ]; then
            simcmd "$l" "fault 1 none"
            echo "$l ${fault_kind[$l]} ${fault_on[$l]} ${sim_sent[$l]}" >>"$tmp/faults"
            fault_on[$l]=
            note "line $l fault off"
        fi
    done
    if [ $((t % 300)) -eq 30 ]; then kill_client 3; start_client 3; fi
}
: >"$tmp/faults"
start=$(date +%s)
last=$((minutes * 60))
done_t=-1
while [ "$done_t" -lt "$last" ]; do  # every step, also those a slow one delayed
    now=$(($(date +%s) - start))
    while [ "$done_t" -lt "$now" ] && [ "$done_t" -lt "$last" ]; do
        done_t=$((done_t + 1))
        step "$done_t"
    done
    sleep 0.2
done
for l in 1 2; do  # a fault still on ends with the run
    [ -z "${fault_on[$l]:-}" ] && continue
    simcmd "$l" "fault 1 none"
    echo "$l ${fault_kind[$l]} ${fault_on[$l]} ${sim_sent[$l]}" >>"$tmp/faults"
done

# ---- the end: the clients leave, the server must end by itself and cleanly -------------------
for c in 1 2 3; do stop_client "$c"; done
left=$(date +%s)
server_status=timeout
for _ in $(seq 300); do  # 30 s: its 5 s and pause with a wide margin
    if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
    sleep 0.1
done
if kill -0 "$server_pid" 2>/dev/null; then
    note "server still running 30 s after the last client"
else
    wait "$server_pid"
    server_status=$?
    note "server ended with status $server_status $(($(date +%s) - left)) s after the last client"
fi
for l in 1 2; do simcmd "$l" quit; done
for l in 1 2; do wait "${sim_mon[$l]}"; done
# A fault's window: from its command to the answer to "fault 1 none" (the end of the run when
# none came), or to the last late reply the simulator had already scheduled and sends after it,
# plus OfflineTime and the slack.
while read -r l kind on k; do
    off=$(awk -v k="$k" 'NR == k + 1 { print $1 }' "$out/plcsim$l.out")
    sim0=$(awk 'NR == 1 { print $1 }' "$out/plcsim$l.out")
    late=$(awk -v a=$((on - sim0)) -v b=$((${off:-$on} - sim0 + 60)) \
        '$2 == "tx" && / late=/ && $1 >= a && $1 <= b { t = $1 } END { printf "%d", t }' "$out/plcsim$l.log")
    [ "$late" -gt 0 ] && [ $((sim0 + late + 1)) -gt "${off:-0}" ] && off=$((sim0 + late + 1))
    echo "$l $kind $on $((${off:-$(date +%s)} + offline_ms / 1000 + slack_s))"
done <"$tmp/faults" >"$out/faults"
cp "$CALVEX_TRACE_DIR"/WCECalvex.tbl "$out/trace.tbl" 2>/dev/null || : >"$out/trace.tbl"

# ---- the verdict -----------------------------------------------------------------------------
failures=0
fail() { echo "FAIL: $*" | tee -a "$out/verdict"; failures=$((failures + 1)); }
in_window() {  # EPOCH [EPOCH_END]: whether the time (or span) meets a fault's window
    awk -v a="$1" -v b="${2:-$1}" '$3 <= b && a <= $4 { found = 1 } END { exit !found }' "$out/faults"
}
[ "$server_status" = 0 ] || fail "server ended with status $server_status"
[ -s "$out/server.err" ] && fail "server wrote to stderr: $(head -c 300 "$out/server.err")"
for f in "$out"/client*.err "$out/sampler.err"; do
    [ -s "$f" ] && fail "$(basename "$f"): $(head -c 300 "$f")"
done
# Monitor lines: "fail C RUN EPOCH TEXT", "gap C RUN GROUP:ITEM LAST NOW [open]".
while read -r kind c run a b d; do
    case $kind in
        fail) in_window "$a" || fail "client $c (run $run) at $(date -u -d "@$a" +%T): $b $d" ;;
        gap) in_window "$b" "${d%% *}" ||
            fail "client $c (run $run) item $a: no update from $(date -u -d "@$b" +%T) to $(date -u -d "@${d%% *}" +%T)" ;;
    esac
done < <(cat "$out"/monitor* 2>/dev/null | grep -E '^(fail|gap) ')
ends=$(cat "$out"/monitor[123].* | awk '$1 == "end"' | wc -l)
[ "$ends" -ge 3 ] || fail "only $ends client monitors ended"
while read -r line; do fail "$line"; done < <(awk '$1 == "end" && $4 < 10000 { printf "client %d run %d saw updates of %d items only\n", $2, $3, $4 }' \
    "$out"/monitor[123].*)
events=$(awk '$1 == "end" && $2 == 1 { print $5 }' "$out"/monitor1.*)
[ "${events:-0}" -gt 0 ] || fail "client 1 received no events"
while read -r day rest; do
    [ -n "$day" ] || continue
    t=$(date -u -d "$day" +%s 2>/dev/null) || { fail "trace line without a time: $day $rest"; continue; }
    [ "$t" -ge "$start" ] || continue  # the start-up lines ("OPC Start") come before the run
    in_window "$t" || fail "trace line outside a fault's window: $day $rest"
done <"$out/trace.tbl"
samples=$(($(wc -l <"$out/samples.csv") - 1))
[ "$samples" -ge "$minutes" ] || fail "$samples samples in $minutes minutes"
if [ "$minutes" -gt 5 ]; then
    # After the warm-up: the first and the last n samples (n = 10, fewer in a short run).
    awk -F, -v warm=5 'NR > 1 && $1 > warm { m++; for (i = 3; i <= 6; i++) v[m, i] = $i }
        END {
            n = int(m / 2); if (n > 10) n = 10
            if (n < 1) exit
            split("rss_kb fds threads objects", name, " ")
            for (i = 3; i <= 6; i++) {
                a = 0; b = 0
                for (k = 1; k <= n; k++) { a += v[k, i]; b += v[m - n + k, i] }
                a /= n; b /= n
                limit = i == 3 ? a * 1.10 : a
                printf "%s: first %d after warm-up %.1f, last %d %.1f\n", name[i - 2], n, a, n, b
                if (b > limit) printf "GROWTH %s\n", name[i - 2]
            }
        }' "$out/samples.csv" | tee "$out/trend" | sed -n 's/^GROWTH //p' |
        while read -r what; do echo "$what"; done >"$tmp/growth"
    while read -r what; do fail "$what grew after the warm-up (see trend)"; done <"$tmp/growth"
fi
column -s, -t "$out/samples.csv"
[ -f "$out/trend" ] && cat "$out/trend"
if [ "$failures" -eq 0 ]; then
    echo "soak: passed ($out)"
    exit 0
fi
echo "soak: $failures failures ($out/verdict)"
exit 1
