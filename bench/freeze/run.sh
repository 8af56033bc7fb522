#!/usr/bin/env bash
# How long the tray menu takes to open while a check pass waits for a server that never answers,
# against the same program idle. The real program runs under a private X server with a window
# manager and a tray host, with one account on a silent loopback server and a pass every few
# seconds. Each trial starts the program afresh, opens its menu several times before the first
# pass (idle), then up to three times while the pass waits: a right click on the tray icon,
# timed from the click to the server's notice that the menu window is mapped. An attempt that
# takes longer than CAP seconds counts as "> CAP s" and ends the trial. Each open during a pass
# is paired with an idle open of the same trial: the ratio of each pair (median, min and max).
#   bench/freeze/run.sh [BUILD_DIR] [TRIALS] [CAP]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../common.sh"
. "$bench_root/tests/support/desktop.sh"
build=${1:-$bench_root/build/bench}
trials=${2:-3}
cap=${3:-30}
idleRounds=5
busyRounds=3
interval=6  # seconds; the first pass comes one interval after the start

bench_need Xvfb openbox trayer xdotool xev xwininfo xprop
bench_build "$build" tallyhawk tallyhawk-demo-config silent_server

work=$(mktemp -d /tmp/tallyhawk-freezebench-XXXXXX)
pids=()
program=
stop_program() {
    [ -n "$program" ] || return 0
    kill "$program" 2>/dev/null || true
    for _ in $(seq 1 100); do
        kill -0 "$program" 2>/dev/null || break
        sleep 0.03
    done
    kill -KILL "$program" 2>/dev/null || true
    wait "$program" 2>/dev/null || true
    program=
}
cleanup() {
    stop_program
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
fail() {
    echo "freeze bench: $*" >&2
    exit 1
}

# The silent server, and the program's copy with its configuration next to it.
"$bench_dir/freeze/silent_server" >"$work/silent.log" &
pids+=($!)
silentPort=$(await_port "$work/silent.log")
visits() { grep -c '^open$' "$work/silent.log" || true; }
visiting() { [ "$(visits)" -gt "$(grep -c '^closed$' "$work/silent.log" || true)" ]; }
app=$work/app
mkdir -p "$app" "$work/home"
cp "$build/tallyhawk" "$app/tallyhawk"
printf 'Silent\t127.0.0.1:%s\tbench\tpw\n' "$silentPort" |
    "$build/tools/tallyhawk-demo-config" write "$app/tallyhawk.ini" "$interval" OFF ""

# A private X server with a window manager and a tray host.
desktop_up "$work" pids || fail "no virtual desktop"

# Every override-redirect window (menus, tooltips) mapped on the display, as the server tells
# it: "STAMP ID" a line, STAMP in microseconds on our clock, taken as the notice arrives.
map_notices() {
    local line at= id
    while IFS= read -r line; do
        case $line in
        "MapNotify event"*) at=${EPOCHREALTIME/[.,]/} ;;
        *"override YES"*)
            if [ -n "$at" ]; then
                id=${line#*window }
                echo "$at ${id%%,*}"
            fi
            at=
            ;;
        *) at= ;;
        esac
    done
}
stdbuf -oL xev -root -event substructure > >(map_notices >"$work/maps") &
pids+=($!)
sleep 0.3  # the watcher is listening

# The menu is the program's, and hangs below the tray; a tooltip there is as wide but far less
# tall.
is_menu() {
    xprop -id "$1" WM_CLASS 2>/dev/null | grep -q '"tallyhawk", "Tallyhawk"' &&
        xwininfo -id "$1" 2>/dev/null | awk '/Height:/ { h = $2 } /IsViewable/ { v = 1 }
            END { exit !(v && h > 60) }'
}
menu_open() { [ -n "$(windows | awk '$3 > 60 && $4 > 60 && $2 < 100')" ]; }

