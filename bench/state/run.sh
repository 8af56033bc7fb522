#!/usr/bin/env bash
# The state file of 16 POP3 accounts of 100,000 messages each: its size, and the time to write
# it (encoded, replaced atomically, flushed to disk) and to read it back (read whole, decoded),
# timed in the program itself; against the same bytes copied to disk with `dd conv=fsync` and
# read with `cat`, whole processes: ROUNDS pairs, each side first in half of them, the ratio of
# each pair (median, min and max).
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
# One pair: our write and read of the file (timed inside the program, one round) and the
# peers' copy and read of the same bytes; each side first in half of the pairs.
ours_once() {
    out=$("$bench_dir/state/state_bench" "$work/tallyhawk.state" "$accounts" "$messages" 1)
    ow+=("$(awk '$1 == "write" { print $2 }' <<<"$out")")
    or+=("$(awk '$1 == "read" { print $2 }' <<<"$out")")
    size=$(awk '$1 == "size" { print $2 }' <<<"$out")
}
peers_once() {
    local s m e
    s=$(now_us)
    dd if="$work/tallyhawk.state" of="$work/copy" bs=1M conv=fsync status=none
    m=$(now_us)
    cat "$work/tallyhawk.state" >/dev/null
    e=$(now_us)
    pw+=($((m - s))) pr+=($((e - m)))
}
ow=() or=() pw=() pr=() size=
ours_once  # the file the peers copy
ow=() or=()
for ((i = 0; i < rounds; i++)); do
    if ((i % 2 == 0)); then ours_once && peers_once; else peers_once && ours_once; fi
done
rw=() rr=()
for ((i = 0; i < rounds; i++)); do
    rw+=("$(awk -v a="${ow[i]}" -v b="${pw[i]}" 'BEGIN { printf "%.4f", a / b }')")
    rr+=("$(awk -v a="${or[i]}" -v b="${pr[i]}" 'BEGIN { printf "%.4f", a / b }')")
done

echo "State file of $accounts accounts x $messages messages: $size bytes" \
    "($(awk -v b="$size" -v n=$((accounts * messages)) 'BEGIN { printf "%.2f", b / n }') bytes a message)," \
    "$rounds pairs"
printf 'write  ours %7.1f ms   dd conv=fsync %7.1f ms   ratio %s\n' \
    "$(ms "$(median "${ow[@]}")")" "$(ms "$(median "${pw[@]}")")" "$(ratio_summary "${rw[@]}")"
printf 'read   ours %7.1f ms   cat           %7.1f ms   ratio %s\n' \
    "$(ms "$(median "${or[@]}")")" "$(ms "$(median "${pr[@]}")")" "$(ratio_summary "${rr[@]}")"
