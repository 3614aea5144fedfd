// The bench's table as data: its targets, and its lines in order, each shown when its `when`
// holds (always when empty) and filled in by bench_table (table.cpp).
//
// A line is Markdown with fields in braces:
//   {%.0f EXPR}         a number in a printf format; "n/a" when it was not measured
//   {list %.0f RUN:KEY} a figure of each run of a repeated measurement, RUN1, RUN2, ...
//   {text RUN:KEY}      a figure as it was written (the soak's date)
//   {target NAME}       a target's text
//   {verdict EXPR NAME} met, **missed** or not measured, against a target
//   {verdict= A B}      the same, A against B, when B was measured
//   {limit W R|who|not who}  who set a rate's limit, from the busy shares of writer and reader
//   {lines}             whether the board's lines were the bench's own
//   {if EXPR} ... {else} ... {end}
// An expression is in prefix form: RUN:KEY a figure (NaN when missing), RUN*:KEY the median and
// RUN+:KEY the sum over the runs, target:NAME a target's value, numbers, nan, and
//   / A B (NaN unless both were measured and B is not 0), * + - min round A B,
//   == > < >= and or A B, not A, has A, ? C A B, meets A TARGET, run NAME (its figures exist).
// Truth is measured and not 0.
#pragma once

// The rows are laid out by hand, one table line to a row, as the page shows them.
// clang-format off

// The targets. The table reports figures against them; nothing fails on a missed one.
struct Target {
    const char *name;
    const char *op;  // how the figure must compare with value: ">=", "<", "<=", "=="
    double value;
    const char *text;
};

constexpr Target TARGETS[] = {
    {"codec", ">=", 200, "≥ 200 MB/s"},
    {"rate", ">=", 100000, "≥ 100,000 packets/s"},
    {"latency606", "<", 1000, "p99 < 1000 µs"},
    {"screen", "<=", 33.3, "p99 ≤ 33.3 ms (two frames)"},
    {"cpu", "<=", 1.2, "≤ 1.2"},
    {"memory", "<", 1024, "< 1024 KiB"},
    {"join", "<", 600, "max < 600 ms"},
    // Against the peers a user might pick instead.
    {"rate_vs_c", ">=", 1.0, "≥ 1.0 (≥ 300,000 packets/s on this machine)"},
    {"rate_absolute", ">=", 300000, ""},
    {"reader_cpu_vs_c", "<=", 1.3, "≤ 1.3"},
    {"console_p99_vs_c", "<=", 1.1, "≤ 1.1"},
    {"binding_vs_official", "<=", 1.05, "≤ 1.05"},
    // What corvane-control costs beyond a bare raylib cube, and its pacing (bench_frames, the soak)
    {"control_vs_bare", "<=", 1.5, "≤ 1.5"},
    {"fps_10min", ">=", 59.95, "≥ 59.95 frames/s"},
    // What the raylib build settings and the console's write-first save (bench_frames)
    {"control_after_vs_before", "<=", 0.8, "≤ 0.8"},
    {"syscalls_vs_c", "<=", 1.05, "1.0 (within 5 %, the packets around strace's attach and detach)"},
    {"pixels", "==", 0, "identical"},
    // corvane-bridge, and the emulator that feeds every measurement
    {"bridge_added_p99", "<=", 100, "p99 added ≤ 100 µs"},
    {"bridge_relay", ">=", 100000, "≥ 100,000 packets/s"},
    {"emulator", ">=", 300000, "≥ 300,000 packets/s, paced and burst"},
};

// After the machine's line, above the table.
constexpr const char *MACHINE_NOTE =
    "The programs render with Mesa's llvmpipe under Xvfb. The board is a pseudo-terminal fed by\n"
    "the emulator's stream, packet k carrying w = k mod 2^24 and x = k div 2^24. At 115200 baud (8N1) the line carries at most\n"
    "606 packets of 19 bytes a second, one packet taking 1.65 ms. Medians of the runs are quoted\n"
    "where several were made. The bench reports; it does not fail on a missed target.\n";

struct Line {
    const char *when;
    const char *text;
};

// ---- what several lines share ----------------------------------------------------------------
// bench_codec's benchmark B: its figure in MB/s, and the cell.
#define CODEC_BPS(b) "codec:" b ".bytes_per_second"
#define CODEC_MBS(b) "round / " CODEC_BPS(b) " 1e6"
#define CODEC_CELL(b)                                                                                              \
    "{%.0f " CODEC_MBS(b) "} MB/s, {if >= codec:" b ".packets 1e5}{%.1f / codec:" b ".packets 1e6} M {else}{%.0f " \
    "codec:" b ".packets} {end}packets/s"

