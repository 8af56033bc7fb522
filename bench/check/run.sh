#!/usr/bin/env bash
# One check pass over 16 accounts of 100 messages each, spread over 4 servers (4 accounts on
# each, so that a pass meets its cap of 3 connections at a time to one server): ours against
# `fetchmail --check` polling the same 16 accounts, whole processes, in pairs (each side first
# in half of them), the ratio of each pair (median, min and max). The 4 servers are one local
# Dovecot on 4 loopback addresses. First straight to it, then through 4 relays (one per server)
# that hold each direction's data back 25 ms, so that every round trip costs 50 ms more, as to
# servers some way off; a connection's first answer comes two round trips after its connect
# there, as the TCP handshake's round trip comes first. Beside the relayed rows stands the
# limit: 3 round trips a visit (connect, greeting, one flight) times the visits one after the
# other on a server (3 at a time), plus the pass straight to the servers (their own time).
# Straight to Dovecot as the tests set it up, most of a pass is the server starting two new
# processes per connection one after the other, whoever the client; so the run is made once
# more against a Dovecot that keeps its processes for one connection after another, as a
# server for many clients at once is set up. Last, for what the cap costs, all 16 accounts on
# one server some way off, and one account alone there. Then one IMAP visit as the pass makes it
# when it knows where the INBOX's UIDs stood at its last visit, some way off: two messages
# arrived since then (the visit counts them by UID), and none; beside `fetchmail --check` over
# IMAP to the same INBOX, and the limit of 3 round trips. With "imap" only those rows are run.
#   bench/check/run.sh [BUILD_DIR] [ROUNDS] [imap]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../common.sh"
build=${1:-$bench_root/build/bench}
rounds=${2:-15}
only=${3:-}
accounts=16
messages=100
delayMs=25  # each way
servers=4
addresses=$(seq -s, -f '127.0.0.%g' 1 "$servers")

bench_need fetchmail /usr/sbin/dovecot
bench_build "$build" check_bench delay_relay imap_visit
ours=$bench_dir/check/check_bench
imapVisit=$bench_dir/imap/imap_visit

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
dovecot_start --imap --listen "$addresses" "$work/dovecot" "${users[@]}"
relays=()
for i in $(seq 1 "$servers"); do
    "$bench_dir/check/delay_relay" "$dovecot_port" "$delayMs" >"$work/relay$i.out" &
    relayPids+=($!)
    relays+=("127.0.0.1:$(await_port "$work/relay$i.out")")
