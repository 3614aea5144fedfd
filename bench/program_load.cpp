// bench_program's measurements of the load the programs put on the machine: CPU time beside
// corvane-spin and the C reader, VmRSS while streaming, and the panel on our binding beside
// Dear ImGui's official backends.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "frames.h"
#include "packet.h"
#include "program.h"
#include "proc.h"
#include "scene.h"
#include "support.h"

//----------------------------------------------------------------------------------
// cpu: corvane-control at the line's rate next to corvane-spin, over the same wall time; and
// beside them, the C reader on a board of its own at the same rate
//----------------------------------------------------------------------------------

int commandCpu(double seconds, const std::string &control_path)
{
    Rig rig, peer;
    if (!plug(rig) || !plug(peer, SECOND_PORT_PATH)) return 1;
    if (!startProgram(rig.program, control_path.c_str(), false) || !startProgram(rig.beside, CORVANE_SPIN, false) ||
        !startReader(peer.program, "c", SECOND_PORT_PATH, false))
        return 1;
    Program &control = rig.program, &spin = rig.beside, &c_reader = peer.program;
    const pid_t control_pid = control.session.child.pid, spin_pid = spin.session.child.pid;

    rig.stream.keepTimes = peer.stream.keepTimes = false;
    rig.stream.options.rate = peer.stream.options.rate = LINE_RATE;
    startStream(rig.stream, rig.board);
    startStream(peer.stream, peer.board);
    sleepMs(2000);  // past both programs' start

    const std::int64_t t0 = nowNs();
    const double c0 = cpuSeconds(control_pid), s0 = cpuSeconds(spin_pid),
                 r0 = mainThreadCpu(c_reader.session.child.pid);
    std::map<std::string, double> control0 = threadCpu(control_pid), spin0 = threadCpu(spin_pid);
    const long long lines0 = control.console.readingCount.load(), peer_lines0 = c_reader.console.readingCount.load();
    sleepMs(seconds * 1000);
    const double c1 = cpuSeconds(control_pid), s1 = cpuSeconds(spin_pid),
                 r1 = mainThreadCpu(c_reader.session.child.pid);
    std::map<std::string, double> control1 = threadCpu(control_pid), spin1 = threadCpu(spin_pid);
    const double wall = double(nowNs() - t0) / 1e9;
    const long long lines = control.console.readingCount.load() - lines0;
    const long long peer_lines = c_reader.console.readingCount.load() - peer_lines0;

    figure("cpu.seconds", seconds);
    figure("cpu.wall_s", wall);
    figure("cpu.control_s", c1 - c0);
    figure("cpu.spin_s", s1 - s0);
    figure("cpu.ratio", s1 > s0 ? (c1 - c0) / (s1 - s0) : 0);
    figure("cpu.lines_per_s", double(lines) / wall);
    // Threads that end within the window drop out of the groups: the totals above are exact.
    for (const auto &group : control1)
        figure(("cpu.control." + group.first + "_s").c_str(), group.second - control0[group.first]);
    for (const auto &group : spin1)
        figure(("cpu.spin." + group.first + "_s").c_str(), group.second - spin0[group.first]);
    const double reader_s = control1["reader"] - control0["reader"];
    figure("cpu.c_reader_s", r1 - r0);
    figure("cpu.c_reader_lines_per_s", double(peer_lines) / wall);
    if (lines > 0) figure("cpu.control.reader_per_10k_ms", 1e3 * reader_s / double(lines) * 1e4);
    if (peer_lines > 0) figure("cpu.c_reader_per_10k_ms", 1e3 * (r1 - r0) / double(peer_lines) * 1e4);
    note("over %.1f s: control %.2f s, spin %.2f s of CPU, %lld readings; acquisition thread %.3f s, the C reader "
         "%.3f s for %lld readings",
         wall, c1 - c0, s1 - s0, lines, reader_s, r1 - r0, peer_lines);
    return 0;
}

