#!/usr/bin/env bash
# Start to tray icon: from the start of the process to its icon docked in the notification area,
# the program against a minimal Qt tray program (an icon with a tooltip and a menu, nothing
# else; built here), under a private X server with a window manager and a tray host. The
# program starts as a user's would, with 16 accounts, no splash and no pass at start. PAIRS
# pairs, each side first in half of them (after one start of each to warm the caches); the
# ratio of each pair (median, min and max). Then the shared libraries each has mapped a second
# after its icon docked.
#   bench/start/run.sh [BUILD_DIR] [PAIRS] [PROGRAM]
# PROGRAM: another build of the program to measure (an older one, say) in place of BUILD_DIR's.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../common.sh"
. "$bench_root/tests/support/desktop.sh"
. "$here/../tray.sh"
build=${1:-$bench_root/build/bench}
pairs=${2:-30}
program=${3:-$build/tallyhawk}

bench_need Xvfb openbox trayer xdotool xev xprop
bench_build "$build" tallyhawk tallyhawk-demo-config bench_minimal_tray

work=$(mktemp -d /tmp/tallyhawk-startbench-XXXXXX)
pids=()
cleanup() {
    tray_stop
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

app=$work/app
program_copy "$app" "$program"
mkdir -p "$work/home"
for i in $(seq 1 16); do printf 'Account %s\t127.0.0.1:9\tuser%s\tpass%s\n' "$i" "$i" "$i"; done |
    "$build/tools/tallyhawk-demo-config" write "$app/tallyhawk.ini" 3600 OFF ""
printf '[Options]\nCheckAtStart=OFF\n' >>"$app/tallyhawk.ini"
minimal=$bench_dir/start/bench_minimal_tray

desktop_up "$work" pids || { echo "start bench: no virtual desktop" >&2; exit 1; }
tray_watch "$work" pids

run() {  # ours|minimal [count]: one start to the icon, in tray_us; count: the libraries then
    local what=$1 count=${2:-}
    if [ "$what" = ours ]; then
        tray_start "$work" env -u QT_QPA_PLATFORM HOME="$work/home" XDG_CONFIG_HOME="$work/home" \
            "$app/tallyhawk" 2>>"$work/program.err"
    else
        tray_start "$work" env -u QT_QPA_PLATFORM HOME="$work/home" XDG_CONFIG_HOME="$work/home" \
            "$minimal" 2>>"$work/minimal.err"
    fi || { echo "start bench: no tray icon from $what" >&2; cat "$work/program.err" >&2; exit 1; }
    if [ -n "$count" ]; then
        sleep 1
        libraries=$(libraries_mapped "$tray_pid")
    fi
    tray_stop
    sleep 0.2  # the tray host has let the icon go
}
run ours
run minimal
a=() b=() r=()
for ((i = 0; i < pairs; i++)); do
    if ((i % 2 == 0)); then
        run ours && x=$tray_us
        run minimal && y=$tray_us
    else
        run minimal && y=$tray_us
        run ours && x=$tray_us
    fi
    a+=("$x") b+=("$y")
    r+=("$(awk -v a="$x" -v b="$y" 'BEGIN { printf "%.4f", a / b }')")
done
echo "Start to tray icon, $pairs pairs, each side first in half of them:"
printf 'ours %6.1f ms   minimal tray program %6.1f ms   ratio %s (goal <= 1.1)\n' \
    "$(ms "$(median "${a[@]}")")" "$(ms "$(median "${b[@]}")")" "$(ratio_summary "${r[@]}")"
run ours count && x=$libraries
run minimal count && y=$libraries
printf 'shared libraries mapped a second after the icon: ours %s   minimal tray program %s\n' "$x" "$y"
