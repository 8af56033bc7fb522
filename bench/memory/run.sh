#!/usr/bin/env bash
# Resident memory of the program, under a private X server with a window manager and a tray
# host. Idle: the program with 16 accounts (no splash, no pass at start) against a minimal Qt
# tray program (an icon with a tooltip and a menu; built by ../start), each read 2 s after its
# icon docked, PAIRS pairs, each side first in half of them; the ratio of each pair (median,
# min and max). After passes: the program with 16 accounts of 100 messages on a local Dovecot
# (which keeps its processes, so that the passes are quick) on 4 loopback addresses, idle
# first, then PASSES passes one after the other, each started by a left click on the icon once
# the one before has ended (its 16 logins logged out, and the program's threads, GLib's own left
# out, back to the idle count) and half a second more; read 2 s after the last. Also the most
# threads the program had during a pass. The first pass finds all the mail new, and popups are
# on (as they are by default): the passes run twice, once with a notification daemon on the
# session bus, which draws the popup (the usual desktop, and the goal), and once without one,
# when the program draws the news in the tray's own balloon (its first text drawn: the fonts
# and the text drawing's code and caches, a one-time cost that the idle figure never pays).
#   bench/memory/run.sh [BUILD_DIR] [PAIRS] [PASSES] [PROGRAM]
# PROGRAM: another build of the program to measure (an older one, say) in place of BUILD_DIR's.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../common.sh"
. "$bench_root/tests/support/desktop.sh"
. "$here/../tray.sh"
build=${1:-$bench_root/build/bench}
pairs=${2:-10}
passes=${3:-100}
program=${4:-$build/tallyhawk}
accounts=16
messages=100
settle=2

bench_need Xvfb openbox trayer xdotool xev xprop xwininfo dunst dunstctl /usr/sbin/dovecot
bench_build "$build" tallyhawk tallyhawk-demo-config bench_minimal_tray