# open_menu LIMIT: right-clicks the icon; prints the milliseconds from the click to the map of
# the menu window, or "-" when the menu has not come within LIMIT seconds.
open_menu() {
    local start at id limit=$(($1 * 1000000))
    start=$(now_us)
    xdotool mousemove "$iconX" "$iconY" click --delay 0 3
    while :; do
        while read -r at id; do
            if [ "$at" -ge "$start" ] && is_menu "$id"; then
                awk -v d=$((at - start)) 'BEGIN { printf "%.1f\n", d / 1000 }'
                return
            fi
        done <"$work/maps"
        [ $(($(now_us) - start)) -le "$limit" ] || { echo -; return; }
        sleep 0.01
    done
}
# close_menu: false when the menu is still open 5 s after the Escape.
close_menu() {
    sleep 0.3  # an Escape that comes too early leaves the next click unanswered
    xdotool key Escape
    wait_for 5 eval '! menu_open' || return 1
    sleep 0.2
}

idle=()
busy=()
ratios=()  # each open during a pass over an idle open of the same program run
echo "Tray menu, idle and while a pass waits for a silent server: $trials trials of" \
    "$idleRounds opens idle and up to $busyRounds during a pass, each capped at $cap s"
for trial in $(seq 1 "$trials"); do
    before=$(visits)
    (cd "$app" && exec env -u QT_QPA_PLATFORM HOME="$work/home" XDG_CONFIG_HOME="$work/home" \
        ./tallyhawk 2>>"$work/program.err") &
    program=$!
    wait_for 10 eval '[ -n "$(tray_icon)" ]' || fail "no icon in the tray"
    sleep 0.5  # the tray host places the icon
    read -r ix iy iw ih _ <<<"$(tray_icon)"
    iconX=$((ix + iw / 2)) iconY=$((iy + ih / 2))
    # The first open makes the menu's window; it is not counted.
    for round in $(seq 0 "$idleRounds"); do
        t=$(open_menu 5)
        [ "$t" != - ] || fail "the idle program's menu did not open"
        [ "$round" -eq 0 ] || idle+=("$t")
        close_menu || fail "the idle program's menu did not close"
    done
    [ "$(visits)" -eq "$before" ] ||
        fail "a pass began during the idle opens; raise the interval (now $interval s)"
    wait_for $((interval + 10)) eval '[ "$(visits)" -gt "$before" ]' || fail "no pass began"
    sleep 1  # well into the wait for the greeting
    line=
    trialIdle=("${idle[@]: -$idleRounds}")
    for j in $(seq 0 $((busyRounds - 1))); do
        visiting || break
        t=$(open_menu "$cap")
        busy+=("$t")
        if [ "$t" = - ]; then
            ratios+=(inf)
            line+=" > $cap s"
            break
        fi
        ratios+=("$(awk -v b="$t" -v i="${trialIdle[j]}" 'BEGIN { printf "%.4f", b / i }')")
        line+=" $t ms"
        # A program that has gone back to waiting leaves its menu open.
        close_menu || { line+=" (then no answer to Escape for 5 s)" && break; }
    done
    [ -n "$line" ] || fail "the pass ended before the menu could be opened"
    printf '  trial %d: idle %s ms; during the pass%s\n' "$trial" "${idle[*]: -$idleRounds}" "$line"
    stop_program
done

# The middle of the attempts during a pass, counting the capped ones as the slowest.
busyMedian=$(printf '%s\n' "${busy[@]}" | sed 's/^-$/inf/' | sort -g |
    awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
idleMedian=$(median "${idle[@]}")
printf 'menu open, idle:            median %s ms of %d\n' "$idleMedian" "${#idle[@]}"
if [ "$busyMedian" = inf ]; then
    printf 'menu open, during a pass:   median > %s s of %d\n' "$cap" "${#busy[@]}"
else
    printf 'menu open, during a pass:   median %s ms of %d\n' "$busyMedian" "${#busy[@]}"
fi
# Pair by pair; a capped open counts as the slowest, its ratio as more than the cap allows.
printf 'ratio during a pass / idle, pair by pair: %s (goal <= 2)\n' "$(
    printf '%s\n' "${ratios[@]}" | sed 's/^inf$/1e300/' | sort -g | awk '
        function shown(x) { return x >= 1e299 ? "capped" : sprintf("%.2f", x) }
        { v[NR] = $1 }
        END { printf "median %s (min %s, max %s)", shown(v[int((NR + 1) / 2)]), shown(v[1]),
              shown(v[NR]) }')"
