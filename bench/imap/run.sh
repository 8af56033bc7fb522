#!/usr/bin/env bash
# Times one IMAP mailbox visit as the check pass makes it against curl asking the same STATUS
# of the same INBOX, whole processes, in pairs (each side first in half of them), on a Dovecot
# mailbox of 100,000 messages: plain (imap://) and with TLS from the first byte (imaps://, a
# test CA's certificate). Then the visit after the last 100 messages arrived, where the pass
# also counts them (EXAMINE, UID SEARCH), against curl searching for their UIDs in the INBOX
# (SELECT, SEARCH), and the visit that knows the UIDs and finds nothing new against curl's
# STATUS. Prints the ratio ours/curl of each pair (median, min and max), then where the time
# goes.
#   bench/imap/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../common.sh"
build=${1:-$bench_root/build/bench}
rounds=${2:-15}
messages=100000
arrived=100
status='STATUS INBOX (MESSAGES UIDNEXT UIDVALIDITY UNSEEN)'

bench_need curl openssl /usr/sbin/dovecot /usr/bin/time
bench_build "$build" imap_visit
visit=$bench_dir/imap/imap_visit

work=$(mktemp -d)
cleanup() {
    "$bench_root/tests/support/dovecot-up.sh" --stop "$work" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The two commands for one visit to URL, in the array cmd.
ours() { cmd=("$visit" --cafile "$ca" "$1" bench pw); }
theirs() { cmd=(curl -s --cacert "$ca" "$1/" -u bench:pw -X "$status"); }

# compare LABEL URL: pairs of the STATUS visit; prints medians and the ratios.
compare() {
    local label=$1 url=$2 n
    # Warm-up, and both must see every message: Dovecot indexes the mailbox on its first visit.
    ours "$url"
    ourCmd=("${cmd[@]}")
    theirs "$url"
    curlCmd=("${cmd[@]}")
    n=$("${ourCmd[@]}" | cut -d' ' -f1)
    [ "$n" = "$messages" ] || { echo "ours counted $n, not $messages" >&2; exit 1; }
    n=$("${curlCmd[@]}" | sed -n 's/.*MESSAGES \([0-9]*\).*/\1/p')
    [ "$n" = "$messages" ] || { echo "curl counted $n, not $messages" >&2; exit 1; }
    rounds_of "$label"
}

# rounds_of LABEL: pairs of the commands in ourCmd and curlCmd, each first in half of them;
# prints medians and the ratio of each pair, median, min and max.
run_ours() { "${ourCmd[@]}"; }
run_curl() { "${curlCmd[@]}"; }
rounds_of() {
    local label=$1
    paired "$rounds" run_ours run_curl
    printf '%-28s ours %7.1f ms   curl %7.1f ms   ratio ours/curl %s\n' "$label" \
        "$(ms "$(median "${pair_a[@]}")")" "$(ms "$(median "${pair_b[@]}")")" \
        "$(ratio_summary "${pair_r[@]}")"
}

# cpu LABEL: bench_cpu of the command in cmd.
cpu() {
    bench_cpu "$1" "${cmd[@]}"
}

echo "Preparing a Dovecot mailbox of $messages messages..."
"$bench_root/tests/support/make-test-certs.sh" "$work/certs" >/dev/null 2>&1
ca=$work/certs/ca.pem
dovecot_start --ssl "$work/certs/good.pem" "$work/certs/server.key" --imap --imaps "$work" \
    "bench:pw:$messages"
plain=imap://127.0.0.1:$dovecot_imap_port
tls=imaps://127.0.0.1:$dovecot_imaps_port

echo "Whole processes, $rounds pairs (each side first in half of them), each: log in, $status, log out:"
compare "Dovecot, $messages messages" "$plain"
compare "Dovecot over TLS (imaps)" "$tls"

# The pass remembers UIDNEXT and UIDVALIDITY; a mark 100 below UIDNEXT stands for the visit
# after the last 100 arrived.
read -r _ next validity < <("$visit" "$plain" bench pw)
from=$((next - arrived))
ourCmd=("$visit" --since "$validity:$from" "$plain" bench pw)
curlCmd=(curl -s "$plain/INBOX?UID%20$from:*" -u bench:pw)
n=$("${ourCmd[@]}" | cut -d' ' -f4)
[ "$n" = "$arrived" ] || { echo "ours counted $n arrived, not $arrived" >&2; exit 1; }
n=$("${curlCmd[@]}" | wc -w)
[ "$n" = "$((arrived + 2))" ] || { echo "curl found $((n - 2)), not $arrived" >&2; exit 1; }
rounds_of "$arrived arrived, counted"
# The visit that knows where the UIDs stand and finds nothing new asks for the count all the
# same, in the one write with LOGIN: what that costs the server, against curl's STATUS.
ourCmd=("$visit" --since "$validity:$next" "$plain" bench pw)
curlCmd=(curl -s "$plain/" -u bench:pw -X "$status")
rounds_of "UIDs known, nothing arrived"

echo "Where the time goes: our steps (one run), then CPU per process (the rest of the wall"
echo "time is waiting for the server):"
"$visit" --timing "$plain" bench pw 2>&1 >/dev/null | sed 's/^/  ours, imap:  /'
"$visit" --timing --cafile "$ca" "$tls" bench pw 2>&1 >/dev/null | sed 's/^/  ours, imaps: /'
"$visit" --since "$validity:$from" --timing "$plain" bench pw 2>&1 >/dev/null |
    sed "s/^/  ours, $arrived counted: /"
ours "$plain" && cpu "ours, imap"
theirs "$plain" && cpu "curl, imap"
ours "$tls" && cpu "ours, imaps"
theirs "$tls" && cpu "curl, imaps"
cmd=("$visit" --since "$validity:$from" "$plain" bench pw) && cpu "ours, $arrived counted"
cmd=(curl -s "$plain/INBOX?UID%20$from:*" -u bench:pw) && cpu "curl, $arrived searched"