work=$(mktemp -d /tmp/tallyhawk-memorybench-XXXXXX)
pids=()
cleanup() {
    tray_stop
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    "$bench_root/tests/support/dovecot-up.sh" --stop "$work/dovecot" || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
fail() {
    echo "memory bench: $*" >&2
    exit 1
}

chmod 755 "$work"  # the server's own users must reach the mailboxes
mkdir -p "$work/dovecot" "$work/home"
users=()
for i in $(seq 1 "$accounts"); do users+=("user$i:pass$i:$messages"); done
# On 4 loopback addresses, 4 accounts on each: a pass visits 12 at a time, 3 to each server.
dovecot_start --keep-processes --listen 127.0.0.1,127.0.0.2,127.0.0.3,127.0.0.4 "$work/dovecot" \
    "${users[@]}"
# idle: 16 accounts on a port where nothing listens, never visited; passes: on the Dovecot.
for kind in idle passes; do
    program_copy "$work/$kind" "$program"
    for i in $(seq 1 "$accounts"); do
        server=127.0.0.1:9
        [ "$kind" = passes ] && server=127.0.0.$(((i - 1) % 4 + 1)):$dovecot_port
        printf 'Account %s\t%s\tuser%s\tpass%s\n' "$i" "$server" "$i" "$i"
    done | "$build/tools/tallyhawk-demo-config" write "$work/$kind/tallyhawk.ini" 3600 OFF ""
done
minimal=$bench_dir/start/bench_minimal_tray

desktop_up "$work" pids || fail "no virtual desktop"
tray_watch "$work" pids

start() {  # idle|passes|minimal: starts it and waits for its icon
    local exe=$bench_dir/start/bench_minimal_tray
    [ "$1" = minimal ] || exe=$work/$1/tallyhawk
    tray_start "$work" env -u QT_QPA_PLATFORM HOME="$work/home" XDG_CONFIG_HOME="$work/home" \
        "$exe" 2>>"$work/program.err" ||
        { cat "$work/program.err" >&2; fail "no tray icon from $1"; }
}
settled_rss() {  # idle|minimal: its RSS in KiB, settled
    start "$1"
    sleep "$settle"
    rss_kib "$tray_pid"
    tray_stop
    sleep 0.2
}

a=() b=() r=()
for ((i = 0; i < pairs; i++)); do
    if ((i % 2 == 0)); then
        x=$(settled_rss idle) && y=$(settled_rss minimal)
    else
        y=$(settled_rss minimal) && x=$(settled_rss idle)
    fi
    a+=("$x") b+=("$y")
    r+=("$(awk -v a="$x" -v b="$y" 'BEGIN { printf "%.4f", a / b }')")
done
echo "Resident memory, $pairs pairs, each side first in half of them, each ${settle} s after its icon:"
printf 'idle: ours %6d KiB   minimal tray program %6d KiB   ratio %s (goal <= 1.15)\n' \
    "$(median "${a[@]}")" "$(median "${b[@]}")" "$(ratio_summary "${r[@]}")"

# The passes: left clicks on the icon, one when the pass before has ended.
logouts() { grep -c 'Disconnected: Logged out' "$work/dovecot/dovecot.log" || true; }
# The program's threads, not GLib's (its main loop's, D-Bus's and its pool's, which ends a
# while after its work), which the keyring client starts at the first pass (asked whether a
# keyring is there) and keeps from then on.
glib_threads='gmain|gdbus|pool(-.*)?'
threads() { cat /proc/"$tray_pid"/task/*/comm 2>/dev/null | grep -cvxE "$glib_threads" || true; }
# The passes, the news told by $1 ($2 follows the ratio; with $3 a popup must come after the
# first pass): the RSS after them against the idle RSS before them.
passes_run() {
    local n t until before idleRss idleThreads most afterRss rssAfter=() ix iy iw ih
    rm -f "$work/passes/tallyhawk.state"  # all the mail new again at the first pass
    start passes
    sleep "$settle"
    idleRss=$(rss_kib "$tray_pid")
    idleThreads=$(threads)
    read -r ix iy iw ih _ <<<"$(tray_icon)"
    [ -n "${ih:-}" ] || fail "no tray icon to click"
    most=$idleThreads
    for n in $(seq 1 "$passes"); do
        before=$(logouts)
        sleep 0.5  # two clicks closer than this are a double click, which starts nothing
        xdotool mousemove $((ix + iw / 2)) $((iy + ih / 2)) click 1
        until=$((SECONDS + 60))
        while :; do
            t=$(threads)
            ((t > most)) && most=$t
            [ "$(logouts)" -ge $((before + accounts)) ] && [ "$t" -le "$idleThreads" ] && break
            [ "$SECONDS" -lt "$until" ] ||
                fail "pass $n did not end within 60 s ($(($(logouts) - before)) logouts, $t threads)"
            sleep 0.005
        done
        if ((n == 1)) && [ -n "${3:-}" ]; then
            wait_for 5 eval '[ "$(popups)" -ge 1 ]' || fail "no popup after the first pass"
        fi
        ((n % 25 == 0)) && rssAfter+=("$n:$(rss_kib "$tray_pid")")
    done
    sleep "$settle"
    afterRss=$(rss_kib "$tray_pid")
    tray_stop
    printf 'after %d passes of %d accounts, %s: %d KiB, idle before them %d KiB   ratio %.3f%s\n' \
        "$passes" "$accounts" "$1" "$afterRss" "$idleRss" \
        "$(awk -v a="$afterRss" -v b="$idleRss" 'BEGIN { print a / b }')" "$2"
    printf '  on the way (pass:KiB): %s; threads idle %d, at most %d during a pass\n' \
        "${rssAfter[*]}" "$idleThreads" "$most"
}
daemon=()
notifications_up daemon || fail "no notification daemon"
pids+=("${daemon[@]}")
passes_run "popups drawn by the notification daemon" " (goal <= 1.2)" popup
kill "${daemon[0]}" && wait "${daemon[0]}" 2>/dev/null || true
passes_run "news in the tray's own balloon (no notification daemon)" ""
