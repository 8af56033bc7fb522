#!/usr/bin/env bash
# Times one mailbox visit by our client against curl listing the same mailbox, whole processes,
# alternating A/B, on a Dovecot mailbox of 100,000 messages; then the same against a loopback
# server that serves a prebuilt LIST (so that only the clients are measured). Prints the
# median ratio ours/curl and where the time goes.
#   bench/pop3/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build/bench}
rounds=${2:-15}
messages=100000

if [ ! -x "$build/bench/pop3/pop3_visit" ] || [ ! -x "$build/bench/pop3/pop3_list_server" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target pop3_visit pop3_list_server >/dev/null
visit=$build/bench/pop3/pop3_visit
listServer=$build/bench/pop3/pop3_list_server

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

work=$(mktemp -d)
listPid=
cleanup() {
    "$root/tests/support/dovecot-up.sh" --stop "$work" 2>/dev/null || true
    [ -n "$listPid" ] && kill "$listPid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

now() { echo "${EPOCHREALTIME/[.,]/}"; }  # microseconds, without starting a process

# compare LABEL HOSTPORT: A/B rounds; prints medians and the ratio.
compare() {
    local label=$1 hp=$2 ours curls ratios i s m e a b n
    ours=() curls=() ratios=()
    # Warm-up: Dovecot indexes the mailbox on its first visit.
    n=$("$visit" "$hp" bench pw)
    [ "$n" = "$messages" ] || { echo "ours listed $n, not $messages" >&2; exit 1; }
    n=$(curl -s "pop3://$hp/" -u bench:pw | wc -l)
    [ "$n" = "$messages" ] || { echo "curl listed $n, not $messages" >&2; exit 1; }
    for ((i = 0; i < rounds; i++)); do
        s=$(now)
        "$visit" "$hp" bench pw >/dev/null
        m=$(now)
        curl -s "pop3://$hp/" -u bench:pw >/dev/null
        e=$(now)
        a=$((m - s)) b=$((e - m))
        ours+=("$a") curls+=("$b")
        ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", a / b }')")
    done
    median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
    printf '%-28s ours %7.1f ms   curl %7.1f ms   median ratio ours/curl %.3f\n' "$label" \
        "$(awk -v u="$(median "${ours[@]}")" 'BEGIN { print u / 1000 }')" \
        "$(awk -v u="$(median "${curls[@]}")" 'BEGIN { print u / 1000 }')" \
        "$(median "${ratios[@]}")"
}

# cpu LABEL CMD...: wall, user+sys CPU and peak memory of one run.
cpu() {
    local label=$1
    shift
    /usr/bin/time -f "%e %U %S %M" -o "$work/time.out" "$@" >/dev/null 2>"$work/stderr.out"
    awk -v l="$label" '{ printf "  %-34s wall %6.0f ms   cpu %5.0f ms   peak RSS %6d KiB\n", l, $1 * 1000, ($2 + $3) * 1000, $4 }' "$work/time.out"
}

echo "Preparing a Dovecot mailbox of $messages messages..."
dport=$(free_port)
"$root/tests/support/dovecot-up.sh" "$work" "$dport" "bench:pw:$messages"
lport=$(free_port)
"$listServer" "$lport" "$messages" &
listPid=$!
for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$lport") 2>/dev/null && break
    sleep 0.01
done

echo "Whole processes, $rounds rounds alternating A/B:"
compare "Dovecot, $messages messages" "127.0.0.1:$dport"
compare "Prebuilt LIST server" "127.0.0.1:$lport"

echo "Where the time goes (one run each):"
"$visit" --timing "127.0.0.1:$dport" bench pw 2>&1 >/dev/null | sed 's/^/  ours vs Dovecot:     /'
"$visit" --timing "127.0.0.1:$lport" bench pw 2>&1 >/dev/null | sed 's/^/  ours vs list server: /'
cpu "ours vs Dovecot" "$visit" "127.0.0.1:$dport" bench pw
cpu "curl vs Dovecot" curl -s "pop3://127.0.0.1:$dport/" -u bench:pw
cpu "ours vs list server" "$visit" "127.0.0.1:$lport" bench pw
cpu "curl vs list server" curl -s "pop3://127.0.0.1:$lport/" -u bench:pw
cpu "process start: ours (usage exit)" "$visit" || true
cpu "process start: curl --version" curl --version
