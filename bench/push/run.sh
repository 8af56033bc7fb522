#!/usr/bin/env bash
# Push against a local Dovecot, the real program headless.
# Latency: a message dropped into an IMAP mailbox until the program has taken it (its "MailBox"
# in the file changes), with push on and half an hour between passes, median of ROUNDS; against
# a pass every 3 minutes, which finds mail that came at a random moment half an interval late
# on average, plus the pass itself: 90 s plus one visit of that account that counts a new
# message, timed here as a whole process (imap_visit), so the figure is computed, not waited for.
# Wake-ups: the program's context switches (all its threads, voluntary and not, from
# /proc/PID/task/*/status) per minute over SECONDS with 16 accounts in IDLE, against the same
# program and accounts with "Push" off, idle between passes. Dovecot says "* OK Still here" to
# an IDLE client every 2 minutes: 8 of the push run's wake-ups a minute are the server's.
#   bench/push/run.sh [BUILD_DIR] [ROUNDS] [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../common.sh"
build=${1:-$bench_root/build/bench}
rounds=${2:-7}
seconds=${3:-240}  # the server's keep-alives come every 2 minutes: a shorter window can miss them
accounts=16

bench_need /usr/sbin/dovecot
bench_build "$build" tallyhawk push_config imap_visit

work=$(mktemp -d /tmp/tallyhawk-pushbench-XXXXXX)
chmod 755 "$work"  # the server's own users must reach the mailboxes
program=
cleanup() {
    [ -n "$program" ] && kill "$program" 2>/dev/null && wait "$program" 2>/dev/null
    "$bench_root/tests/support/dovecot-up.sh" --stop "$work/dovecot" || true
    rm -rf "$work"
}
trap cleanup EXIT

users=()
for i in $(seq 1 "$accounts"); do users+=("u$i:pw:1"); done
mkdir -p "$work/dovecot"
dovecot_start --imap "$work/dovecot" "${users[@]}"
server="imap://127.0.0.1:$dovecot_imap_port"

