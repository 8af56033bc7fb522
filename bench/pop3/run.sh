#!/usr/bin/env bash
# Times one mailbox visit by our client against curl listing the same mailbox, whole processes,
# alternating A/B, on a Dovecot mailbox of 100,000 messages; then the same against a loopback
# server that serves a prebuilt LIST (so that only the clients are measured), and over TLS
# (pop3s) on the same Dovecot with a test CA's certificate. Prints the median ratio ours/curl
# and where the time goes.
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

# compare LABEL SERVER: A/B rounds; prints medians and the ratio. SERVER is our server text;
# curl gets it as a URL (pop3:// added when it has no scheme). Both trust the test CA.
compare() {
    local label=$1 hp=$2 url ours curls ratios i s m e a b n
    case "$hp" in
    *://*) url=$hp/ ;;
    *) url=pop3://$hp/ ;;
    esac
    ours=() curls=() ratios=()
    # Warm-up: Dovecot indexes the mailbox on its first visit.
    n=$("$visit" --cafile "$ca" "$hp" bench pw)
    [ "$n" = "$messages" ] || { echo "ours listed $n, not $messages" >&2; exit 1; }
    n=$(curl -s --cacert "$ca" "$url" -u bench:pw | wc -l)
    [ "$n" = "$messages" ] || { echo "curl listed $n, not $messages" >&2; exit 1; }
    for ((i = 0; i < rounds; i++)); do
        s=$(now_us)
        "$visit" --cafile "$ca" "$hp" bench pw >/dev/null
        m=$(now_us)
        curl -s --cacert "$ca" "$url" -u bench:pw >/dev/null
        e=$(now_us)
        a=$((m - s)) b=$((e - m))
        ours+=("$a") curls+=("$b")
        ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", a / b }')")
    done
    printf '%-28s ours %7.1f ms   curl %7.1f ms   median ratio ours/curl %.3f\n' "$label" \
        "$(awk -v u="$(median "${ours[@]}")" 'BEGIN { print u / 1000 }')" \
        "$(awk -v u="$(median "${curls[@]}")" 'BEGIN { print u / 1000 }')" \
        "$(median "${ratios[@]}")"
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

echo "Whole processes, $rounds rounds alternating A/B:"
compare "Dovecot, $messages messages" "127.0.0.1:$dport"
compare "Prebuilt LIST server" "127.0.0.1:$lport"
compare "Dovecot over TLS (pop3s)" "pop3s://127.0.0.1:$sport"

echo "Where the time goes: our steps (one run), then CPU per process (the rest of the wall"
echo "time is waiting for the server):"
"$visit" --timing "127.0.0.1:$dport" bench pw 2>&1 >/dev/null | sed 's/^/  ours vs Dovecot:     /'
"$visit" --timing "127.0.0.1:$lport" bench pw 2>&1 >/dev/null | sed 's/^/  ours vs list server: /'
"$visit" --timing --cafile "$ca" "pop3s://127.0.0.1:$sport" bench pw 2>&1 >/dev/null |
    sed 's/^/  ours vs Dovecot TLS: /'
bench_cpu "ours vs Dovecot" "$visit" "127.0.0.1:$dport" bench pw
bench_cpu "curl vs Dovecot" curl -s "pop3://127.0.0.1:$dport/" -u bench:pw
bench_cpu "ours vs Dovecot TLS" "$visit" --cafile "$ca" "pop3s://127.0.0.1:$sport" bench pw
bench_cpu "curl vs Dovecot TLS" curl -s --cacert "$ca" "pop3s://127.0.0.1:$sport/" -u bench:pw
bench_cpu "ours vs list server" "$visit" "127.0.0.1:$lport" bench pw
bench_cpu "curl vs list server" curl -s "pop3://127.0.0.1:$lport/" -u bench:pw
bench_cpu "process start: ours (usage exit)" "$visit"
bench_cpu "process start: curl --version" curl --version