// The lossless burst rate of a reader over its runs (RUN1, ...), and that rate only when none was lost.
#define RATE(run) run "*:rate.burst_pps"
#define LOST(run) run "+:rate.burst_lost"
#define LOSSLESS(run) "? == " LOST(run) " 0 " RATE(run) " nan"
// The emulator's thread, not the reader, set the limit: busy all the time while the reader was not.
#define EMULATOR_SET(run) "and has " run "*:rate.burst_writer_busy and > " run "*:rate.burst_writer_busy 0.9 < " run "*:rate.burst_reader_busy 0.9"
#define BUSY(run, who) "{%.0f * 100 " run "*:rate.burst_" who "_busy}%"

#define PEER_RATE(label, run)                                                                                          \
    {"", "| Highest lossless rate, " label " | {%.0f " RATE(run) "} packets/s (runs: {list %.0f " run                    \
         ":rate.burst_pps}; {%g rate*:rate.burst_seconds} s each, burst{if == " LOST(run) " 0}, none lost{else}, **{%.0f " \
         LOST(run) "} lost or out of order**{end}; the emulator's thread busy " BUSY(run, "writer") ", the reader "       \
         BUSY(run, "reader") ") | — | — | {limit " run "*:rate.burst_writer_busy " run "*:rate.burst_reader_busy|the reader|the reader} |"}

// Wire to console line of a latency run at a rate.
#define LATENCY(run, rate)                                                                                           \
    "p50 {%.0f " run ":latency." rate "_us.p50} µs, p99 {%.0f " run ":latency." rate "_us.p99} µs, max {%.0f " run \
    ":latency." rate "_us.max} µs over {%.0f " run ":latency." rate "_us.n} packets{if " run ":latency." rate        \
    ".lost}, **{%.0f " run ":latency." rate ".lost} lost**{end}"

// VmRSS growth of a memory run, its figures under P; shown when `when` holds.
#define MEMORY(when, label, run, p, run_label)                                                                        \
    {"and " when " not has " run ":" p ".growth_kib", "| " label " | not measured | {target memory} | n/a | " run_label " |"}, \
    {"and " when " and has " run ":" p ".growth_kib has " run ":" p ".ended_at_s",                                     \
     "| " label " | **the program ended on its own after {%g " run ":" p ".ended_at_s} s, exit status {%g " run ":" p    \
     ".exit_status}**; peak growth before that {%+.0f " run ":" p ".peak_growth_kib} KiB | {target memory} | n/a | "     \
     "not measured, " run_label " |"},                                                                                \
    {"and " when " and has " run ":" p ".growth_kib not has " run ":" p ".ended_at_s",                                 \
     "| " label " | {%+.0f " run ":" p ".growth_kib} KiB from {%.0f " run ":" p ".baseline_s} s to {%.0f " run ":" p     \
     ".seconds} s (peak {%+.0f " run ":" p ".peak_growth_kib} KiB{if has " run ":" p                                    \
     ".second_half_growth_kib}, {%+.0f " run ":" p ".second_half_growth_kib} KiB in the second half{end}; VmRSS {%.1f / " \
     run ":" p ".rss_base_kib 1024} MiB at {%.0f " run ":" p ".baseline_s} s) | {target memory} | {%.2f / " run ":" p    \
     ".growth_kib target:memory} | {verdict " run ":" p ".peak_growth_kib memory}, " run_label "{if has " run ":" p         \
     ".stack_mapping_kib}; measured from the second after the raylib and Mesa stack's one-time mapping of {%.0f " run   \
     ":" p ".stack_mapping_kib} KiB at {%g " run ":" p ".stack_mapping_at_s} s{end} |"}

// bench_frames' CPU per frame of a program (control, spin) on raylib build B.
#define FRAMES(b, program) "frames_cpu:frames." b "." program
#define FRAMES_ON(b, program)                                                                                     \
    "{%.2f " FRAMES(b, program) ".ms_per_frame} ms at {%.1f " FRAMES(b, program) ".fps} frames/s ({%.0f * 100 " \
    FRAMES(b, program) ".cores}% of a core)"