msg=$'From: sender@example.test\nTo: user@example.test\nSubject: Bench\n\nHello.\n'
delivered=0
deliver() {  # USER: one message, whole, into Maildir/new
    local md="$work/dovecot/home/$1/Maildir" name
    delivered=$((delivered + 1))
    name="$(date +%s).B${delivered}P$$.bench,S=${#msg},W=$((${#msg} + 5))"
    printf '%s' "$msg" >"$md/tmp/$name"
    [ "$(id -u)" -eq 0 ] && chown 65534:65534 "$md/tmp/$name"
    mv "$md/tmp/$name" "$md/new/$name"
}
logins() {
    grep -c 'imap-login: Info: Login:' "$work/dovecot/dovecot.log" || true
}
mailbox() {  # INI: "MailBox" of account 1
    sed -n '/^\[1\/16\]/,/^\[/ s/^MailBox=//p' "$1" | tr -d '\r'
}
# Runs the program on a copy of its own with a configuration beside it: INTERVAL ON|OFF user...
start_program() {
    local dir="$work/app-$2" interval=$1 push=$2
    shift 2
    rm -rf "$dir"
    mkdir -p "$dir/home" "$dir/run"
    chmod 700 "$dir/run"
    cp "$build/tallyhawk" "$dir/tallyhawk"
    "$bench_dir/push/push_config" "$dir/tallyhawk.ini" "$interval" "$push" "$server" "$@"
    (cd "$dir" && QT_QPA_PLATFORM=offscreen HOME="$dir/home" XDG_CONFIG_HOME="$dir/home" \
        XDG_RUNTIME_DIR="$dir/run" exec ./tallyhawk >"$dir/out.log" 2>&1) &
    program=$!
    ini="$dir/tallyhawk.ini"
}
stop_program() {
    kill "$program" 2>/dev/null || true
    wait "$program" 2>/dev/null || true
    program=
}
await() {  # SECONDS CONDITION...: true once the condition holds
    local end=$(($(now_us) + $1 * 1000000))
    shift
    until "$@"; do
        [ "$(now_us)" -lt "$end" ] || return 1
        sleep 0.002
    done
}
mailbox_is() { [ "$(mailbox "$ini")" = "$1" ]; }
logins_reach() { [ "$(logins)" -ge "$1" ]; }
switches() {  # PID: context switches of all its threads so far
    cat /proc/"$1"/task/*/status 2>/dev/null |
        awk '/^(non)?voluntary_ctxt_switches/ { n += $2 } END { print n + 0 }'
}

# ---- Latency
start_program 1800 ON u1:pw
await 20 mailbox_is 1 || { echo "bench: no pass at start-up" >&2; cat "$work/app-ON/out.log" >&2; exit 1; }
await 10 logins_reach 2 || { echo "bench: no IDLE connection" >&2; exit 1; }
sleep 6  # the start-up pass's blink is over
lat=()
for r in $(seq 1 "$rounds"); do
    t0=$(now_us)
    deliver u1
    await 10 mailbox_is $((1 + r)) || { echo "bench: round $r not seen" >&2; exit 1; }
    lat+=($(($(now_us) - t0)))
    sleep 6
done
stop_program
push_ms=$(awk -v u="$(median "${lat[@]}")" 'BEGIN { printf "%.0f", u / 1000 }')
read -r _ next validity < <("$bench_dir/imap/imap_visit" "$server" u1 pw)
passes=()
for _ in $(seq 1 "$rounds"); do
    t0=$(now_us)
    "$bench_dir/imap/imap_visit" --since "$validity:$((next - 1))" "$server" u1 pw >/dev/null
    passes+=($(($(now_us) - t0)))
done
pass_ms=$(awk -v u="$(median "${passes[@]}")" 'BEGIN { printf "%.0f", u / 1000 }')
periodic_ms=$((90000 + pass_ms))
echo "Delivery to the program, median of $rounds:"
printf '  push (IDLE)              %8d ms\n' "$push_ms"
printf '  a pass every 3 minutes   %8d ms   (90 s on average + a visit of %d ms)\n' \
    "$periodic_ms" "$pass_ms"
printf '  ratio push/periodic      %8.4f   (%.0f times sooner)\n' \
    "$(awk -v a="$push_ms" -v b="$periodic_ms" 'BEGIN { print a / b }')" \
    "$(awk -v a="$push_ms" -v b="$periodic_ms" 'BEGIN { print b / a }')"

# ---- Wake-ups
all=()
for i in $(seq 1 "$accounts"); do all+=("u$i:pw"); done
rate() {  # ON|OFF: context switches a minute once settled
    local before after base
    base=$(logins)
    start_program 1800 "$1" "${all[@]}"
    if [ "$1" = ON ]; then
        await 30 logins_reach $((base + 2 * accounts)) || { echo "bench: IDLE not up" >&2; exit 1; }
    else
        await 30 logins_reach $((base + accounts)) || { echo "bench: no pass" >&2; exit 1; }
    fi
    sleep 8  # the start-up pass and its blink are over
    before=$(switches "$program")
    sleep "$seconds"
    after=$(switches "$program")
    stop_program
    awk -v d=$((after - before)) -v s="$seconds" 'BEGIN { printf "%.1f", d * 60 / s }'
}
on=$(rate ON)
off=$(rate OFF)
echo "Wake-ups a minute over ${seconds} s, $accounts accounts, half an hour between passes:"
printf '  %d accounts in IDLE      %8.1f\n' "$accounts" "$on"
printf '  Push off (idle program)  %8.1f\n' "$off"
printf '  difference               %8.1f   (the server says "Still here" 8 times a minute)\n' \
    "$(awk -v a="$on" -v b="$off" 'BEGIN { print a - b }')"
