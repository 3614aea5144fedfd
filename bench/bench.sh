#!/usr/bin/env bash
# The benchmarks' table: the codec under Google Benchmark (bench_codec), then corvane-control
# end to end under Xvfb against the emulated board (bench_program).
#   bench.sh short   a second or two of each measurement, 10 click cycles (CI)
#   bench.sh full    make bench: the whole table, printed and written to docs/bench.md
#   bench.sh soak    make soak: 10 minutes at the line's rate and 1 minute of random bytes;
#                    the figures are kept in $BUILD/bench/soak.txt for the full table
# Reports figures beside their targets and never fails on a missed one: it exits non-zero
# only when a measurement could not be made.
set -u
cd "$(dirname "$0")/.."
mode=${1:-short}
case "$mode" in short | full | soak) ;; *) echo "usage: bench.sh short|full|soak" >&2; exit 2 ;; esac

BUILD=${BUILD:-build}
prog=$BUILD/bench/bench_program
codec=$BUILD/bench/bench_codec
dir=$BUILD/bench/$mode
soak_file=$BUILD/bench/soak.txt
rm -rf "$dir"
mkdir -p "$dir"
failed=()

if [ ! -x "$prog" ]; then
    echo "bench.sh: $prog is not built (make build)" >&2
    exit 1
fi

# run NAME ARGS...: one measurement; its figures in $dir/NAME.txt, its progress in NAME.log.
run() {
    local name=$1
    shift
    echo "  $name: bench_program $*" >&2
    if ! "$prog" "$@" >"$dir/$name.txt" 2>"$dir/$name.log"; then
        failed+=("$name")
        echo "  $name could not measure:" >&2
        tail -n 5 "$dir/$name.log" >&2
    fi
}

# val NAME KEY: a figure of one run, empty if missing.
val() { awk -v k="$2" '$1 == k { print $2; exit }' "$dir/$1.txt" 2>/dev/null; }

# med KEY NAME...: the median of a figure over several runs.
med() {
    local key=$1
    shift
    for n in "$@"; do val "$n" "$key"; done | sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

# all KEY NAME...: every run's figure, comma separated, formatted with FMT.
all() {
    local fmt=$1 key=$2
    shift 2
    for n in "$@"; do val "$n" "$key"; done | awk -v f="$fmt" '{ printf (NR > 1 ? ", " : "") f, $1 }'
}

fmt() { awk -v f="$1" -v v="$2" 'BEGIN { if (v == "") print "n/a"; else printf f, v }'; }
# ratio FIGURE TARGET
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "n/a"; else printf "%.2f", a / b }'; }
# verdict FIGURE OP TARGET: whether the figure meets its target, as words, never as a failure.
verdict() {
    awk -v a="$1" -v op="$2" -v b="$3" 'BEGIN {
        if (a == "") { print "not measured"; exit }
        ok = (op == ">=" ? a >= b : op == "<" ? a < b : op == "<=" ? a <= b : a == b)
        print (ok ? "met" : "**missed**") }'
}

row() { printf '| %s | %s | %s | %s | %s |\n' "$@"; }

