#!/usr/bin/env bash
# Moves the demo plant: prints calvex-plcsim control commands for one line once a second, for
# scripts/run.sh to feed to that line's simulator. Ends when the simulator goes.
#   demo/motion.sh intake|treatment
# Treatment: the basin level rises and falls between 40 % and 90 % (20 s each way), so its
# "high" limit (80 %) comes and goes every 40 s; the inflow and Pump3 follow it.
# Intake: Pump1 hunts around 1200 rpm; Pump2 trips for 10 s of every 45.
set -euo pipefail

# Engineering value in tenths (0-1000 of full scale) to the 12-bit raw register.
raw() { printf '%04X' $(( $1 * 4095 / 1000 )); }

case "${1:-}" in
    intake|treatment) ;;
    *) echo "motion.sh: give intake or treatment" >&2; exit 2 ;;
esac
t=0
while :; do
    if [ "$1" = treatment ]; then
        phase=$(( t % 40 ))
        # Tenths of a percent; starts at 60 % on its way up.
        level=$(( phase < 12 ? 600 + 25 * phase : (phase < 32 ? 900 - 25 * (phase - 12) : 400 + 25 * (phase - 32)) ))
        echo "set 3 D 100 $(raw "$level") $(raw $(( 650 + (t * 37) % 100 )))"
        echo "set 4 D 10 $(raw $(( 300 + level / 2 ))) $(raw $(( 200 + level / 4 )))"
    else
        echo "set 1 D 10 $(raw $(( 780 + (t * 7) % 40 ))) $(raw $(( 600 + (t * 3) % 30 )))"
        if [ $(( t % 45 )) -ge 30 ] && [ $(( t % 45 )) -lt 40 ]; then
            echo "set 2 R 0 0 1"
            echo "set 2 D 10 0000 0000"
        else
            echo "set 2 R 0 1 0"
            echo "set 2 D 10 $(raw 700) $(raw 520)"
        fi
    fi
    t=$(( t + 1 ))
    sleep 1
done
