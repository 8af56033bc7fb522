#!/usr/bin/env bash
# Shows Tallyhawk at work in a throwaway world: a private POP3 server on loopback with three
# mailboxes, a copy of the program with its configuration next to it (four accounts: Alice's
# password stored, Bob's asked for, Carol's wrong, and a server that is not there; a pass every
# 10 seconds; the splash on), and a new message every 20 seconds.
#   demo.sh [--headless] [--shots DIR] EXE CONFIG_TOOL
# With a display the program runs for the user until it exits. Without one (or with
# --headless) it runs under Xvfb with a window manager, a tray host and a notification daemon on
# a session bus of its own, is driven with xdotool, leaves screenshots in DIR (default: the
# current directory) and exits non-zero when a step does not happen. Everything is removed at
# the end, also on Ctrl+C.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dovecot_up=$here/../tests/support/dovecot-up.sh
. "$here/../tests/support/desktop.sh"

headless=
shots=.
while [ $# -gt 0 ]; do
    case $1 in
    --headless) headless=1 ;;
    --shots) shots=$2; shift ;;
    -*) sed -n '2,10p' "$0" >&2; exit 2 ;;
    *) break ;;
    esac
    shift
done
[ $# -eq 2 ] || { sed -n '2,10p' "$0" >&2; exit 2; }
exe=$(realpath "$1")
conf_tool=$(realpath "$2")
[ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && headless=1

say() { echo "demo: $*"; }
fail() {
    echo "demo: FAILED: $*" >&2
    exit 1
}

# ---- Clean-up of everything started here, in reverse order, by process id.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tallyhawk-demo.XXXXXX")
chmod 755 "$tmp"  # the mail processes run as another user and must reach the mailboxes
pids=()
cleanup() {
    local code=$?
    trap - EXIT INT TERM
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
    done
    for p in "${pids[@]}"; do
        wait "$p" 2>/dev/null || true
    done
    [ -d "$tmp/pop3" ] && "$dovecot_up" --stop "$tmp/pop3"
    [ -d "$tmp/tls" ] && "$dovecot_up" --stop "$tmp/tls"
    rm -rf "$tmp"
    exit "$code"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- The mail server: a free loopback port, two mailboxes with a few messages.
secret() { od -An -N6 -tx1 /dev/urandom | tr -d ' \n'; }
alice_pw=$(secret)
bob_pw=$(secret)
mkdir "$tmp/pop3"
port=
for _ in 1 2 3 4 5 6 7 8; do
    try=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$try") 2>/dev/null && continue  # taken
    if "$dovecot_up" "$tmp/pop3" "$try" "alice:$alice_pw:3" "bob:$bob_pw:2" "carol:$(secret):1" \
        2>"$tmp/dovecot-up.err"; then
        port=$try
        break
    fi
done
[ -n "$port" ] || { cat "$tmp/dovecot-up.err" >&2; fail "the POP3 server did not start"; }
say "POP3 server on 127.0.0.1:$port: alice (3 messages), bob (2 messages), carol (1 message)"
# A port nothing listens on, for the account whose server is gone.
dead=
while [ -z "$dead" ]; do
    try=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$try") 2>/dev/null || dead=$try
done

# Delivers one message the way a mail server does: written in tmp/, then moved into new/.
delivered=0
deliver() {  # user
    local md=$tmp/pop3/home/$1/Maildir msg size lines name
    delivered=$((delivered + 1))
    msg=$(printf 'From: demo@example.test\nTo: %s@example.test\nSubject: Demo message %d\n\nHello from the demo.\n' "$1" "$delivered")$'\n'
    size=${#msg}
    lines=$(printf '%s' "$msg" | wc -l)
    name="$(date +%s).M${delivered}P$$.tallyhawk,S=$size,W=$((size + lines))"
    printf '%s' "$msg" >"$md/tmp/$name"
    [ "$(id -u)" -eq 0 ] && chown 65534:65534 "$md/tmp/$name"
    mv "$md/tmp/$name" "$md/new/$name"
}

# ---- The program: a copy with its configuration file next to it, so nothing of the user's
# own configuration is touched.
app=$tmp/app
mkdir "$app"
cp "$exe" "$app/tallyhawk"
"$conf_tool" chime "$app/new-mail.wav"
printf 'Alice\t127.0.0.1:%s\talice\t%s\nBob\t127.0.0.1:%s\tbob\t\nCarol\t127.0.0.1:%s\tcarol\twrong\nGone\t127.0.0.1:%s\tgone\tpw\n' \
    "$port" "$alice_pw" "$port" "$port" "$dead" |
    "$conf_tool" write "$app/tallyhawk.ini" 10 ON "$app/new-mail.wav"
ini() { "$conf_tool" get "$app/tallyhawk.ini" "$1" MailBox; }
logins() { grep -c "Login: user=<$1>" "$tmp/pop3/dovecot.log" || true; }

start_program() {
    # The program is a desktop program: no offscreen platform inherited from a test run.
    (cd "$app" && exec env -u QT_QPA_PLATFORM ./tallyhawk) &
    program=$!
    pids+=("$program")
}

if [ -z "$headless" ]; then
    start_program
    say "Tallyhawk runs with four accounts (Carol's password is wrong, Gone's server is not there); a pass every 10 seconds."
    say "When it asks for Bob's password, type: $bob_pw"
    say "A new message arrives every 20 seconds. End the demo with Exit in the tray menu."
    (
        n=0
        while sleep 20; do
            n=$((n + 1))
            if [ $((n % 2)) -eq 1 ]; then deliver alice; else deliver bob; fi
        done
    ) &
    pids+=($!)
    wait "$program" || true
    say "the program has ended; cleaning up"
    exit 0
fi

# ---- Headless: a private X server with a window manager, a tray host and a notification daemon.
# Beside them an IMAP server over TLS with a certificate of its own, that the settings dialog's
# test is shown against: Alice's mailbox again.
mkdir "$tmp/tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$tmp/tls/key.pem" \
    -out "$tmp/tls/cert.pem" 2>/dev/null || fail "no certificate for the IMAP server"
imaps_port=
for _ in 1 2 3 4 5 6 7 8; do
    try=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$try") 2>/dev/null && continue
    (exec 3<>"/dev/tcp/127.0.0.1/$((try + 1))") 2>/dev/null && continue
    (exec 3<>"/dev/tcp/127.0.0.1/$((try + 2))") 2>/dev/null && continue
    (exec 3<>"/dev/tcp/127.0.0.1/$((try + 3))") 2>/dev/null && continue
    if "$dovecot_up" --ssl "$tmp/tls/cert.pem" "$tmp/tls/key.pem" $((try + 1)) \
        --imap $((try + 2)) --imaps $((try + 3)) "$tmp/tls" "$try" "alice:$alice_pw:3" \
        2>"$tmp/dovecot-up.err"; then
        imaps_port=$((try + 3))
        break
    fi
done
[ -n "$imaps_port" ] || { cat "$tmp/dovecot-up.err" >&2; fail "the IMAP server did not start"; }
mkdir -p "$shots"
shots=$(realpath "$shots")
rm -f "$shots"/[0-9][0-9]-*.png  # the last run's
desktop_up "$tmp" pids || fail "no virtual desktop"
notifications_up pids || fail "no notification daemon"
say "virtual display $DISPLAY with a window manager, a tray and a notification daemon"

# The splash: wide, and not the password prompt, which the pass at start-up may open at once.
splash() { windows | awk '$3 > 100 && $5 !~ /^"Enter password/ { print; exit }'; }
titled() { windows | grep -F "\"$1\"" | head -n1; }
menu() { windows | awk '$3 > 60 && $2 < 100 && $5 !~ /^"Enter password/ { print; exit }'; }
has() { [ -n "$("$@")" ]; }
tooltip() {  # a window of the program just below the icon, a line for each account at most
    windows | awk -v below=$((iy + ih)) '$2 >= below && $2 < below + 40 && $4 <= 200 { print; exit }'
}
hover_icon() {  # points at the icon until its tooltip shows
    for _ in 1 2 3; do
        # A timed pass may be asking meanwhile; the prompt keeps the tooltip away.
        if has titled "Enter password for bob"; then answer_prompt 1 || true; fi
        xdotool mousemove 400 300
        sleep 0.3
        # Two steps onto the icon: the toolkit drops a move to the very pixel it last saw (where
        # the previous click was), and a tooltip wakes only on a move.
        xdotool mousemove $((icon_x - 1)) "$icon_y"
        sleep 0.05
        xdotool mousemove "$icon_x" "$icon_y"
        wait_for 3 has tooltip && return 0
    done
    return 1
}

n=0
shot() {  # name, what it shows[, a test of the screenshot file: retaken until it passes]
    n=$((n + 1))
    local file until=$((SECONDS + 10))
    file=$shots/$(printf '%02d' "$n")-$1.png
    import -window root "$file"
    while [ $# -gt 2 ] && ! "${@:3}" "$file"; do
        [ "$SECONDS" -lt "$until" ] || fail "screenshot $1 never showed $2"
        sleep 0.1
        import -window root "$file"
    done
    last_shot=$file
    say "screenshot $file: $2"
}
zoom() {  # name, geometry, scale, what it shows: part of the last screenshot, enlarged
    local file
    file=$shots/$(printf '%02d' "$n")-$1.png
    convert "$last_shot" -crop "$2" +repage -scale "$3" "$file"
    say "screenshot $file: $4"
}
# Percent of the icon's pixels in a screenshot that have the gold of the new-mail image
# (resources/ICON_2.svg); the normal, failed and second blink frames have none.
gold_in() {  # screenshot
    convert "$1" -crop "${iw}x${ih}+${ix}+${iy}" +repage -fuzz 12% -fill black +opaque '#ffc928' \
        -fill white +opaque black -format '%[fx:int(100*mean)]' info:
}
new_mail_shown() { [ "$(gold_in "$1")" -ge 15 ]; }
zoom_tray() { zoom "$1" 160x48+640+0 400% "$2"; }     # the top-right corner
zoom_popup() { zoom "$1" 340x72+460+524 200% "$2"; }   # the bottom-right corner
click() {  # x y button
    xdotool mousemove "$1" "$2" click "$3"
}

answer_prompt() {  # wait at most this many seconds for Bob's password prompt, then answer it
    wait_for "$1" has titled "Enter password for bob" || return 1
    local id
    id=$(xdotool search --name '^Enter password for bob$' | tail -n1)
    xdotool windowfocus --sync "$id" 2>/dev/null || true
    xdotool type --delay 30 "$bob_pw"
    xdotool key Return
    wait_for 5 eval '! has titled "Enter password for bob"'
}

start_program

# 1. The splash shows for two seconds while the tray icon comes up.
wait_for 5 has splash || fail "no splash window"
sleep 0.5
shot splash "the splash window in the middle of the screen"
wait_for 10 has tray_icon || fail "no icon in the tray"
read -r ix iy iw ih _ <<<"$(tray_icon)"
icon_x=$((ix + iw / 2)) icon_y=$((iy + ih / 2))
wait_for 5 eval '! has splash' || fail "the splash window stayed"
shot tray "the tray at the top right with the program's normal icon"

# 2. The first pass comes right after the splash: Alice's 3 messages, then the prompt for
# Bob's password, which has none stored.
wait_for 20 has titled "Enter password for bob" || fail "no pass with a password prompt"
[ "$(ini 1/16)" = 3 ] || fail "the pass did not count Alice's 3 messages"
sleep 0.5
shot prompt "the first pass asks for Bob's password"
answer_prompt 1 || fail "the password prompt did not take the password"
wait_for 5 eval '[ "$(ini 2/16)" = 2 ]' || fail "the pass did not count Bob's 2 messages"
wait_for 5 eval '[ "$(popups)" = 1 ]' || fail "no notification popup for the new mail"
sleep 0.3
# The pass has counted before it ends and the blink starts: the shot waits for the image.
shot new-mail "the pass found new mail: the icon blinks and a popup says who has mail" \
    new_mail_shown
zoom_tray new-mail-tray "the tray enlarged: the new-mail icon"
zoom_popup new-mail-popup "the popup enlarged: New mail, 5 new: Alice 3, Bob 2"
hover_icon || fail "no tooltip on the icon"
sleep 0.3
shot tooltip "the tooltip: the new mail, then a line for each failed account"
read -r tx ty tw th _ <<<"$(tooltip)"
zoom tooltip-zoom "$((tw + 8))x$((th + 8))+$((tx - 4))+$((ty - 4))" 200% \
    "the tooltip enlarged: Alice: 3, Bob: 2 / Carol: bad login (...) / Gone: bad connect to ..."

# 3. A new message for Alice, then a left click on the icon: the news so far is seen, and the
# pass it starts at once reports what is newer. Bob's password, typed once, is not asked again.
deliver alice
before=$(logins alice)
click "$icon_x" "$icon_y" 1
wait_for 3 eval '[ "$(logins alice)" -gt "$before" ]' || fail "the click on the icon started no pass"
wait_for 5 eval '[ "$(ini 1/16)" = 4 ]' || fail "the click's pass did not see Alice's new message"
has titled "Enter password for bob" && fail "Bob's password was asked for again"
# The click saw the news and took its popup away; the new report brings one of its own.
wait_for 5 eval '[ "$(popups)" = 1 ]' || fail "no popup for the new report"
sleep 0.3
shot click-pass "the pass started by the click found Alice's new message" new_mail_shown
zoom_tray click-pass-tray "the tray enlarged: the new-mail icon again"
zoom_popup click-pass-popup "the popup enlarged: the new report, Alice: 1"
hover_icon || fail "no tooltip on the icon after the click"
sleep 0.3
shot click-tooltip "the tooltip now tells only what is newer, Alice: 1, and the failed accounts"

# 4. Menu and settings, after a timed pass that finds one more message for Alice.
deliver alice
before=$(logins bob)
wait_for 15 eval '[ "$(logins bob)" -gt "$before" ]' || fail "no timed pass after the click"
click "$icon_x" "$icon_y" 3
wait_for 3 has menu || fail "no tray menu"
sleep 0.4
shot menu "the tray menu: the four accounts with their states, Settings, Start Check, About, Exit"
read -r mx my mw mh _ <<<"$(menu)"
zoom menu-zoom "$((mw + 8))x$((mh + 8))+$((mx - 4))+$((my - 4))" 200% \
    "the menu enlarged: each account's last result: 1 new, no new mail, login refused, no answer"
xdotool key s
wait_for 3 has titled Settings || fail "the settings dialog did not open"
sleep 0.5
shot settings "the settings dialog with the four demo accounts"
id=$(xdotool search --name '^Settings$' | tail -n1)
xdotool windowfocus --sync "$id" 2>/dev/null || true
# Alice's server as a long IMAP text (unsaved), its tooltip with the accepted forms.
xdotool mousemove --window "$id" 195 107 click 1
xdotool key ctrl+a
xdotool type --delay 10 "imaps://mail.example.com:993"
xdotool mousemove --window "$id" 190 109
sleep 0.1
xdotool mousemove --window "$id" 196 108
sleep 1.5
shot settings-server "a long IMAP server text: the tooltip shows it whole and the accepted forms"
# "Test" against the IMAP server with a certificate of its own: the offer to trust it, then the
# test again with it trusted. Escape at the end saves none of it.
xdotool mousemove --window "$id" 195 107 click 1
xdotool key ctrl+a
xdotool type --delay 10 "imaps://localhost:$imaps_port"
xdotool mousemove --window "$id" 225 254 click 1
wait_for 10 has titled "Trust this certificate?" || fail "no offer to trust the certificate"
sleep 0.5
shot certificate-offer "Test: the certificate is not trusted; the offer shows it and its fingerprint"
offer=$(xdotool search --name '^Trust this certificate\?$' | tail -n1)
xdotool windowfocus --sync "$offer" 2>/dev/null || true
xdotool key alt+t
wait_for 3 eval '! has titled "Trust this certificate?"' || fail "the offer did not close"
sleep 2
shot settings-test "Test again with the certificate trusted: 3 messages waiting"
xdotool windowfocus --sync "$id" 2>/dev/null || true
xdotool key Escape
wait_for 3 eval '! has titled Settings' || fail "the settings dialog did not close"

# 5. "E&xit", the last row of the menu, ends the program and takes the icon with it.
click "$icon_x" "$icon_y" 3
wait_for 3 has menu || fail "no tray menu for Exit"
read -r mx my mw mh _ <<<"$(menu)"
sleep 0.3
click $((mx + 30)) $((my + mh - 10)) 1
for _ in $(seq 50); do
    kill -0 "$program" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$program" 2>/dev/null && fail "the program still runs after Exit"
code=0
wait "$program" || code=$?
[ "$code" -eq 0 ] || fail "the program exited with code $code"
has tray_icon && fail "the icon stayed in the tray after Exit"
shot exited "after Exit: the tray is empty"
say "all steps done"
