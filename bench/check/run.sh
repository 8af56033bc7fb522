#!/usr/bin/env bash
# One check pass over 16 accounts of 100 messages each on one local Dovecot: ours against
# `fetchmail --check` polling the same 16 accounts, whole processes, alternating A/B, median
# ratio; first straight to the server, then through a relay that holds each direction's data
# back 10 ms, so that every round trip costs 20 ms more, as to a server some way off. Straight
# to Dovecot as the tests set it up, most of a pass is the server starting two new processes per
# connection one after the other, whoever the client; so the run is made once more against a
# Dovecot that keeps its processes for one connection after another, as a server for many
# clients at once is set up.
#   bench/check/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../common.sh"
build=${1:-$bench_root/build/bench}
rounds=${2:-15}
accounts=16
messages=100
delayMs=10  # each way

bench_need fetchmail /usr/sbin/dovecot
bench_build "$build" check_bench delay_relay
ours=$bench_dir/check/check_bench

work=$(mktemp -d /tmp/tallyhawk-checkbench-XXXXXX)
relayPid=
cleanup() {
    [ -n "$relayPid" ] && kill "$relayPid" 2>/dev/null
    "$bench_root/tests/support/dovecot-up.sh" --stop "$work/dovecot" || true
    "$bench_root/tests/support/dovecot-up.sh" --stop "$work/kept" || true
    rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"  # the server's own users must reach the mailboxes
mkdir -p "$work/dovecot" "$work/kept"
users=()
logins=()
for i in $(seq 1 "$accounts"); do
    users+=("user$i:pass$i:$messages")
    logins+=("user$i:pass$i")
done
echo "Preparing a Dovecot with $accounts mailboxes of $messages messages..."
dovecot_start --keep-processes "$work/kept" "${users[@]}"
keptPort=$dovecot_port
dovecot_start "$work/dovecot" "${users[@]}"
"$bench_dir/check/delay_relay" "$dovecot_port" "$delayMs" >"$work/relay.out" &
relayPid=$!
relayPort=$(await_port "$work/relay.out")

# fetchmail keeps its lock and seen-message files in FETCHMAILHOME: ours, not the user's.
export FETCHMAILHOME=$work
rc() {  # PORT: the fetchmail configuration that polls every account there
    local file=$work/fetchmailrc-$1
    for i in $(seq 1 "$accounts"); do
        printf 'poll 127.0.0.1 service %s protocol pop3 user "user%s" password "pass%s" sslproto "" no sslcertck\n' \
            "$1" "$i" "$i"
    done >"$file"
    chmod 600 "$file"
    echo "$file"
}
run_ours() { "$ours" "127.0.0.1:$1" "$messages" "${logins[@]}"; }  # PORT
run_peer() { fetchmail --check -f "$1" -i "$work/fetchids" 2>&1 || [ $? -eq 1 ]; }  # RC

# compare LABEL PORT GOAL: A/B rounds against the server on PORT; prints medians and the ratio.
compare() {
    local label=$1 port=$2 goal=$3 a=() b=() ratios=() s m e out rcFile
    rcFile=$(rc "$port")
    # Both must see every mailbox before anything is timed (and Dovecot has indexed them).
    out=$(run_ours "$port")
    [ "$out" = "Tallyhawk: No new mail" ] || { echo "check_bench said: $out" >&2; exit 1; }
    out=$(run_peer "$rcFile")
    [ "$(grep -c 'messages' <<<"$out")" -eq "$accounts" ] ||
        { echo "fetchmail did not poll all $accounts accounts:" >&2; echo "$out" >&2; exit 1; }
    for _ in $(seq 1 "$rounds"); do
        s=$(now_us)
        run_ours "$port" >/dev/null
        m=$(now_us)
        run_peer "$rcFile" >/dev/null
        e=$(now_us)
        a+=($((m - s))) b+=($((e - m)))
        ratios+=("$(awk -v a=$((m - s)) -v b=$((e - m)) 'BEGIN { printf "%.4f", a / b }')")
    done
    printf '%-30s ours %7.1f ms   fetchmail %7.1f ms   median ratio ours/fetchmail %.3f (goal <= %s)\n' \
        "$label" "$(awk -v u="$(median "${a[@]}")" 'BEGIN { print u / 1000 }')" \
        "$(awk -v u="$(median "${b[@]}")" 'BEGIN { print u / 1000 }')" "$(median "${ratios[@]}")" \
        "$goal"
}

echo "One check pass over $accounts accounts, whole processes, $rounds rounds alternating A/B:"
compare "straight to Dovecot" "$dovecot_port" 0.5
compare "round trip +$((2 * delayMs)) ms (relay)" "$relayPort" 0.25
compare "straight, processes kept" "$keptPort" 0.5
