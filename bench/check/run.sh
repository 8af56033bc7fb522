#!/usr/bin/env bash
# One check pass over 16 accounts of 100 messages each on a local Dovecot: ours against
# `fetchmail --check` polling the same 16 accounts, whole processes, alternating, median ratio.
#   bench/check/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/test}
rounds=${2:-15}
bin=$build/bench/check/check_bench
[ -x "$bin" ] || cmake --build "$build" --target check_bench >/dev/null

work=$(mktemp -d /tmp/tallyhawk-checkbench-XXXXXX)
port=$((20000 + RANDOM % 20000))
trap '"$root/tests/support/dovecot-up.sh" --stop "$work/dovecot" || true; rm -rf "$work"' EXIT
chmod 755 "$work"  # the server's own users must reach the mailboxes
mkdir -p "$work/dovecot"
users=()
accounts=()
rc="$work/fetchmailrc"
: >"$rc"
for i in $(seq 1 16); do
    users+=("user$i:pass$i:100")
    accounts+=("user$i:pass$i")
    printf 'poll 127.0.0.1 service %s protocol pop3 user "user%s" password "pass%s" sslproto "" no sslcertck\n' \
        "$port" "$i" "$i" >>"$rc"
done
chmod 600 "$rc"
"$root/tests/support/dovecot-up.sh" "$work/dovecot" "$port" "${users[@]}"

ours() { "$bin" "127.0.0.1:$port" 100 "${accounts[@]}" >/dev/null; }
peer() { fetchmail --check -f "$rc" -i "$work/fetchids" >/dev/null 2>&1 || [ $? -eq 1 ]; }

# Both must see the mailboxes before anything is timed.
out=$("$bin" "127.0.0.1:$port" 100 "${accounts[@]}")
[ "$out" = "Tallyhawk: No new mail" ] || { echo "check_bench said: $out" >&2; exit 1; }
fetchmail --check -f "$rc" -i "$work/fetchids" 2>&1 | grep -c 'messages' | grep -qx 16 ||
    { echo "fetchmail did not poll all 16 accounts" >&2; fetchmail --check -f "$rc" >&2 || true; exit 1; }

now() { date +%s.%N; }
a=()
b=()
for _ in $(seq 1 "$rounds"); do
    t0=$(now); ours; t1=$(now); peer; t2=$(now)
    a+=("$(awk -v x="$t0" -v y="$t1" 'BEGIN {print y - x}')")
    b+=("$(awk -v x="$t1" -v y="$t2" 'BEGIN {print y - x}')")
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
ma=$(median "${a[@]}")
mb=$(median "${b[@]}")
printf 'check pass, 16 accounts x 100 messages, %s rounds\n' "$rounds"
printf '  ours      median %.4f s\n' "$ma"
printf '  fetchmail median %.4f s\n' "$mb"
printf '  ratio ours/fetchmail %.3f (goal <= 0.5)\n' "$(awk -v x="$ma" -v y="$mb" 'BEGIN {print x / y}')"
