#!/usr/bin/env bash
# The state file of 16 POP3 accounts of 100,000 messages each: its size, and the time to write
# it (encoded, replaced atomically, flushed to disk) and to read it back (read whole, decoded),
# medians of ROUNDS in the program itself; against the same bytes copied to disk with
# `dd conv=fsync` and read with `cat`, whole processes, medians of as many rounds.
#   bench/state/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../common.sh"
build=${1:-$bench_root/build/bench}
rounds=${2:-11}
accounts=16
messages=100000

bench_need dd cat
bench_build "$build" state_bench

# Beside the work tree, on the disk a configuration folder would be on, not in a RAM disk.
work=$(mktemp -d "${TMPDIR:-/var/tmp}/tallyhawk-statebench-XXXXXX")
trap 'rm -rf "$work"' EXIT
out=$("$bench_dir/state/state_bench" "$work/tallyhawk.state" "$accounts" "$messages" "$rounds")
size=$(awk '$1 == "size" { print $2 }' <<<"$out")
ours_write=$(awk '$1 == "write" { print $2 }' <<<"$out")
ours_read=$(awk '$1 == "read" { print $2 }' <<<"$out")

w=() r=()
for _ in $(seq 1 "$rounds"); do
    s=$(now_us)
    dd if="$work/tallyhawk.state" of="$work/copy" bs=1M conv=fsync status=none
    m=$(now_us)
    cat "$work/tallyhawk.state" >/dev/null
    e=$(now_us)
    w+=($((m - s))) r+=($((e - m)))
done
peer_write=$(median "${w[@]}")
peer_read=$(median "${r[@]}")

echo "State file of $accounts accounts x $messages messages: $size bytes" \
    "($(awk -v b="$size" -v n=$((accounts * messages)) 'BEGIN { printf "%.2f", b / n }') bytes a message)"
printf 'write  ours %7.1f ms   dd conv=fsync %7.1f ms   ratio %.2f\n' \
    "$(awk -v u="$ours_write" 'BEGIN { print u / 1000 }')" \
    "$(awk -v u="$peer_write" 'BEGIN { print u / 1000 }')" \
    "$(awk -v a="$ours_write" -v b="$peer_write" 'BEGIN { print a / b }')"
printf 'read   ours %7.1f ms   cat           %7.1f ms   ratio %.2f\n' \
    "$(awk -v u="$ours_read" 'BEGIN { print u / 1000 }')" \
    "$(awk -v u="$peer_read" 'BEGIN { print u / 1000 }')" \
    "$(awk -v a="$ours_read" -v b="$peer_read" 'BEGIN { print a / b }')"