#define FRAMES_ROW(program, label)                                                                                     \
    {"not has frames_cpu:frames.not_built",                                                                            \
     "| CPU per frame, " label ": raylib's defaults → no stencil buffer → and sleeping pacing (the programs' build), "  \
     "side by side in turns | " FRAMES_ON("defaults", program) " → " FRAMES_ON("no_stencil", program) " → "            \
     FRAMES_ON("own", program) "; each change {%.2f / " FRAMES("no_stencil", program) ".ms_per_frame " FRAMES("defaults", program) \
     ".ms_per_frame}× and {%.2f / " FRAMES("own", program) ".ms_per_frame " FRAMES("no_stencil", program)                 \
     ".ms_per_frame}× (medians of {%.0f frames_cpu:frames.rounds} rounds of {%g frames_cpu:frames.seconds} s) | — | — |  |"}

// bench_frames threads: corvane-control with LP_NUM_THREADS set to count.
#define THREADS(count) "threads:threads." count
#define THREADS_CELL(label, count)                                                                                 \
    "{if has " THREADS(count) ".ms_per_frame}" label ": {%.2f " THREADS(count) ".ms_per_frame} ms at {%.1f " THREADS(count) \
    ".fps} frames/s, p99 interval {%.1f " THREADS(count) ".p99_interval_ms} ms; {end}"

#define FORM_ROW(form)                                                                                                 \
    {"has bridge_forms:bridge_forms." form ".added.p50_us",                                                            \
     "| " form " | {%+.0f bridge_forms:bridge_forms." form ".added.p50_us} / {%+.0f bridge_forms:bridge_forms." form     \
     ".added.p99_us} µs ({%.0f bridge_forms:bridge_forms." form ".lost} lost) | {%.2f bridge_forms:bridge_forms." form  \
     ".cpu_per_reading_us} µs ({%.2f bridge_forms:bridge_forms." form ".binary.cpu_per_reading_us} µs) | {%.0f "        \
     "bridge_forms:bridge_forms." form ".decode_ns_per_reading} ns |"}

#define L99 "latency606:latency.606_us.p99"
#define LATENCY_MISSED "and has " L99 " not meets " L99 " latency606"
#define CPU_MISSED "and has cpu*:cpu.ratio not meets cpu*:cpu.ratio cpu"
#define Q_SYSCALLS "syscalls:syscalls.ratio"
#define Q_READER_CPU "/ cpu*:cpu.control.reader_per_10k_ms cpu*:cpu.c_reader_per_10k_ms"
#define Q_CONSOLE "/ " L99 " latency606_c:latency.606_us.p99"
#define Q_RATE_VS_C "/ " LOSSLESS("rate") " " LOSSLESS("rate_c")
#define Q_FRAMES "/ " FRAMES("own", "control") ".ms_per_frame " FRAMES("defaults", "control") ".ms_per_frame"
#define Q_BARE "bare:bare.control_ratio"
#define SOAK_FPS "soak:memory.paced.fps"
#define BRIDGE_ADDED "bridge_latency:bridge_latency.added.p99_us"
#define RELAY "bridge_relay:bridge_relay.bridge.packets_per_s"
#define EMULATOR_PACED "emulator:emulator.paced.packets_per_s"
#define EMULATOR_BURST "emulator:emulator.burst.packets_per_s"

