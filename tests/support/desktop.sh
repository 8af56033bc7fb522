# A private X display with a window manager and a tray host, on a session bus of its own, for
# the scripts that drive the real program (the demo, the benchmarks). Sourced by them.
#   wait_for SECONDS COMMAND...   true once COMMAND succeeds within the time
#   desktop_up DIR PIDS           starts a session bus (session-bus.conf here; its address goes
#                                 to DIR/bus), Xvfb (its display number goes to DIR/display),
#                                 openbox and trayer at the top right, and exports
#                                 DBUS_SESSION_BUS_ADDRESS and DISPLAY; appends their process ids
#                                 to the array named PIDS, for the caller to end last first. When
#                                 one does not come up, says which on stderr and returns 1.
#   notifications_up PIDS         then a notification daemon (dunst) on that bus and display, as
#                                 dunstrc here sets it up
#   popups                        how many popups it shows
#   windows                       the program's windows, one a line: x y width height title
#   tray_icon                     the line of its tray icon, empty while there is none

desktop_support=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

wait_for() {
    local until=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$until" ] || return 1
        sleep 0.05
    done
}

desktop_up() {
    local dir=$1
    local -n startedPids=$2
    dbus-daemon --nofork --config-file="$desktop_support/session-bus.conf" --print-address=3 \
        3>"$dir/bus" >/dev/null 2>&1 &
    startedPids+=($!)
    wait_for 10 test -s "$dir/bus" || { echo "the session bus did not start" >&2; return 1; }
    export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$dir/bus")
    Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$dir/display" >/dev/null 2>&1 &
    startedPids+=($!)
    wait_for 10 test -s "$dir/display" || { echo "Xvfb did not start" >&2; return 1; }
    export DISPLAY=:$(head -n1 "$dir/display")
    unset WAYLAND_DISPLAY
    openbox >/dev/null 2>&1 &
    startedPids+=($!)
    wait_for 10 eval 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' ||
        { echo "the window manager did not start" >&2; return 1; }
    trayer --edge top --align right --widthtype request --height 24 --transparent false \
        --SetDockType true >/dev/null 2>&1 &
    startedPids+=($!)
    wait_for 10 eval '[ -n "$(xdotool search --class trayer 2>/dev/null)" ]' ||
        { echo "the tray host did not start" >&2; return 1; }
}

notifications_up() {
    local -n daemonPids=$1
    dunst -config "$desktop_support/dunstrc" >/dev/null 2>&1 &
    daemonPids+=($!)
    wait_for 10 eval '[ "$(popups)" = 0 ]' ||
        { echo "the notification daemon did not start" >&2; return 1; }
}

popups() {
    dunstctl count displayed 2>/dev/null || echo -1
}

windows() {
    xwininfo -root -tree | sed -n \
        's/^ *0x[0-9a-f]* \(".*"\|(has no name)\): ("tallyhawk" "Tallyhawk") *\([0-9]*\)x\([0-9]*\)[-+][-0-9]*[-+][-0-9]* *+\(-\?[0-9]*\)+\(-\?[0-9]*\).*/\4 \5 \2 \3 \1/p'
}

tray_icon() {
    windows | awk '$3 > 1 && $3 <= 48 && $4 <= 48 { print; exit }'
}