#----------------------------------------------------------------------------------
# Soak: memory only, kept for the full table
#----------------------------------------------------------------------------------
if [ "$mode" = soak ]; then
    echo "bench.sh soak: 10 minutes at 606 packets/s (corvane-spin beside it), then 1 minute of random bytes" >&2
    # corvane-spin over the same time tells what the shared stack (raylib, Mesa, X) does alone.
    "$prog" memory --seconds 600 --baseline 10 --input quiet --control "$(cd "$BUILD" && pwd)/corvane-spin" \
        --samples "$BUILD/bench/soak_rss_spin.txt" >"$dir/soak_spin.txt" 2>"$dir/soak_spin.log" &
    spin_pid=$!
    run soak_paced memory --seconds 600 --baseline 10 --input paced --samples "$BUILD/bench/soak_rss_paced.txt"
    wait $spin_pid || failed+=(soak_spin)
    run soak_random memory --seconds 60 --baseline 10 --input random --samples "$BUILD/bench/soak_rss_random.txt"
    {
        echo "date $(date -u '+%Y-%m-%dT%H:%M:%SZ')"
        echo "nproc $(nproc)"
        cat "$dir/soak_paced.txt" "$dir/soak_random.txt" 2>/dev/null
        sed 's/^memory\.quiet\./memory.spin./' "$dir/soak_spin.txt" 2>/dev/null
    } >"$soak_file"
    cat "$soak_file"
    [ ${#failed[@]} -eq 0 ] || { echo "bench.sh: could not measure: ${failed[*]}" >&2; exit 1; }
    exit 0
fi

#----------------------------------------------------------------------------------
# Measurements
#----------------------------------------------------------------------------------
if [ "$mode" = full ]; then
    runs="1 2 3"
    rate_s=5 search=1 lat100=5000 lat606=5000 changes=200 cpu_s=20
    mem_s=60 mem_base=10 cycles=1000 joins=1000 codec_args=()
else
    runs="1"
    rate_s=1 search=0 lat100=150 lat606=1200 changes=20 cpu_s=2
    mem_s=3 mem_base=1 cycles=10 joins=100 codec_args=(--benchmark_min_time=0.05)
fi

echo "bench.sh $mode:" >&2
codec_json=$dir/codec.json
if [ -x "$codec" ]; then
    echo "  codec: bench_codec ${codec_args[*]}" >&2
    "$codec" --benchmark_format=json "${codec_args[@]}" >"$codec_json" 2>"$dir/codec.log" || failed+=(codec)
fi
rate_runs=() cpu_runs=()
for i in $runs; do
    run "rate$i" rate --seconds $rate_s --search $search
    rate_runs+=("rate$i")
done
run latency100 latency --rate 100 --packets $lat100
run latency606 latency --rate 606 --packets $lat606
run latency606_alone latency --rate 606 --packets $lat606 --inprocess 1
run screen screen --changes $changes
for i in $runs; do
    run "cpu$i" cpu --seconds $cpu_s
    cpu_runs+=("cpu$i")
done
run memory_paced memory --seconds $mem_s --baseline $mem_base --input paced
run memory_random memory --seconds $mem_s --baseline $mem_base --input random
run cycles cycles --count $cycles
run join join --count $joins

#----------------------------------------------------------------------------------
# The table
#----------------------------------------------------------------------------------
# codec NAME FIELD: a field of one benchmark in bench_codec's JSON output.
codec() {
    [ -s "$codec_json" ] || return 0
    awk -v want="$1" -v field="$2" '
        /"name":/ { gsub(/[",]/, "", $2); name = $2 }
        $1 == "\"" field "\":" && name == want { gsub(/,/, "", $2); print $2; exit }' "$codec_json"
}

codec_row() {
    local label=$1 name=$2 target=$3
    local bps pps
    bps=$(codec "$name" bytes_per_second)
    pps=$(codec "$name" packets)
    if [ -z "$bps" ]; then
        row "$label" "not built" "$target" "n/a" ""
        return
    fi
    local mbs packets
    mbs=$(awk -v b="$bps" 'BEGIN { printf "%.0f", b / 1e6 }')
    packets=$(awk -v p="$pps" 'BEGIN { if (p >= 1e5) printf "%.1f M ", p / 1e6; else printf "%.0f ", p }')
    if [ "$target" = "—" ]; then
        row "$label" "$mbs MB/s, ${packets}packets/s" "—" "—" ""
    else
        row "$label" "$mbs MB/s, ${packets}packets/s" "$target" "$(ratio "$mbs" 200)" "$(verdict "$mbs" ">=" 200)"
    fi
}

lat_cell() { # NAME: p50 / p99 / max in µs or ms
    local n=$1 rate=$2
    local p50 p99 max lost
    p50=$(val "$n" "latency.${rate}_us.p50") p99=$(val "$n" "latency.${rate}_us.p99") max=$(val "$n" "latency.${rate}_us.max")
    lost=$(val "$n" "latency.$rate.lost")
    local cell
    cell="p50 $(fmt '%.0f' "$p50") µs, p99 $(fmt '%.0f' "$p99") µs, max $(fmt '%.0f' "$max") µs over $(fmt '%.0f' "$(val "$n" "latency.${rate}_us.n")") packets"
    [ "${lost:-0}" = 0 ] || cell="$cell, **$lost lost**"
    echo "$cell"
}

mem_row() { # LABEL FILE PREFIX RUN
    local label=$1 file=$2 p=$3 run_label=$4
    local g peak base half
    g=$(awk -v k="$p.growth_kib" '$1 == k { print $2 }' "$file" 2>/dev/null)
    half=$(awk -v k="$p.second_half_growth_kib" '$1 == k { print $2 }' "$file" 2>/dev/null)
    peak=$(awk -v k="$p.peak_growth_kib" '$1 == k { print $2 }' "$file" 2>/dev/null)
    base=$(awk -v k="$p.rss_base_kib" '$1 == k { print $2 }' "$file" 2>/dev/null)
    local secs bl
    secs=$(awk -v k="$p.seconds" '$1 == k { printf "%.0f", $2 }' "$file" 2>/dev/null)
    bl=$(awk -v k="$p.baseline_s" '$1 == k { printf "%.0f", $2 }' "$file" 2>/dev/null)
    if [ -z "$g" ]; then
        row "$label" "not measured" "< 1024 KiB" "n/a" "$run_label"
        return
    fi
    local ended
    ended=$(awk -v k="$p.ended_at_s" -v s="$p.exit_status" '$1 == k { t = $2 } $1 == s { e = $2 } END { if (t != "") printf "%s s, exit status %s", t, e }' "$file" 2>/dev/null)
    if [ -n "$ended" ]; then
        row "$label" "**the program ended on its own after $ended**; peak growth before that $(fmt '%+.0f' "$peak") KiB" "< 1024 KiB" "n/a" "not measured, $run_label"
        return
    fi
    local second=""
    [ -n "$half" ] && second=", $(fmt '%+.0f' "$half") KiB in the second half"
    row "$label" "$(fmt '%+.0f' "$g") KiB from ${bl} s to ${secs} s (peak $(fmt '%+.0f' "$peak") KiB$second; VmRSS $(fmt '%.1f' "$(awk -v b="$base" 'BEGIN { print b / 1024 }')") MiB at ${bl} s)" \
        "< 1024 KiB" "$(ratio "$g" 1024)" "$(verdict "$peak" "<" 1024), $run_label"
}

table() {
    local when
    when=$(date -u '+%Y-%m-%d %H:%M UTC')
    echo "# Benchmarks"
    echo
    local by="\`make bench\` (bench/bench.sh full)"
    [ "$mode" = full ] || by="bench/bench.sh $mode, a second or two of each measurement,"
    echo "Made by $by on $when, on a machine with $(nproc) cores"
    echo "($(lscpu 2>/dev/null | awk -F: '/Model name/ { gsub(/^ +/, "", $2); print $2; exit }'), Linux $(uname -r))."
    echo "The programs render with Mesa's llvmpipe under Xvfb. The board is a pseudo-terminal fed by"
    echo "the emulator's stream, packet k carrying w = k. At 115200 baud (8N1) the line carries at most"
    echo "606 packets of 19 bytes a second, one packet taking 1.65 ms. Medians of the runs are quoted"
    echo "where several were made. The bench reports; it does not fail on a missed target."
    echo
    row "Measurement" "Figure" "Target" "Figure / target" "Verdict, run"
    row "---" "---" "---" "---" "---"

    codec_row "Codec, clean stream (64-byte reads)" BM_CleanStream "≥ 200 MB/s"
    codec_row "Codec, a stray byte after every packet" BM_StrayByteAfterEachPacket "—"
    codec_row "Codec, random bytes" BM_RandomBytes "—"

    local r rl sent
    r=$(med rate.burst_pps "${rate_runs[@]}")
    rl=$(for n in "${rate_runs[@]}"; do val "$n" rate.burst_lost; done | awk '{ s += $1 } END { print s + 0 }')
    local cell="$(fmt '%.0f' "$r") packets/s, $(fmt '%.0f' "$(ratio "$r" 606.3 | awk '{ print $1 }')") × the line's limit (runs: $(all '%.0f' rate.burst_pps "${rate_runs[@]}"); ${rate_s} s each, burst, every line in order"
    [ "$rl" = 0 ] && cell="$cell, none lost)" || cell="$cell, **$rl lost or out of order**)"
    row "Highest lossless rate, end to end" "$cell" "≥ 100,000 packets/s" "$(ratio "$r" 100000)" "$(verdict "$([ "$rl" = 0 ] && echo "$r")" ">=" 100000)"

    local pr pl plag pw prd pbest
    pr=$(med rate.paced100k_pps "${rate_runs[@]}")
    pl=$(for n in "${rate_runs[@]}"; do val "$n" rate.paced100k_lost; done | awk '{ s += $1 } END { print s + 0 }')
    plag=$(med rate.paced100k_max_lag_ms "${rate_runs[@]}")
    pw=$(med rate.paced100k_writer_busy "${rate_runs[@]}")
    prd=$(med rate.paced100k_reader_busy "${rate_runs[@]}")
    pbest=$(med rate.paced_pass_pps "${rate_runs[@]}")
    row "Paced at 100,000 packets/s" "the emulator's thread offers $(fmt '%.0f' "$pr")/s, busy $(fmt '%.0f' "$(awk -v b="$pw" 'BEGIN { print 100 * b }')")% (the acquisition thread $(fmt '%.0f' "$(awk -v b="$prd" 'BEGIN { print 100 * b }')")%); $pl lost, every line within $(fmt '%.1f' "$plag") ms$([ "$search" = 1 ] && echo "; highest paced rate held: $(fmt '%.0f' "$pbest")/s")" \
        "—" "—" "$(awk -v w="$pw" -v r="$prd" 'BEGIN { if (w == "" || r == "") print "n/a"; else if (w > 0.9 && r < 0.9) print "the emulator sets this limit, not the program"; else if (r > 0.9) print "the acquisition thread sets this limit"; else print "neither side saturated" }')"

    row "Wire to console line at 100 packets/s" "$(lat_cell latency100 100)" "—" "—" ""
    local l99
    l99=$(val latency606 latency.606_us.p99)
    row "Wire to console line at 606 packets/s" "$(lat_cell latency606 606)" "p99 < 1000 µs" "$(ratio "$l99" 1000)" "$(verdict "$l99" "<" 1000)"
    local a50 a99 amax
    a50=$(val latency606_alone latency_inprocess.606_us.p50) a99=$(val latency606_alone latency_inprocess.606_us.p99)
    amax=$(val latency606_alone latency_inprocess.606_us.max)
    row "The same, the acquisition thread alone (in-process, no window, no pipe)" \
        "p50 $(fmt '%.0f' "$a50") µs, p99 $(fmt '%.0f' "$a99") µs, max $(fmt '%.0f' "$amax") µs over $(fmt '%.0f' "$(val latency606_alone latency_inprocess.606_us.n)") packets" \
        "—" "—" "what the window's rendering adds is the difference"

    local s50 s99 smax smiss
    s50=$(val screen screen_ms.p50) s99=$(val screen screen_ms.p99) smax=$(val screen screen_ms.max) smiss=$(val screen screen.missed)
    row "Wire to screen (first frame showing a new orientation)" "p50 $(fmt '%.1f' "$s50") ms, p99 $(fmt '%.1f' "$s99") ms, max $(fmt '%.1f' "$smax") ms over $(fmt '%.0f' "$(val screen screen_ms.n)") changes${smiss:+, $smiss not seen}" \
        "p99 ≤ 33.3 ms (two frames)" "$(ratio "$s99" 33.3)" "$(verdict "$s99" "<=" 33.3)"

    local c cc cs
    c=$(med cpu.ratio "${cpu_runs[@]}")
    cc=$(med cpu.control_s "${cpu_runs[@]}") cs=$(med cpu.spin_s "${cpu_runs[@]}")
    row "CPU time, corvane-control at 606 packets/s ÷ corvane-spin, side by side" "$(fmt '%.2f' "$c") (runs: $(all '%.2f' cpu.ratio "${cpu_runs[@]}"); $(fmt '%.1f' "$cc") s against $(fmt '%.1f' "$cs") s over ${cpu_s} s; llvmpipe's threads $(fmt '%.1f' "$(med cpu.control.llvmpipe_s "${cpu_runs[@]}")") s against $(fmt '%.1f' "$(med cpu.spin.llvmpipe_s "${cpu_runs[@]}")") s, main thread $(fmt '%.2f' "$(med cpu.control.main_s "${cpu_runs[@]}")") s against $(fmt '%.2f' "$(med cpu.spin.main_s "${cpu_runs[@]}")") s, acquisition thread $(fmt '%.2f' "$(med cpu.control.reader_s "${cpu_runs[@]}")") s)" \
        "≤ 1.2" "$(ratio "$c" 1.2)" "$(verdict "$c" "<=" 1.2)"

    mem_row "VmRSS growth, 606 packets/s" "$dir/memory_paced.txt" memory.paced "this run"
    mem_row "VmRSS growth, random bytes as fast as the line takes ($(fmt '%.1f' "$(awk -v b="$(val memory_random memory.random.bytes_per_s)" 'BEGIN { print b / 1e6 }')") MB/s)" "$dir/memory_random.txt" memory.random "this run"
    if [ -s "$soak_file" ]; then
        local soak_date
        soak_date=$(awk '$1 == "date" { print $2 }' "$soak_file")
        mem_row "VmRSS growth, 606 packets/s, soak" "$soak_file" memory.paced "make soak, $soak_date"
        mem_row "VmRSS growth, random bytes, after the soak" "$soak_file" memory.random "make soak, $soak_date"
        grep -q '^memory.spin' "$soak_file" &&
            mem_row "corvane-spin beside the soak, for comparison" "$soak_file" memory.spin "make soak, $soak_date"
    else
        row "VmRSS growth, 10-minute soak" "no soak yet (make soak)" "< 1024 KiB" "n/a" ""
    fi

    local j50 j99 jmax jn miss
    j50=$(val cycles cycles.join_ms.p50) j99=$(val cycles cycles.join_ms.p99) jmax=$(val cycles cycles.join_ms.max)
    jn=$(val cycles cycles.join_ms.n) miss=$(val cycles cycles.missed_clicks)
    row "Disconnect clicked while streaming: release of the button to the thread's last line (an upper bound of the join: it includes up to a frame before the panel sees the click)" \
        "p50 $(fmt '%.1f' "$j50") ms, p99 $(fmt '%.1f' "$j99") ms, max $(fmt '%.1f' "$jmax") ms over $(fmt '%.0f' "$jn") cycles${miss:+ ($miss clicks repeated)}" \
        "max < 600 ms" "$(ratio "$jmax" 600)" "$(verdict "$jmax" "<" 600)"
    local i50 i99 imax
    i50=$(val join join_ms.p50) i99=$(val join join_ms.p99) imax=$(val join join_ms.max)
    row "reader_stop in-process while streaming at 606 packets/s (the join itself)" \
        "p50 $(fmt '%.2f' "$i50") ms, p99 $(fmt '%.2f' "$i99") ms, max $(fmt '%.2f' "$imax") ms over $(fmt '%.0f' "$(val join join_ms.n)") cycles" \
        "max < 600 ms" "$(ratio "$imax" 600)" "$(verdict "$imax" "<" 600)"
    local fb fa tb ta
    fb=$(val cycles cycles.fds_before) fa=$(val cycles cycles.fds_after)
    tb=$(val cycles cycles.threads_before) ta=$(val cycles cycles.threads_after)
    row "Open descriptors before and after the cycles" "$fb → $fa" "equal" "—" "$(verdict "$fa" "==" "$fb")"
    row "Threads before and after the cycles" "$tb → $ta" "equal" "—" "$(verdict "$ta" "==" "$tb")"
    local notes=()
    [ "$(verdict "$l99" "<" 1000)" = met ] || [ -z "$l99" ] ||
        notes+=("Wire to console: the acquisition thread alone stays far under the target (the row below it); the rest of the delay comes from sharing the cores with the window's rendering, which llvmpipe does in software with one thread per core.")
    [ "$(verdict "$c" "<=" 1.2)" = met ] || [ -z "$c" ] ||
        notes+=("CPU time: the difference is nearly all llvmpipe's threads rasterising what corvane-control draws and corvane-spin does not (chiefly the panel); the acquisition thread's own share is in the row.")
    [ ${#notes[@]} -eq 0 ] || { echo; for n in "${notes[@]}"; do echo "- $n"; done; }
    if [ ${#failed[@]} -gt 0 ]; then
        echo
        echo "Could not measure: ${failed[*]} (logs in $dir)."
    fi
}

table >"$dir/table.md"
cat "$dir/table.md"
if [ "$mode" = full ]; then
    cp "$dir/table.md" docs/bench.md
    echo "bench.sh: written to docs/bench.md" >&2
fi
if [ ${#failed[@]} -gt 0 ]; then
    echo "bench.sh: could not measure: ${failed[*]}" >&2
    exit 1
fi