done
"$bench_dir/check/delay_relay" "$dovecot_imap_port" "$delayMs" >"$work/relay-imap.out" &
relayPids+=($!)
imapRelay=127.0.0.1:$(await_port "$work/relay-imap.out")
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
rc() {  # SERVERS COUNT: the fetchmail configuration that polls the accounts where ours does
    local file list i server
    file=$(mktemp "$work/fetchmailrc-XXXXXX")
    IFS=, read -r -a list <<<"$1"
    for i in $(seq 1 "$2"); do
        server=${list[$(((i - 1) % ${#list[@]}))]}
        printf 'poll %s service %s protocol pop3 user "user%s" password "pass%s" sslproto "" no sslcertck\n' \
            "${server%:*}" "${server##*:}" "$i" "$i"
    done >"$file"
    chmod 600 "$file"
    echo "$file"
}
# Ours keeps what it learnt of the servers from one run to the next in a state file, as the
# program does between passes (and fetchmail its seen-message file): one for each set of servers.
run_ours() {  # SERVERS COUNT
    local state=$work/state-$(tr -c 'a-zA-Z0-9' _ <<<"$1-$2")
    mkdir -p "$state"
    "$ours" --state "$state" "$1" "$messages" "${logins[@]:0:$2}"
}
run_peer() { fetchmail --check -f "$1" -i "$work/fetchids" 2>&1 || [ $? -eq 1 ]; }  # RC

# compare LABEL SERVERS COUNT GOAL [STRAIGHT WAVES]: pairs of passes over the first COUNT
# accounts on SERVERS; prints medians and the ratios. With STRAIGHT (the same accounts straight
# to the servers) and WAVES (visits one after the other on a server) also the limit.
compare() {
    local label=$1 servers=$2 count=$3 goal=$4 straightServers=${5:-} waves=${6:-} out rcFile
    local limit= s t=()
    rcFile=$(rc "$servers" "$count")
    # Both must see every mailbox before anything is timed (and Dovecot has indexed them).
    out=$(run_ours "$servers" "$count")
    [ "$out" = "Tallyhawk: No new mail" ] || { echo "check_bench said: $out" >&2; exit 1; }
    out=$(run_peer "$rcFile")
    [ "$(grep -c 'messages' <<<"$out")" -eq "$count" ] ||
        { echo "fetchmail did not poll all $count accounts:" >&2; echo "$out" >&2; exit 1; }
    pass_ours() { run_ours "$servers" "$count"; }
    pass_peer() { run_peer "$rcFile"; }
    paired "$rounds" pass_ours pass_peer
    if [ -n "$straightServers" ]; then
        for _ in $(seq 1 "$rounds"); do
            s=$(now_us)
            run_ours "$straightServers" "$count" >/dev/null
            t+=($(($(now_us) - s)))
        done
        limit=$(awk -v w="$waves" -v d="$delayMs" -v u="$(median "${t[@]}")" \
            'BEGIN { printf "%.1f", w * 3 * 2 * d + u / 1000 }')
    fi
    printf '%-34s ours %7.1f ms   fetchmail %7.1f ms   ratio ours/fetchmail %s (%s)\n' \
        "$label" "$(ms "$(median "${pair_a[@]}")")" "$(ms "$(median "${pair_b[@]}")")" \
        "$(ratio_summary "${pair_r[@]}")" "$([ -n "$goal" ] && echo "goal <= $goal" || echo "no goal")"
    if [ -n "$limit" ]; then
        printf '%-34s limit %6s ms   ours/limit %s (goal <= 1.3)\n' "" "$limit" "$(
            r=()
            for a in "${pair_a[@]}"; do r+=("$(awk -v a="$a" -v l="$limit" 'BEGIN { printf "%.4f", a / 1000 / l }')"); done
            ratio_summary "${r[@]}")"
    fi
}

# compare_imap LABEL ARRIVED: pairs of one IMAP visit of user1 through the relay, the INBOX's
# UIDs known as they stood ARRIVED messages ago, against fetchmail checking the same INBOX; the
# limit is 3 round trips plus the same visit straight to the server. Whole processes: the
# visit's goodbye is in the time.
compare_imap() {
    local label=$1 arrived=$2 next validity mark n rcFile s t=() limit r=() a
    read -r _ next validity < <("$imapVisit" "imap://127.0.0.1:$dovecot_imap_port" user1 pass1)
    mark=$validity:$((next - arrived))
    n=$("$imapVisit" --since "$mark" "imap://$imapRelay" user1 pass1)
    [ "$arrived" -eq 0 ] || [ "$(cut -d' ' -f4 <<<"$n")" = "$arrived" ] ||
        { echo "imap_visit counted \"$n\", not $arrived arrived" >&2; exit 1; }
    rcFile=$(mktemp "$work/fetchmailrc-XXXXXX")
    printf 'poll 127.0.0.1 service %s protocol imap user "user1" password "pass1" sslproto "" no sslcertck\n' \
        "${imapRelay##*:}" >"$rcFile"
    chmod 600 "$rcFile"
    run_peer "$rcFile" | grep -q messages || { echo "fetchmail did not check over IMAP" >&2; exit 1; }
    pass_ours() { "$imapVisit" --since "$mark" "imap://$imapRelay" user1 pass1; }
    pass_peer() { run_peer "$rcFile"; }
    paired "$rounds" pass_ours pass_peer
    for _ in $(seq 1 "$rounds"); do
        s=$(now_us)
        "$imapVisit" --since "$mark" "imap://127.0.0.1:$dovecot_imap_port" user1 pass1 >/dev/null
        t+=($(($(now_us) - s)))
    done
    limit=$(awk -v d="$delayMs" -v u="$(median "${t[@]}")" 'BEGIN { printf "%.1f", 3 * 2 * d + u / 1000 }')
    for a in "${pair_a[@]}"; do r+=("$(awk -v a="$a" -v l="$limit" 'BEGIN { printf "%.4f", a / 1000 / l }')"); done
    printf '%-34s ours %7.1f ms   fetchmail %7.1f ms   ratio ours/fetchmail %s\n' "$label" \
        "$(ms "$(median "${pair_a[@]}")")" "$(ms "$(median "${pair_b[@]}")")" "$(ratio_summary "${pair_r[@]}")"
    printf '%-34s limit %6s ms   ours/limit %s (goal <= 1.3)\n' "" "$limit" "$(ratio_summary "${r[@]}")"
}

echo "One check pass, whole processes, $rounds pairs, each side first in half of them:"
if [ "$only" != imap ]; then
    compare "$servers servers, straight" "$straight" "$accounts" 0.5
    compare "$servers servers, round trip +$((2 * delayMs)) ms" "$relayed" "$accounts" 0.25 \
        "$straight" "$(((accounts / servers + 2) / 3))"
    compare "$servers servers, processes kept" "$kept" "$accounts" 0.5
    compare "1 server, round trip +$((2 * delayMs)) ms" "${relays[0]}" "$accounts" "" \
        "${straight%%,*}" "$(((accounts + 2) / 3))"
    compare "1 account, round trip +$((2 * delayMs)) ms" "${relays[0]}" 1 "" "${straight%%,*}" 1
fi
echo "One IMAP visit with the INBOX's UIDs known, round trip +$((2 * delayMs)) ms:"
compare_imap "2 arrived since (counted by UID)" 2
compare_imap "nothing arrived since" 0