// ---- the table -------------------------------------------------------------------------------
constexpr Line LINES[] = {
    {"", "| Measurement | Figure | Target | Figure / target | Verdict, run |"},
    {"", "| --- | --- | --- | --- | --- |"},
    {"", "| The board's lines | {lines} | — | — |  |"},
    {"has machine:load.median",
     "| The machine's load average (1 minute) over the run | median {%.1f machine:load.median}, from {%.1f "
     "machine:load.min} to {%.1f machine:load.max}, on {%g machine:load.cores} cores | — | — |  |"},

    {"has " CODEC_BPS("BM_CleanStream"),
     "| Codec, clean stream (64-byte reads) | " CODEC_CELL("BM_CleanStream") " | {target codec} | {%.2f / " CODEC_MBS(
         "BM_CleanStream") " target:codec} | {verdict " CODEC_MBS("BM_CleanStream") " codec} |"},
    {"not has " CODEC_BPS("BM_CleanStream"), "| Codec, clean stream (64-byte reads) | not built | {target codec} | n/a |  |"},
    {"has " CODEC_BPS("BM_StrayByteAfterEachPacket"),
     "| Codec, a stray byte after every packet | " CODEC_CELL("BM_StrayByteAfterEachPacket") " | — | — |  |"},
    {"not has " CODEC_BPS("BM_StrayByteAfterEachPacket"), "| Codec, a stray byte after every packet | not built | — | n/a |  |"},
    {"has " CODEC_BPS("BM_RandomBytes"), "| Codec, random bytes | " CODEC_CELL("BM_RandomBytes") " | — | — |  |"},
    {"not has " CODEC_BPS("BM_RandomBytes"), "| Codec, random bytes | not built | — | n/a |  |"},

    {"", "| Highest lossless rate, end to end | {%.0f " RATE("rate") "} packets/s, {%.0f / " RATE("rate") " 606.3} × the "
         "line's limit (runs: {list %.0f rate:rate.burst_pps}; {%g rate*:rate.burst_seconds} s each, burst, every line in "
         "order{if == " LOST("rate") " 0}, none lost){else}, **{%.0f " LOST("rate") "} lost or out of order**){end} | "
         "{target rate} | {%.2f / " RATE("rate") " target:rate} | {verdict " LOSSLESS("rate") " rate}{if " EMULATOR_SET("rate") "}; the emulator sets this limit, not the program{end} |"},
    {"", "| Paced at 100,000 packets/s | the emulator's thread offers {%.0f rate*:rate.paced100k_pps}/s, busy {%.0f * 100 "
         "rate*:rate.paced100k_writer_busy}% (the acquisition thread {%.0f * 100 rate*:rate.paced100k_reader_busy}%); "
         "{%.0f rate+:rate.paced100k_lost} lost, every line within {%.1f rate*:rate.paced100k_max_lag_ms} ms{if == "
         "rate*:rate.search 1}; highest paced rate held: {%.0f rate*:rate.paced_pass_pps}/s{if == "
         "rate*:rate.paced_fail_by_emulator 1} (the emulator could not pace {%.0f rate*:rate.paced_fail_pps}/s){end}{end} "
         "| — | — | {limit rate*:rate.paced100k_writer_busy rate*:rate.paced100k_reader_busy|the acquisition thread|the program} |"},

    {"", "| Wire to console line at 100 packets/s | " LATENCY("latency100", "100") " | — | — |  |"},
    {"", "| Wire to console line at 606 packets/s | " LATENCY("latency606", "606") " | {target latency606} | {%.2f / " L99
         " target:latency606} | {verdict " L99 " latency606} |"},
    {"", "| The same, the acquisition thread alone (in-process, no window, no pipe) | p50 {%.0f "
         "latency606_alone:latency_inprocess.606_us.p50} µs, p99 {%.0f latency606_alone:latency_inprocess.606_us.p99} µs, "
         "max {%.0f latency606_alone:latency_inprocess.606_us.max} µs over {%.0f "
         "latency606_alone:latency_inprocess.606_us.n} packets | — | — | what the window's rendering adds is the difference |"},

    {"", "| Wire to screen (first frame showing a new orientation) | p50 {%.1f screen:screen_ms.p50} ms, p99 {%.1f "
         "screen:screen_ms.p99} ms, max {%.1f screen:screen_ms.max} ms over {%.0f screen:screen_ms.n} changes{if has "
         "screen:screen.missed}, {%.0f screen:screen.missed} not seen{end} | {target screen} | {%.2f / screen:screen_ms.p99 "
         "target:screen} | {verdict screen:screen_ms.p99 screen} |"},

    {"", "| CPU time, corvane-control at 606 packets/s ÷ corvane-spin, side by side | {%.2f cpu*:cpu.ratio} (runs: {list "
         "%.2f cpu:cpu.ratio}; {%.1f cpu*:cpu.control_s} s against {%.1f cpu*:cpu.spin_s} s over {%g cpu*:cpu.seconds} s; "
         "llvmpipe's threads {%.1f cpu*:cpu.control.llvmpipe_s} s against {%.1f cpu*:cpu.spin.llvmpipe_s} s, main thread "
         "{%.2f cpu*:cpu.control.main_s} s against {%.2f cpu*:cpu.spin.main_s} s, acquisition thread {%.2f "
         "cpu*:cpu.control.reader_s} s) | {target cpu} | {%.2f / cpu*:cpu.ratio target:cpu} | {verdict cpu*:cpu.ratio cpu} |"},

    MEMORY("1", "VmRSS growth, 606 packets/s", "memory_paced", "memory.paced", "this run"),
    MEMORY("1", "VmRSS growth, random bytes as fast as the line takes ({%.1f / memory_random:memory.random.bytes_per_s 1e6} MB/s)",
           "memory_random", "memory.random", "this run"),
    MEMORY("run soak", "VmRSS growth, 606 packets/s, soak", "soak", "memory.paced", "make soak, {text soak:date}"),
    MEMORY("run soak", "VmRSS growth, random bytes, after the soak", "soak", "memory.random", "make soak, {text soak:date}"),
    MEMORY("and run soak has soak:memory.spin.growth_kib", "corvane-spin beside the soak, for comparison", "soak",
           "memory.spin", "make soak, {text soak:date}"),
    {"not run soak", "| VmRSS growth, 10-minute soak | no soak yet (make soak) | {target memory} | n/a |  |"},
    {"and run soak has " SOAK_FPS,
     "| Frames a second over the 10-minute soak, corvane-control at 606 packets/s | {%.3f " SOAK_FPS "} ({%.0f "
     "soak:memory.paced.frames} frames after the first {%g soak:memory.paced.frames_from_s} s; intervals p99 {%.1f "
     "soak:memory.paced.p99_interval_ms} ms, longest {%.1f soak:memory.paced.max_interval_ms} ms, shortest {%.1f "
     "soak:memory.paced.min_interval_ms} ms, {%.0f soak:memory.paced.bursts} under half a period{if has "
     "soak:load.median}; load average median {%.1f soak:load.median}, from {%.1f soak:load.min} to {%.1f "
     "soak:load.max}{end}) | {target fps_10min} | {%.3f / " SOAK_FPS " target:fps_10min} | {verdict " SOAK_FPS
     " fps_10min}, make soak, {text soak:date} |"},
    {"or not run soak not has " SOAK_FPS,
     "| Frames a second over the 10-minute soak | not measured (make soak) | {target fps_10min} | n/a |  |"},

    {"", "| Disconnect clicked while streaming: release of the button to the thread's last line (an upper bound of the "
         "join: it includes up to a frame before the panel sees the click) | p50 {%.1f cycles:cycles.join_ms.p50} ms, p99 "
         "{%.1f cycles:cycles.join_ms.p99} ms, max {%.1f cycles:cycles.join_ms.max} ms over {%.0f cycles:cycles.join_ms.n} "
         "cycles{if has cycles:cycles.missed_clicks} ({%.0f cycles:cycles.missed_clicks} clicks repeated){end} | {target "
         "join} | {%.2f / cycles:cycles.join_ms.max target:join} | {verdict cycles:cycles.join_ms.max join} |"},
    {"", "| reader_stop in-process while streaming at 606 packets/s (the join itself) | p50 {%.2f join:join_ms.p50} ms, "
         "p99 {%.2f join:join_ms.p99} ms, max {%.2f join:join_ms.max} ms over {%.0f join:join_ms.n} cycles | {target join} "
         "| {%.2f / join:join_ms.max target:join} | {verdict join:join_ms.max join} |"},
    {"", "| Open descriptors before and after the cycles | {%g cycles:cycles.fds_before} → {%g cycles:cycles.fds_after} | "
         "equal | — | {verdict= cycles:cycles.fds_after cycles:cycles.fds_before} |"},
    {"", "| Threads before and after the cycles | {%g cycles:cycles.threads_before} → {%g cycles:cycles.threads_after} | "
         "equal | — | {verdict= cycles:cycles.threads_after cycles:cycles.threads_before} |"},

    // The peers, side by side in the same run.
    PEER_RATE("the tight C reader", "rate_c"),
    PEER_RATE("the tight C reader with corvane-control's 64-byte reads", "rate_c64"),
    PEER_RATE("the Python reader with pyserial", "rate_python"),
    {"", "| Lossless rate, corvane-control ÷ the C reader | {%.2f " Q_RATE_VS_C "} ({%.0f " RATE("rate") "} against {%.0f "
         RATE("rate_c") "} packets/s) | {target rate_vs_c} | {%.2f / " Q_RATE_VS_C " target:rate_vs_c} | {verdict "
         Q_RATE_VS_C " rate_vs_c}{if has " Q_RATE_VS_C "}; {%.0f " RATE("rate") "} packets/s against {%.0f "
         "target:rate_absolute}: {verdict " RATE("rate") " rate_absolute}{end}{if " EMULATOR_SET("rate_c") "}; the "
         "emulator, not the C reader, sets the C reader's figure{end} |"},
    {"", "| Lossless rate, corvane-control ÷ the C reader with the same 64-byte reads | {%.2f / " LOSSLESS("rate") " "
         LOSSLESS("rate_c64") "} ({%.0f " RATE("rate") "} against {%.0f " RATE("rate_c64") "} packets/s) | — | — | the C "
         "reader above reads up to 64 KiB at a time; corvane-control's read buffer is 64 bytes |"},
    {"", "| CPU of the acquisition thread per 10,000 packets at 606 packets/s ÷ the C reader's, side by side | {%.2f "
         Q_READER_CPU "} ({%.1f cpu*:cpu.control.reader_per_10k_ms} ms against {%.1f cpu*:cpu.c_reader_per_10k_ms} ms; "
         "runs: {list %.1f cpu:cpu.control.reader_per_10k_ms} against {list %.1f cpu:cpu.c_reader_per_10k_ms}) | {target "
         "reader_cpu_vs_c} | {%.2f / " Q_READER_CPU " target:reader_cpu_vs_c} | {verdict " Q_READER_CPU " reader_cpu_vs_c} |"},
    {"", "| Wire to console line at 606 packets/s, the C reader beside corvane-spin | " LATENCY("latency606_c", "606")
         " | — | — | the same rendering load as corvane-control's own |"},
    {"", "| Wire-to-console p99 at 606 packets/s while rendering ÷ the C reader's beside corvane-spin | {%.2f " Q_CONSOLE
         "} ({%.0f " L99 "} µs against {%.0f latency606_c:latency.606_us.p99} µs) | {target console_p99_vs_c} | {%.2f / "
         Q_CONSOLE " target:console_p99_vs_c} | {verdict " Q_CONSOLE " console_p99_vs_c} |"},
    {"has binding:binding.not_built",
     "| CPU per frame, our binding ÷ Dear ImGui's official GLFW + OpenGL3 backends | not built (no backend sources or "
     "GLFW in the dependency cache) | {target binding_vs_official} | n/a | not measured |"},
    {"not has binding:binding.not_built",
     "| CPU per frame, our binding ÷ Dear ImGui's official GLFW + OpenGL3 backends, the panel with 200 history lines, "
     "raylib's pacing included, both with the programs' llvmpipe thread count, side by side | {%.2f binding:binding.ratio} ({%.2f binding:binding.ours_ms_per_frame} ms "
     "against {%.2f binding:binding.official_ms_per_frame} ms a frame at {%.1f binding:binding.ours_fps} and {%.1f "
     "binding:binding.official_fps} frames/s over {%g binding:binding.seconds} s; llvmpipe's threads {%.2f "
     "binding:binding.ours_llvmpipe_ms_per_frame} ms against {%.2f binding:binding.official_llvmpipe_ms_per_frame} ms; the "
     "empty frame {%.2f binding:binding_empty.ratio}, {%.2f binding:binding_empty.ours_ms_per_frame} ms against {%.2f "
     "binding:binding_empty.official_ms_per_frame} ms) | {target binding_vs_official} | {%.2f / binding:binding.ratio "
     "target:binding_vs_official} | {verdict binding:binding.ratio binding_vs_official} |"},

    // bench_frames: corvane-control beside the bare raylib cube, and with each llvmpipe thread count
    {"not has " Q_BARE, "| CPU per frame, corvane-control at 606 packets/s ÷ the bare raylib cube | not measured | {target "
     "control_vs_bare} | n/a |  |"},
    {"has " Q_BARE,
     "| CPU per frame, corvane-control at 606 packets/s ÷ the bare raylib cube (the caption and the cube drawn once, on "
     "raylib as InitWindow leaves it: bench/peers/bare_cube.cpp), side by side | {%.2f " Q_BARE "} ({if has "
     "bare:bare.control_ratio_low}rounds {%.2f bare:bare.control_ratio_low} to {%.2f bare:bare.control_ratio_high}; {end}"
     "{%.2f bare:bare.control.ms_per_frame} ms against {%.2f bare:bare.cube.ms_per_frame} ms a frame at {%.1f "
     "bare:bare.control.fps} and {%.1f bare:bare.cube.fps} frames/s; llvmpipe's threads {%.2f "
     "bare:bare.control.llvmpipe_ms_per_frame} against {%.2f bare:bare.cube.llvmpipe_ms_per_frame} ms, main thread {%.2f "
     "bare:bare.control.main_ms_per_frame} against {%.2f bare:bare.cube.main_ms_per_frame} ms, acquisition thread {%.2f "
     "bare:bare.control.reader_ms_per_frame} ms; corvane-spin ÷ the cube {%.2f bare:bare.spin_ratio}; medians of {%.0f "
     "bare:bare.rounds} rounds of {%g bare:bare.seconds} s) | {target control_vs_bare} | {%.2f / " Q_BARE
     " target:control_vs_bare} | {verdict " Q_BARE " control_vs_bare} |"},
    {"has threads:threads.rounds",
     "| CPU per frame of corvane-control at 606 packets/s by llvmpipe's thread count (LP_NUM_THREADS), in turns; the "
     "programs choose {%g threads:threads.chosen} | " THREADS_CELL("1", "1") THREADS_CELL("2", "2") THREADS_CELL("3", "3")
     THREADS_CELL("4", "4") THREADS_CELL("6", "6") THREADS_CELL("a thread a core, llvmpipe's own choice", "nproc")
     "medians of {%.0f threads:threads.rounds} rounds of {%g threads:threads.seconds} s | — | — |  |"},

    // bench_frames: the programs on raylib with its defaults, with the stencil-free window alone
    // and on their own build; the acquisition thread's system calls; the frames compared.
    {"has frames_cpu:frames.not_built",
     "| CPU per frame on each raylib build | not measured: no raylib with its defaults in the dependency cache | — | n/a |  |"},
    FRAMES_ROW("control", "corvane-control at 606 packets/s"),
    FRAMES_ROW("spin", "corvane-spin"),
    {"not has frames_cpu:frames.not_built",
     "| CPU per frame, corvane-control at 606 packets/s, the programs' raylib build ÷ raylib's defaults | {%.2f " Q_FRAMES
     "} | {target control_after_vs_before} | {%.2f / " Q_FRAMES " target:control_after_vs_before} | {verdict " Q_FRAMES
     " control_after_vs_before} |"},
    {"or has syscalls:syscalls.not_measured not has " Q_SYSCALLS,
     "| System calls per packet at 606 packets/s, the acquisition thread ÷ the C reader | not measured (no strace, or "
     "ptrace refused) | {target syscalls_vs_c} | n/a | not measured |"},
    {"and not has syscalls:syscalls.not_measured has " Q_SYSCALLS,
     "| System calls per packet at 606 packets/s, the acquisition thread ÷ the C reader, side by side (strace -c) | {%.2f "
     Q_SYSCALLS "} ({%.2f syscalls:syscalls.control.per_packet} against {%.2f syscalls:syscalls.c_reader.per_packet} over "
     "{%.0f syscalls:syscalls.control.packets} packets) | {target syscalls_vs_c} | {%.2f " Q_SYSCALLS "} | {verdict "
     Q_SYSCALLS " syscalls_vs_c} |"},
    {"has pixels:pixels.not_built",
     "| Pixels of corvane-control's frame on the programs' raylib build against raylib's defaults | not compared: no "
     "raylib with its defaults | {target pixels} | n/a | not measured |"},
    {"not has pixels:pixels.not_built",
     "| Pixels of corvane-control's frame against raylib's defaults: no stencil buffer, and the programs' build | {%.0f "
     "pixels:pixels.no_stencil.differing} and {%.0f pixels:pixels.own.differing} of {%.0f pixels:pixels.compared} differ "
     "({%.0f pixels:pixels.orientations} orientations) | {target pixels} | — | {verdict + pixels:pixels.no_stencil.differing "
     "pixels:pixels.own.differing pixels} |"},
    {"has pixels:pixels.other.compared",
     "| Pixels of corvane-control's frames against another build's (BASELINE_CONTROL), a tumble's full history and one "
     "with wide lines out of view | {%.0f pixels:pixels.other.differing} of {%.0f pixels:pixels.other.compared} differ | "
     "{target pixels} | — | {verdict pixels:pixels.other.differing pixels} |"},
    {"not has pixels:pixels.other.compared",
     "| Pixels of corvane-control's frames against another build's | not compared (BASELINE_CONTROL=PATH make bench) | "
     "{target pixels} | n/a |  |"},

    // corvane-bridge, and the emulator that feeds every measurement
    {"", "| Wire to console line at 500 packets/s through corvane-bridge, added to a direct line beside it | p99 +{%.0f "
         BRIDGE_ADDED "} µs, p50 +{%.0f bridge_latency:bridge_latency.added.p50_us} µs (direct p50 {%.0f "
         "bridge_latency:bridge_latency.direct.p50_us} µs, p99 {%.0f bridge_latency:bridge_latency.direct.p99_us} µs; "
         "bridged p50 {%.0f bridge_latency:bridge_latency.bridge.p50_us} µs, p99 {%.0f "
         "bridge_latency:bridge_latency.bridge.p99_us} µs; {%.0f + bridge_latency:bridge_latency.direct.lost "
         "bridge_latency:bridge_latency.bridge.lost} lost) | {target bridge_added_p99} | {%.2f / " BRIDGE_ADDED
         " target:bridge_added_p99} | {verdict " BRIDGE_ADDED " bridge_added_p99} |"},
    {"", "| Highest lossless relay rate through corvane-bridge, every byte checked | {%.0f " RELAY "} packets/s ({%.0f "
         "bridge_relay:bridge_relay.bridge.lost} lost; a direct line {%.0f bridge_relay:bridge_relay.direct.packets_per_s} "
         "packets/s) | {target bridge_relay} | {%.2f / " RELAY " target:bridge_relay} | {verdict ? == "
         "bridge_relay:bridge_relay.bridge.lost 0 " RELAY " nan bridge_relay} |"},
    {"", "| The board emulator alone, a time kept for each packet | paced at 1,000,000/s: {%.0f " EMULATOR_PACED "} "
         "packets/s; burst: {%.0f " EMULATOR_BURST "} packets/s | {target emulator} | {%.2f / min " EMULATOR_PACED " "
         EMULATOR_BURST " target:emulator} | {verdict ? and has " EMULATOR_PACED " has " EMULATOR_BURST " min "
         EMULATOR_PACED " " EMULATOR_BURST " nan emulator} |"},

    // What a missed target comes from, where it is known.
    {"or " LATENCY_MISSED " " CPU_MISSED, ""},
    {LATENCY_MISSED,
     "- Wire to console: the acquisition thread alone stays far under the target (the row below it); the rest of the "
     "delay comes from sharing the cores with the window's rendering, which llvmpipe does in software."},
    {CPU_MISSED,
     "- CPU time: the difference is nearly all llvmpipe's threads rasterising what corvane-control draws and "
     "corvane-spin does not (chiefly the panel); the acquisition thread's own share is in the row."},

    // How the frames' figures are made, for a run by hand
    {"run bare", ""},
    {"run bare", "### The frames' figures by hand"},
    {"run bare", ""},
    {"run bare",
     "Each program runs in an Xvfb of its own; CPU time comes from /proc, the frames from bench/peers/frame_counter.c "
     "preloaded (it counts and times each swap), and the figures are medians of paired rounds, the programs side by side "
     "or in turns within a round, so that the machine's load of the moment falls on all alike."},
    {"run bare", ""},
    {"run bare", "```sh"},
    {"run bare", "build/bench/bench_frames bare --seconds 10 --rounds 5        # corvane-control, corvane-spin and the bare cube, side by side"},
    {"run bare", "build/bench/bench_frames threads --seconds 6 --rounds 5 --counts 1,2,3,4,6,nproc   # LP_NUM_THREADS in turns"},
    {"run bare", "build/bench/bench_frames compare --control OTHER --seconds 6 --rounds 4   # another build beside this one, a board each"},
    {"run bare", "build/bench/bench_frames pixels --control OTHER             # its frames against this one's, pixel for pixel"},
    {"run bare", "build/bench/bench_program binding --seconds 20              # our binding beside Dear ImGui's official backends"},
    {"run bare", "make soak                                                   # 10 minutes: memory and frames a second"},
    {"run bare", "```"},

    // corvane-bridge --from, in a section of its own
    {"run bridge_forms", ""},
    {"run bridge_forms", "### corvane-bridge --from, each form beside binary (both bridged)"},
    {"run bridge_forms", ""},
    {"run bridge_forms", "| form | added latency p50 / p99 | bridge CPU per reading (binary) | decoder alone |"},
    {"run bridge_forms", "|---|---|---|---|"},
    FORM_ROW("teapot"),
    FORM_ROW("text"),
    FORM_ROW("ypr"),
};
// clang-format on