//----------------------------------------------------------------------------------
// memory: VmRSS every second while the board streams, and the frames swapped meanwhile
//----------------------------------------------------------------------------------
// The KiB of a process's private anonymous mappings (its heaps, glibc's arenas and their
// mmap'd chunks, Mesa's), from /proc/PID/maps; -1 once it has gone.
long anonymousKiB(pid_t pid)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    if (!maps) return -1;
    long kib = 0;
    for (std::string line; std::getline(maps, line);) {
        unsigned long from = 0, to = 0;
        char perms[8] = {}, path[256] = {};
        unsigned long offset = 0, inode = 0;
        char device[16] = {};
        const int n = std::sscanf(line.c_str(), "%lx-%lx %7s %lx %15s %lu %255s", &from, &to, perms, &offset, device,
                                  &inode, path);
        if (n >= 6 && perms[3] == 'p' && inode == 0 && (n == 6 || std::strcmp(path, "[heap]") == 0))
            kib += long((to - from) / 1024);
    }
    return kib;
}

// The raylib and Mesa stack maps a megabyte or so once, some minutes in, in every program that
// draws through it (a bare raylib cube too): Mesa's allocation for a shader variant it compiles
// when the scene first needs it. A step of at least this much in the anonymous mappings within a
// second, in the run's first half, is taken for it; the growth is measured from the second after.
constexpr long STACK_MAPPING_KIB = 512;

