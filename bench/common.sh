# What the benchmark scripts share; each sources this file.
#   bench_need COMMAND...             stops with a hint when one of the commands is missing
#   bench_build BUILD_DIR TARGET...   configures BUILD_DIR as a Release build when it has never
#                                     been configured, then builds the targets
#   free_port                         a loopback port nothing listens on at this moment
#   dovecot_start [--ssl CERT KEY] [--imap] [--imaps] [--keep-processes] [--listen ADDRESS,...]
#                 DIR user:pass:count ...
#                                     Dovecot on free loopback ports, tried again when another
#                                     process takes a port first: sets dovecot_port (POP3) and,
#                                     as asked, dovecot_tls_port (POP3 over TLS from the first
#                                     byte), dovecot_imap_port and dovecot_imaps_port
#   await_port FILE                   the port a helper server printed as "port N" into FILE
#   now_us                            the time in microseconds, without starting a process
#   median NUMBER...                  their median
#   paired ROUNDS RUN_A RUN_B         ROUNDS pairs of the two shell commands (functions), A first
#                                     in even pairs and B first in odd ones: their times in
#                                     microseconds in pair_a and pair_b, and A/B of each pair in
#                                     pair_r
#   ratio_summary NUMBER...           "median M (min A, max B)" of per-pair ratios
#   ms MICROSECONDS                   milliseconds with one decimal
bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_dir=

bench_need() {
    local missing=()
    for c in "$@"; do
        command -v "$c" >/dev/null || missing+=("$c")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "bench: ${missing[*]} missing; ./dev test installs what the benchmarks need" >&2
    exit 1
}

bench_build() {
    local build=$1
    shift
    [ -f "$build/CMakeCache.txt" ] ||
        cmake -S "$bench_root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target bench_free_port "$@" >/dev/null
    bench_dir=$build/bench
}

free_port() {
    "$bench_dir/bench_free_port"
}

dovecot_start() {
    local ssl=() imap= imaps= keep=() listen=() args err taken
    while :; do
        case $1 in
        --ssl) ssl=("$2" "$3") && shift 3 ;;
        --imap) imap=1 && shift ;;
        --imaps) imaps=1 && shift ;;
        --keep-processes) keep=(--keep-processes) && shift ;;
        --listen) listen=(--listen "$2") && shift 2 ;;
        *) break ;;
        esac
    done
    local dir=$1
    shift
    next_port() {  # VAR: a free port none of this attempt's others
        local p
        p=$(free_port)
        while [[ $taken == *" $p "* ]]; do p=$(free_port); done
        taken+="$p "
        printf -v "$1" %s "$p"
    }
    err=$(mktemp)
    for _ in 1 2 3 4 5; do
        taken=" "
        next_port dovecot_port
        args=("${keep[@]}" "${listen[@]}")
        if [ ${#ssl[@]} -gt 0 ]; then
            next_port dovecot_tls_port
            args+=(--ssl "${ssl[@]}" "$dovecot_tls_port")
        fi
        if [ -n "$imap" ]; then
            next_port dovecot_imap_port
            args+=(--imap "$dovecot_imap_port")
        fi
        if [ -n "$imaps" ]; then
            next_port dovecot_imaps_port
            args+=(--imaps "$dovecot_imaps_port")
        fi
        if "$bench_root/tests/support/dovecot-up.sh" "${args[@]}" "$dir" "$dovecot_port" "$@" \
            2>"$err"; then
            rm -f "$err"
            return 0
        fi
        grep -q 'Address already in use' "$err" || break
    done
    cat "$err" >&2
    rm -f "$err"
    return 1
}

await_port() {
    local p
    for _ in $(seq 1 500); do
        p=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$1" 2>/dev/null)
        [ -n "$p" ] && { echo "$p"; return 0; }
        sleep 0.01
    done
    echo "no port in $1" >&2
    return 1
}

now_us() {
    echo "${EPOCHREALTIME/[.,]/}"
}

median() {
    printf '%s\n' "$@" | sort -g |
        awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

paired() {
    local rounds=$1 runA=$2 runB=$3 i s m e first second
    pair_a=() pair_b=() pair_r=()
    for ((i = 0; i < rounds; i++)); do
        # Whoever goes second finds the caches warm and the server's processes fresh: each side
        # goes first as often.
        if ((i % 2 == 0)); then first=$runA second=$runB; else first=$runB second=$runA; fi
        s=$(now_us)
        "$first" >/dev/null
        m=$(now_us)
        "$second" >/dev/null
        e=$(now_us)
        if ((i % 2 == 0)); then
            pair_a+=($((m - s))) pair_b+=($((e - m)))
        else
            pair_b+=($((m - s))) pair_a+=($((e - m)))
        fi
        pair_r+=("$(awk -v a="${pair_a[i]}" -v b="${pair_b[i]}" 'BEGIN { printf "%.4f", a / b }')")
    done
}

ratio_summary() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "median %.3f (min %.3f, max %.3f)", m, v[1], v[NR] }'
}

ms() {
    awk -v u="$1" 'BEGIN { printf "%.1f", u / 1000 }'
}

# bench_cpu LABEL CMD...: median CPU time of 5 runs (perf's task clock where perf is installed,
# else user + system time of one run) and peak memory of one run, on one line.
bench_cpu() {
    local label=$1 clocks=() c bench_tmp
    shift
    bench_tmp=$(mktemp -d)
    if command -v perf >/dev/null; then
        for _ in 1 2 3 4 5; do
            : >"$bench_tmp/perf.out"
            perf stat -x, -e task-clock -o "$bench_tmp/perf.out" "$@" >/dev/null 2>&1 || true
            c=$(awk -F, '/task-clock/ && $1 != "" { printf "%.1f", $1 }' "$bench_tmp/perf.out")
            [ -n "$c" ] && clocks+=("$c")
        done
    fi
    /usr/bin/time -f "%U %S %M" -o "$bench_tmp/time.out" "$@" >/dev/null 2>&1 || true
    c=$(printf '%s\n' "${clocks[@]}" | sort -g | awk 'NF { v[++n] = $1 } END { if (n) print v[int((n + 1) / 2)] }')
    tail -n 1 "$bench_tmp/time.out" | awk -v l="$label" -v c="$c" '{
        if (c == "") c = sprintf("%.0f", ($1 + $2) * 1000)
        printf "  %-34s cpu %6s ms   peak RSS %6d KiB\n", l, c, $3 }'
    rm -rf "$bench_tmp"
}
