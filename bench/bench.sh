#!/usr/bin/env bash
# The benchmarks' table: the codec under Google Benchmark (bench_codec), then corvane-control
# and the peers a user might pick instead (a tight C reader, a Python reader with pyserial, Dear
# ImGui's official GLFW + OpenGL3 backends) end to end under Xvfb against the emulated board
# (bench_program), corvane-bridge beside a direct line (bench_bridge), and the programs on raylib
# with its defaults beside their own build, beside the bare raylib cube and with each llvmpipe
# thread count (bench_frames), with the machine's load average sampled throughout (machine.txt).
# This script only runs the measurements and collects their figures;
# bench_table puts them beside its table of targets (bench/table_rows.h).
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
table=$BUILD/bench/bench_table
bridge=$BUILD/bench/bench_bridge
codec=$BUILD/bench/bench_codec
frames=$BUILD/bench/bench_frames
dir=$BUILD/bench/$mode
soak_file=$BUILD/bench/soak.txt
rm -rf "$dir"
mkdir -p "$dir"
failed=()

if [ ! -x "$prog" ]; then
    echo "bench.sh: $prog is not built (make build)" >&2
    exit 1
fi

# The measurements need a private /dev for the emulated board. Where none can be made (a user
# where user namespaces are refused) they skip with the reason, as the tests do; not in CI.
if ! why=$("$BUILD/tools/board_emulator" --sequence --count 1 -- true 2>&1); then
    [ "${CI:-}" = true ] && { echo "bench.sh: $why" >&2; exit 1; }
    echo "bench.sh: skipped: $why" >&2
    exit 0
fi

# The machine's load average (1 minute) every 5 s while the bench runs, into FILE; and its
# median, lowest and highest as figures, once the sampler is stopped.
start_load_samples() {
    (while :; do cut -d' ' -f1 /proc/loadavg; sleep 5; done) >"$1" &
    load_sampler=$!
}
load_figures() {
    kill "$load_sampler" 2>/dev/null; wait "$load_sampler" 2>/dev/null
    sort -g "$1" | awk -v cores="$(nproc)" '{ v[NR] = $1 } END {
        if (NR == 0) exit
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        print "load.median " m; print "load.min " v[1]; print "load.max " v[NR]; print "load.cores " cores }'
}

# run NAME ARGS...: one measurement; its figures in $dir/NAME.txt, its progress in NAME.log.
run() {
    run_of "$prog" "$@"
}

# run_of PROGRAM NAME ARGS...: the same for another of the bench's programs.
run_of() {
    local program=$1 name=$2
    shift 2
    echo "  $name: $(basename "$program") $*" >&2
    if ! "$program" "$@" >"$dir/$name.txt" 2>"$dir/$name.log"; then
        failed+=("$name")
        echo "  $name could not measure:" >&2
        tail -n 5 "$dir/$name.log" >&2
    fi
}

#----------------------------------------------------------------------------------
# Soak: memory only, kept for the full table
#----------------------------------------------------------------------------------
if [ "$mode" = soak ]; then
    echo "bench.sh soak: 10 minutes at 606 packets/s (corvane-spin beside it), then 1 minute of random bytes" >&2
    start_load_samples "$dir/load.samples"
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
        load_figures "$dir/load.samples"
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
    mem_s=60 mem_base=10 cycles=1000 joins=1000 binding_s=20 codec_args=()
    bridge_packets=5000 relay_s=3 frames_s=6 frames_rounds=5 syscalls_s=10
    bare_s=10 bare_rounds=5 thread_counts=1,2,3,4,6,nproc
else
    runs="1"
    rate_s=1 search=0 lat100=150 lat606=1200 changes=20 cpu_s=2
    mem_s=3 mem_base=1 cycles=10 joins=100 binding_s=2 codec_args=(--benchmark_min_time=0.05)
    bridge_packets=1500 relay_s=1 frames_s=2 frames_rounds=1 syscalls_s=2
    bare_s=2 bare_rounds=1 thread_counts=2,nproc
fi

echo "bench.sh $mode:" >&2
start_load_samples "$dir/load.samples"
codec_json=$dir/codec.json
if [ -x "$codec" ]; then
    echo "  codec: bench_codec ${codec_args[*]}" >&2
    "$codec" --benchmark_format=json "${codec_args[@]}" >"$codec_json" 2>"$dir/codec.log" || failed+=(codec)
fi
# Each reader's runs in turn, so that the machine's load of the moment falls on all alike.
for i in $runs; do
    for reader in control c c64 python; do
        name=rate$i
        [ $reader = control ] || name=rate_${reader}$i
        run "$name" rate --seconds $rate_s --search $search --reader $reader
    done
done
run latency100 latency --rate 100 --packets $lat100
run latency606 latency --rate 606 --packets $lat606
run latency606_c latency --rate 606 --packets $lat606 --reader c
run latency606_alone latency --rate 606 --packets $lat606 --inprocess 1
run screen screen --changes $changes
for i in $runs; do
    run "cpu$i" cpu --seconds $cpu_s
done
run binding binding --seconds $binding_s
run memory_paced memory --seconds $mem_s --baseline $mem_base --input paced
run memory_random memory --seconds $mem_s --baseline $mem_base --input random
run cycles cycles --count $cycles
run join join --count $joins
# corvane-bridge beside a direct line, and the emulator's own speed
run_of "$bridge" bridge_latency latency --rate 500 --packets $bridge_packets
run_of "$bridge" bridge_relay relay --seconds $relay_s
run_of "$bridge" emulator emulator --seconds $relay_s --rate 1000000
# What the raylib build settings and the console's write-first save, and the frames compared
run_of "$frames" frames_cpu cpu --seconds $frames_s --rounds $frames_rounds
run_of "$frames" bare bare --seconds $bare_s --rounds $bare_rounds
run_of "$frames" threads threads --seconds $frames_s --rounds $frames_rounds --counts $thread_counts
run_of "$frames" syscalls syscalls --seconds $syscalls_s
# BASELINE_CONTROL: another build of corvane-control (an older one) whose frames are compared too.
run_of "$frames" pixels pixels ${BASELINE_CONTROL:+--control "$BASELINE_CONTROL"}
run_of "$bridge" bridge_forms forms --rate 500 --packets $bridge_packets --burst 100000

#----------------------------------------------------------------------------------
# The table: bench_table puts the figures beside its table of targets, corvane-bridge --from's
# rows in a section of their own
#----------------------------------------------------------------------------------
load_figures "$dir/load.samples" >"$dir/machine.txt"
soak_args=()
[ -s "$soak_file" ] && soak_args=(--soak "$soak_file")
if ! "$table" --dir "$dir" --mode "$mode" "${soak_args[@]}" >"$dir/table.md"; then
    failed+=(table)
fi
if [ ${#failed[@]} -gt 0 ]; then
    {
        echo
        echo "Could not measure: ${failed[*]} (logs in $dir)."
    } >>"$dir/table.md"
fi
cat "$dir/table.md"
if [ "$mode" = full ]; then
    cp "$dir/table.md" docs/bench.md
    echo "bench.sh: written to docs/bench.md" >&2
fi
if [ ${#failed[@]} -gt 0 ]; then
    echo "bench.sh: could not measure: ${failed[*]}" >&2
    exit 1
fi