int commandMemory(double seconds, double baseline, const std::string &input, double rate,
                  const std::string &samples_path, const std::string &program_path)
{
    Rig rig;
    FrameCounter frames;
    char counter_path[] = "/tmp/bench-memory-frames-XXXXXX";
    const int counter_fd = mkstemp(counter_path);
    if (counter_fd >= 0) close(counter_fd);
    const bool counted = counter_fd >= 0 && makeCounter(frames, counter_path);
    if (counted) {
        setenv("FRAME_COUNTER", counter_path, 1);
        setenv("LD_PRELOAD", FRAME_COUNTER_PRELOAD, 1);
    }
    const bool started = plug(rig) && startProgram(rig.program, program_path.c_str(), false);
    unsetenv("FRAME_COUNTER");
    unsetenv("LD_PRELOAD");
    if (!started) {
        if (counted) dropCounter(frames);
        return 1;
    }
    Program &program = rig.program;
    const pid_t pid = program.session.child.pid;

    BoardStream &stream = rig.stream;
    stream.keepTimes = false;
    if (input == "random") {
        // Random bytes as fast as the line takes, 19 to a write.
        stream.options.motion = EMULATOR_RAW;
        stream.options.rawPath = "/dev/urandom";
        stream.options.burst = true;
    } else {
        stream.options.rate = rate;
    }
    // "quiet": the board plugged in but silent, to tell growth per reading from growth per frame.
    if (input != "quiet") startStream(stream, rig.board);
    const std::int64_t start = nowNs();
    std::vector<long> samples, anonymous;
    long last = 0, first = -1, mapping_kib = 0;
    int ended = 0;       // the second at which the program was found gone
    int mapping_at = 0;  // the second of the stack's one-time mapping; 0: none seen
    std::uint64_t frames_at_baseline = 0;
    std::int64_t baseline_at = 0;
    for (int i = 1; double(i) <= seconds; i++) {
        const std::int64_t at = start + std::int64_t(i) * 1000000000;
        while (nowNs() < at) sleepMs(double(at - nowNs()) / 1e6);
        last = rssKiB(pid);
        const long anon = anonymousKiB(pid);
        if (last < 0 || anon < 0) {
            ended = i;
            break;
        }
        if (!mapping_at && !anonymous.empty() && anon - anonymous.back() >= STACK_MAPPING_KIB &&
            double(i) <= seconds / 2) {
            mapping_at = i;
            mapping_kib = anon - anonymous.back();
        }
        samples.push_back(last);
        anonymous.push_back(anon);
        if (first < 0) first = last;
        if (i == int(baseline)) {
            frames_at_baseline = frames.count();
            baseline_at = nowNs();
        }
    }
    const std::uint64_t frames_at_end = frames.count();
    const std::int64_t end_at = nowNs();
    if (input != "quiet") stopStream(stream);
    if (ended) {
        program.console.stop = true;  // WaitChild reads the same pipe
        if (program.console.thread.joinable()) program.console.thread.join();
        const int status = xh::WaitChild(&program.session.child, 1000);
        note("%s ended after %d s with status %d", program_path.c_str(), ended, status);
        figure(("memory." + input + ".ended_at_s").c_str(), ended);
        figure(("memory." + input + ".exit_status").c_str(), status);
        last = samples.empty() ? -1 : samples.back();
    }
    if (!samples_path.empty()) {
        FILE *f = std::fopen(samples_path.c_str(), "w");
        for (std::size_t i = 0; f && i < samples.size(); i++)
            std::fprintf(f, "%zu %ld %ld\n", i + 1, samples[i], anonymous[i]);
        if (f) std::fclose(f);
    }
    // Measured from the baseline, or from the second after the stack's mapping when that came later.
    const int from = std::max(int(baseline), mapping_at + 1);
    long base = -1, peak = 0, middle = -1;
    for (std::size_t i = 0; i < samples.size(); i++) {
        const int second = int(i) + 1;
        if (second < from) continue;
        if (base < 0) base = samples[i];
        peak = std::max(peak, samples[i]);
        if (middle < 0 && double(second) >= double(from) + (seconds - double(from)) / 2) middle = samples[i];
    }
    const double wall = double(nowNs() - start) / 1e9;
    const std::string p = "memory." + input;
    figure((p + ".seconds").c_str(), wall);
    figure((p + ".baseline_s").c_str(), from);
    figure((p + ".rss_first_kib").c_str(), double(first));
    figure((p + ".rss_base_kib").c_str(), double(base));
    figure((p + ".rss_end_kib").c_str(), double(last));
    figure((p + ".growth_kib").c_str(), double(last - base));
    figure((p + ".peak_growth_kib").c_str(), double(peak - base));
    figure((p + ".second_half_growth_kib").c_str(), double(last - middle));  // still growing, or settled
    if (mapping_at) {
        figure((p + ".stack_mapping_at_s").c_str(), mapping_at);
        figure((p + ".stack_mapping_kib").c_str(), double(mapping_kib));
    }
    figure((p + ".bytes_per_s").c_str(), double(stream.count) * double(PACKET_SIZE) / wall);  // 19 bytes a write
    figure((p + ".readings").c_str(), double(program.console.readingCount.load()));
    figure((p + ".other_lines").c_str(), double(program.console.otherCount.load()));
    // The frames from the baseline to the end: their rate, and how evenly they came.
    if (counted && baseline_at && frames_at_end > frames_at_baseline) {
        const double frame_seconds = double(end_at - baseline_at) / 1e9;
        figure((p + ".frames").c_str(), double(frames_at_end - frames_at_baseline));
        figure((p + ".frames_from_s").c_str(), baseline);
        figure((p + ".fps").c_str(), double(frames_at_end - frames_at_baseline) / frame_seconds);
        const std::vector<double> intervals = frameIntervalsMs(frames, frames_at_baseline, frames_at_end);
        const Stats st = statsOf(intervals);
        figure((p + ".p99_interval_ms").c_str(), st.p99);
        figure((p + ".max_interval_ms").c_str(), st.max);
        figure((p + ".min_interval_ms").c_str(),
               intervals.empty() ? 0 : *std::min_element(intervals.begin(), intervals.end()));
        // Two frames less than half a period apart: a burst, which the pacing must not make.
        const double half_period = 500.0 / TARGET_FPS;
        figure((p + ".bursts").c_str(),
               double(std::count_if(intervals.begin(), intervals.end(), [&](double ms) { return ms < half_period; })));
    }
    if (counted) dropCounter(frames);
    note("%s over %.0f s: VmRSS %ld kB at %d s, %ld kB at the end, peak %ld kB%s", input.c_str(), wall, base, from,
         last, peak,
         mapping_at ? (", the stack's mapping of " + std::to_string(mapping_kib) + " KiB at " +
                       std::to_string(mapping_at) + " s")
                          .c_str()
                    : "");
    return ended ? 1 : 0;
}

