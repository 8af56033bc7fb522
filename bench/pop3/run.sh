#!/usr/bin/env bash
# Times one mailbox visit by our client against curl listing the same mailbox, whole processes,
# in pairs (each side first in half of them), on a Dovecot mailbox of 100,000 messages: the unique-id listing (UIDL) as
# the check pass asks for it, and the plain LIST; then the same against a loopback server that
# serves prebuilt listings (so that only the clients are measured), and over TLS (pop3s) on the
# same Dovecot with a test CA's certificate; and what UIDL costs us over LIST. Prints the
# ratio of each pair (median, min and max) and where the time goes.
#   bench/pop3/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../common.sh"
build=${1:-$bench_root/build/bench}
rounds=${2:-15}
messages=100000

bench_need curl openssl /usr/sbin/dovecot /usr/bin/time
bench_build "$build" pop3_visit pop3_list_server
visit=$bench_dir/pop3/pop3_visit
listServer=$bench_dir/pop3/pop3_list_server

work=$(mktemp -d)
listPid=
cleanup() {
    "$bench_root/tests/support/dovecot-up.sh" --stop "$work" 2>/dev/null || true
    [ -n "$listPid" ] && kill "$listPid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# ab LABEL NAME_A NAME_B: pairs of the commands in the arrays A and B, each first in half of
# them; prints medians and the ratio A/B of each pair, median, min and max.
run_a() { "${A[@]}"; }
run_b() { "${B[@]}"; }
ab() {
    local label=$1 nameA=$2 nameB=$3
    paired "$rounds" run_a run_b
    printf '%-34s %-9s %7.1f ms   %-9s %7.1f ms   ratio %s\n' "$label" "$nameA" \
        "$(ms "$(median "${pair_a[@]}")")" "$nameB" "$(ms "$(median "${pair_b[@]}")")" \
        "$(ratio_summary "${pair_r[@]}")"
}

# compare LABEL SERVER MODE: ours against curl, both listing with MODE (uidl: the unique-id
# listing, as the check pass does; list: LIST). SERVER is our server text; curl gets it as a
# URL (pop3:// added when it has no scheme). Both trust the test CA.
compare() {
    local label=$1 hp=$2 mode=$3 url n
    case "$hp" in
    *://*) url=$hp/ ;;
    *) url=pop3://$hp/ ;;
    esac
    A=("$visit")
    B=(curl -s --cacert "$ca")
    if [ "$mode" = list ]; then A+=(--list); else B+=(-X UIDL); fi
    A+=(--cafile "$ca" "$hp" bench pw)
    B+=("$url" -u bench:pw)
    # Warm-up: Dovecot indexes the mailbox on its first visit.
    n=$("${A[@]}")
    [ "$n" = "$messages" ] || { echo "ours listed $n, not $messages" >&2; exit 1; }
    n=$("${B[@]}" | wc -l)
    [ "$n" = "$messages" ] || { echo "curl listed $n, not $messages" >&2; exit 1; }
    ab "$label" ours curl
}

echo "Preparing a Dovecot mailbox of $messages messages..."
"$bench_root/tests/support/make-test-certs.sh" "$work/certs" >/dev/null 2>&1
ca=$work/certs/ca.pem
# Loopback counts as secure to Dovecot, so the plain listener still takes plain logins.
dovecot_start --ssl "$work/certs/good.pem" "$work/certs/server.key" "$work" "bench:pw:$messages"
dport=$dovecot_port
sport=$dovecot_tls_port
"$listServer" 0 "$messages" >"$work/list-server.out" &
listPid=$!
lport=$(await_port "$work/list-server.out")

echo "Whole processes, $rounds pairs, each side first in half of them:"
compare "Dovecot, $messages, UIDL" "127.0.0.1:$dport" uidl
compare "Dovecot, $messages, LIST" "127.0.0.1:$dport" list
compare "Prebuilt server, UIDL" "127.0.0.1:$lport" uidl
compare "Prebuilt server, LIST" "127.0.0.1:$lport" list
compare "Dovecot over TLS (pop3s), UIDL" "pop3s://127.0.0.1:$sport" uidl
A=("$visit" "127.0.0.1:$dport" bench pw)
B=("$visit" --list "127.0.0.1:$dport" bench pw)
ab "What UIDL costs us (Dovecot)" "ours UIDL" "ours LIST"

echo "Where the time goes: our steps (one run), then CPU per process (the rest of the wall"
echo "time is waiting for the server):"
"$visit" --timing "127.0.0.1:$dport" bench pw 2>&1 >/dev/null | sed 's/^/  ours vs Dovecot:     /'
"$visit" --timing "127.0.0.1:$lport" bench pw 2>&1 >/dev/null | sed 's/^/  ours vs list server: /'
"$visit" --timing --cafile "$ca" "pop3s://127.0.0.1:$sport" bench pw 2>&1 >/dev/null |
    sed 's/^/  ours vs Dovecot TLS: /'
bench_cpu "ours vs Dovecot, UIDL" "$visit" "127.0.0.1:$dport" bench pw
bench_cpu "curl vs Dovecot, UIDL" curl -s -X UIDL "pop3://127.0.0.1:$dport/" -u bench:pw
bench_cpu "ours vs Dovecot, LIST" "$visit" --list "127.0.0.1:$dport" bench pw
bench_cpu "curl vs Dovecot, LIST" curl -s "pop3://127.0.0.1:$dport/" -u bench:pw
bench_cpu "ours vs Dovecot TLS, UIDL" "$visit" --cafile "$ca" "pop3s://127.0.0.1:$sport" bench pw
bench_cpu "curl vs Dovecot TLS, UIDL" curl -s -X UIDL --cacert "$ca" "pop3s://127.0.0.1:$sport/" -u bench:pw
bench_cpu "ours vs list server, UIDL" "$visit" "127.0.0.1:$lport" bench pw
bench_cpu "curl vs list server, UIDL" curl -s -X UIDL "pop3://127.0.0.1:$lport/" -u bench:pw
bench_cpu "process start: ours (usage exit)" "$visit"
bench_cpu "process start: curl --version" curl --version
