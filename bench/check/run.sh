#!/usr/bin/env bash
# One check pass over 16 accounts of 100 messages each, spread over 4 servers (4 accounts on
# each, so that a pass meets its cap of 3 connections at a time to one server): ours against
# `fetchmail --check` polling the same 16 accounts, whole processes, alternating A/B, median
# ratio. The 4 servers are one local Dovecot on 4 loopback addresses. First straight to it,
# then through 4 relays (one per server) that hold each direction's data back 10 ms, so that
# every round trip costs 20 ms more, as to servers some way off. Straight to Dovecot as the
# tests set it up, most of a pass is the server starting two new processes per connection one
# after the other, whoever the client; so the run is made once more against a Dovecot that
# keeps its processes for one connection after another, as a server for many clients at once
# is set up. Last, for what the cap costs, all 16 accounts on one server some way off.
#   bench/check/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../common.sh"
build=${1:-$bench_root/build/bench}
rounds=${2:-15}
accounts=16
messages=100
delayMs=10  # each way
servers=4
addresses=$(seq -s, -f '127.0.0.%g' 1 "$servers")

bench_need fetchmail /usr/sbin/dovecot
bench_build "$build" check_bench delay_relay
ours=$bench_dir/check/check_bench

work=$(mktemp -d /tmp/tallyhawk-checkbench-XXXXXX)
relayPids=()
cleanup() {
    for pid in "${relayPids[@]}"; do kill "$pid" 2>/dev/null; done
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
dovecot_start --keep-processes --listen "$addresses" "$work/kept" "${users[@]}"
keptPort=$dovecot_port
dovecot_start --listen "$addresses" "$work/dovecot" "${users[@]}"
relays=()
for i in $(seq 1 "$servers"); do
    "$bench_dir/check/delay_relay" "$dovecot_port" "$delayMs" >"$work/relay$i.out" &
    relayPids+=($!)
    relays+=("127.0.0.1:$(await_port "$work/relay$i.out")")
done
# The servers each run is given: HOST:PORT,... (the accounts take them in turn).
on_addresses() {  # PORT
    local list= a
    for a in ${addresses//,/ }; do list+="${list:+,}$a:$1"; done
    echo "$list"
}
straight=$(on_addresses "$dovecot_port")
kept=$(on_addresses "$keptPort")
relayed=$(IFS=,; echo "${relays[*]}")

# fetchmail keeps its lock and seen-message files in FETCHMAILHOME: ours, not the user's.
export FETCHMAILHOME=$work
rc() {  # SERVERS: the fetchmail configuration that polls every account where ours does
    local file list i server
    file=$(mktemp "$work/fetchmailrc-XXXXXX")
    IFS=, read -r -a list <<<"$1"
    for i in $(seq 1 "$accounts"); do
        server=${list[$(((i - 1) % ${#list[@]}))]}
        printf 'poll %s service %s protocol pop3 user "user%s" password "pass%s" sslproto "" no sslcertck\n' \
            "${server%:*}" "${server##*:}" "$i" "$i"
    done >"$file"
    chmod 600 "$file"
    echo "$file"
}
run_ours() { "$ours" "$1" "$messages" "${logins[@]}"; }  # SERVERS
run_peer() { fetchmail --check -f "$1" -i "$work/fetchids" 2>&1 || [ $? -eq 1 ]; }  # RC

# compare LABEL SERVERS GOAL: A/B rounds against SERVERS; prints medians and the ratio.
compare() {
    local label=$1 servers=$2 goal=$3 a=() b=() ratios=() s m e out rcFile
    rcFile=$(rc "$servers")
    # Both must see every mailbox before anything is timed (and Dovecot has indexed them).
    out=$(run_ours "$servers")
    [ "$out" = "Tallyhawk: No new mail" ] || { echo "check_bench said: $out" >&2; exit 1; }
    out=$(run_peer "$rcFile")
    [ "$(grep -c 'messages' <<<"$out")" -eq "$accounts" ] ||
        { echo "fetchmail did not poll all $accounts accounts:" >&2; echo "$out" >&2; exit 1; }
    for _ in $(seq 1 "$rounds"); do
        s=$(now_us)
        run_ours "$servers" >/dev/null
        m=$(now_us)
        run_peer "$rcFile" >/dev/null
        e=$(now_us)
        a+=($((m - s))) b+=($((e - m)))
        ratios+=("$(awk -v a=$((m - s)) -v b=$((e - m)) 'BEGIN { printf "%.4f", a / b }')")
    done
    printf '%-32s ours %7.1f ms   fetchmail %7.1f ms   median ratio ours/fetchmail %.3f (%s)\n' \
        "$label" "$(awk -v u="$(median "${a[@]}")" 'BEGIN { print u / 1000 }')" \
        "$(awk -v u="$(median "${b[@]}")" 'BEGIN { print u / 1000 }')" "$(median "${ratios[@]}")" \
        "$([ -n "$goal" ] && echo "goal <= $goal" || echo "no goal")"
}

echo "One check pass over $accounts accounts, whole processes, $rounds rounds alternating A/B:"
compare "$servers servers, straight" "$straight" 0.5
compare "$servers servers, round trip +$((2 * delayMs)) ms" "$relayed" 0.25
compare "$servers servers, processes kept" "$kept" 0.5
compare "1 server, round trip +$((2 * delayMs)) ms" "${relays[0]}" ""