namespace {

//----------------------------------------------------------------------------------
// binding: the panel on our binding and on Dear ImGui's official backends, side by side
//----------------------------------------------------------------------------------
struct FrameCost {
    double cpu_s = 0, frames = 0, wall_s = 0;
    std::map<std::string, double> threads;
};

FrameCost frameCostStart(Program &program)
{
    const pid_t pid = program.session.child.pid;
    FrameCost cost;
    cost.cpu_s = -cpuSeconds(pid);
    cost.frames = -double(program.console.frames.load());
    cost.threads = threadCpu(pid);
    for (auto &group : cost.threads) group.second = -group.second;
    return cost;
}

void frameCostEnd(Program &program, FrameCost &cost, std::int64_t t0)
{
    const pid_t pid = program.session.child.pid;
    cost.cpu_s += cpuSeconds(pid);
    cost.frames += double(program.console.frames.load());
    cost.wall_s = double(nowNs() - t0) / 1e9;
    for (const auto &group : threadCpu(pid)) cost.threads[group.first] += group.second;
}

// Both at once, so that the machine's load falls on both alike, and both with the llvmpipe
// thread count our programs choose (ours would choose it anyway; the official backends' example
// would run llvmpipe's thread a core).
int measurePair(const char *ours, const char *official, const std::string &prefix, double seconds,
                const std::string &shots)
{
    Rig rig;
    setenv("LP_NUM_THREADS", std::to_string(SOFTWARE_RENDERING_THREADS).c_str(), 1);
    const bool started = startProgram(rig.program, ours, false) && startProgram(rig.beside, official, false);
    unsetenv("LP_NUM_THREADS");
    if (!started) return 1;
    sleepMs(1500);  // past the first frames' texture uploads
    if (!shots.empty()) {
        xh::RgbImage screen;
        if (grabScreen(rig.program.session, screen)) xh::SavePng(screen, (shots + "/" + prefix + "_ours.png").c_str());
        if (grabScreen(rig.beside.session, screen))
            xh::SavePng(screen, (shots + "/" + prefix + "_official.png").c_str());
    }
    const std::int64_t t0 = nowNs();
    FrameCost a = frameCostStart(rig.program), b = frameCostStart(rig.beside);
    sleepMs(seconds * 1000);
    frameCostEnd(rig.program, a, t0);
    frameCostEnd(rig.beside, b, t0);
    if (a.frames <= 0 || b.frames <= 0) {
        note("%s: no frames counted (%.0f and %.0f)", prefix.c_str(), a.frames, b.frames);
        return 1;
    }
    const double per_a = 1e3 * a.cpu_s / a.frames, per_b = 1e3 * b.cpu_s / b.frames;
    figure((prefix + ".ours_ms_per_frame").c_str(), per_a);
    figure((prefix + ".official_ms_per_frame").c_str(), per_b);
    figure((prefix + ".ratio").c_str(), per_a / per_b);
    figure((prefix + ".ours_fps").c_str(), a.frames / a.wall_s);
    figure((prefix + ".official_fps").c_str(), b.frames / b.wall_s);
    figure((prefix + ".ours_llvmpipe_ms_per_frame").c_str(), 1e3 * a.threads["llvmpipe"] / a.frames);
    figure((prefix + ".official_llvmpipe_ms_per_frame").c_str(), 1e3 * b.threads["llvmpipe"] / b.frames);
    figure((prefix + ".ours_main_ms_per_frame").c_str(), 1e3 * a.threads["main"] / a.frames);
    figure((prefix + ".official_main_ms_per_frame").c_str(), 1e3 * b.threads["main"] / b.frames);
    note("%s: ours %.3f ms of CPU a frame at %.1f frames/s, the official backends %.3f ms at %.1f frames/s",
         prefix.c_str(), per_a, a.frames / a.wall_s, per_b, b.frames / b.wall_s);
    return 0;
}

}  // namespace

int commandBinding(double seconds, const std::string &shots)
{
    figure("binding.seconds", seconds);
    if (!*PANEL_GLFW) {
        note(
            "the official backends' peer is not built (no Dear ImGui backend sources or GLFW in the dependency cache)");
        figure("binding.not_built", 1);
        return 0;
    }
    if (measurePair(PANEL_RLIMGUI, PANEL_GLFW, "binding", seconds, shots) != 0) return 1;
    return measurePair(PANEL_RLIMGUI_EMPTY, PANEL_GLFW_EMPTY, "binding_empty", seconds, shots);
}
