# What the start and memory benchmarks share; sourced after common.sh and
# tests/support/desktop.sh, with a desktop up (desktop_up).
#   tray_watch DIR PIDS           from now on every window docked into the tray, as the display
#                                 tells it: "STAMP WINDOW" lines in DIR/docked, STAMP in
#                                 microseconds on our clock, taken as the notice arrives; the
#                                 watcher's process id is appended to the array named PIDS
#   tray_start DIR CMD...         starts CMD in the background (its process id in tray_pid, which
#                                 CMD must keep: exec) and waits up to 20 s for its tray icon: the
#                                 microseconds from the start to the dock in tray_us; false when
#                                 no icon came
#   tray_stop                     ends the program of tray_pid and waits for it
#   rss_kib PID                   its resident memory in KiB
#   libraries_mapped PID          how many shared libraries it has mapped
#   program_copy DIR PROGRAM      a copy of PROGRAM in DIR, with the modules built beside it

docked_notices() {
    local line at=
    while IFS= read -r line; do
        case $line in
        "ReparentNotify event"*) at=${EPOCHREALTIME/[.,]/} ;;
        *"parent 0x"*)
            if [ -n "$at" ]; then
                line=${line#*window }
                echo "$at ${line%%,*}"
            fi
            at=
            ;;
        *) at= ;;
        esac
    done
}

tray_watch() {
    local -n watcherPids=$2
    : >"$1/docked"
    stdbuf -oL xev -root -event substructure > >(docked_notices >>"$1/docked") &
    watcherPids+=($!)
    sleep 0.3  # the watcher is listening
}

tray_start() {
    local dir=$1 start at id until
    shift
    start=$(now_us)
    "$@" &
    tray_pid=$!
    until=$((SECONDS + 20))
    while [ "$SECONDS" -lt "$until" ]; do
        while read -r at id; do
            if [ "$at" -ge "$start" ] &&
                xprop -id "$id" _NET_WM_PID 2>/dev/null | grep -q "= $tray_pid\$"; then
                tray_us=$((at - start))
                return 0
            fi
        done <"$dir/docked"
        sleep 0.01
    done
    return 1
}

tray_stop() {
    [ -n "${tray_pid:-}" ] || return 0
    kill "$tray_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
        kill -0 "$tray_pid" 2>/dev/null || break
        sleep 0.02
    done
    kill -KILL "$tray_pid" 2>/dev/null || true
    wait "$tray_pid" 2>/dev/null || true
    tray_pid=
}

rss_kib() {
    awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"
}

libraries_mapped() {
    awk '$6 ~ /[.]so([.]|$)/ { print $6 }' "/proc/$1/maps" | sort -u | wc -l
}

program_copy() {
    local dir=$1 program=$2 module
    mkdir -p "$dir"
    cp "$program" "$dir/"
    for module in "$(dirname "$program")"/libtallyhawk-*.so; do
        [ -f "$module" ] && cp "$module" "$dir/"
    done
    return 0
}
