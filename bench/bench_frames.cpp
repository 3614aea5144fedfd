// What the programs cost a frame on software rendering, measured on the real programs under
// Xvfb, each figure a "name value" line on standard output:
//
//   bench_frames cpu --seconds S --rounds R   CPU per frame of corvane-control (the board at the
//                                            line's rate) and corvane-spin, side by side, on raylib
//                                            with its defaults, with the stencil-free window alone,
//                                            and on the programs' own build, in turn, R rounds
//   bench_frames bare --seconds S --rounds R  corvane-control (the board at the line's rate),
//                 [--control PATH]           corvane-spin and the bare raylib cube, side by side
//   bench_frames threads --seconds S          corvane-control with llvmpipe's thread count set to
//                 --rounds R [--counts LIST]  each of LIST (comma-separated; "nproc" for llvmpipe's
//                                            own choice, "program" for the program's), in turn
//   bench_frames compare --control PATH      PATH (another build of corvane-control) beside
//                 --seconds S --rounds R     corvane-control, each with a board of its own
//   bench_frames syscalls --seconds S        system calls per packet of the acquisition thread and
//                 [--control PATH]           of the tight C reader at the line's rate, under strace -c
//   bench_frames pixels [--control PATH]     corvane-control's frame on each build, pixel for pixel;
//                                            and PATH's frames (another build of corvane-control)
//                                            against corvane-control's, with a full history
//
// Every CPU figure is per frame swapped: CPU time from /proc over the frames that
// peers/frame_counter.c, preloaded, counted; its frames' intervals too. Progress and problems go
// to standard error. Exits non-zero only when it could not measure.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "fakedev.h"
#include "frames.h"
#include "lines.h"
#include "kit.h"
#include "proc.h"
#include "raylib_builds.h"
#include "scene.h"
#include "stats.h"

namespace {

std::string scratch;  // a folder of this run's own, for the frame counters and strace's summaries

// A program's standard output read and counted in a thread, so that the pipe never holds it.
struct Drain {
    int fd = -1;
    std::atomic<long long> lines{0};
    std::atomic<bool> stop{false};
    std::thread thread;
};

void startDrain(Drain &drain, int fd)
{
    drain.fd = fd;
    drain.thread = std::thread([&drain] {
        char buffer[1 << 16];
        while (!drain.stop.load()) {
            pollfd p = {drain.fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = read(drain.fd, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            for (ssize_t i = 0; i < n; i++) drain.lines.fetch_add(buffer[i] == '\n', std::memory_order_relaxed);
        }
    });
}

void stopDrain(Drain &drain)
{
    drain.stop = true;
    if (drain.thread.joinable()) drain.thread.join();
}

//----------------------------------------------------------------------------------
// The programs measured, side by side, each in its own Xvfb
//----------------------------------------------------------------------------------
// Where a subject's readings come from: no board, the bench's own board at the line's rate
// (one subject of a measurement at most), or a board of its own: the program runs under the
// board emulator, in a private /dev of the emulator's, streaming at the line's rate.
enum Board { NO_BOARD, BENCH_BOARD, OWN_BOARD };

// What is measured: a program on a build of raylib, with llvmpipe's thread count set or left to
// the program (empty), and its board.
struct Subject {
    std::string key;
    std::string program;
    RaylibBuild build;
    std::string lpThreads;
    Board board = NO_BOARD;
};

struct Measured {
    Session session;
    pid_t pid = -1;  // the program's: the emulator's child when it has a board of its own
    FrameCounter frames;
    Drain drain;
};

// The first child of a process, once it has one; -1 after timeout_ms.
pid_t firstChild(pid_t pid, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        long child = -1;
        if (children >> child) return pid_t(child);
        sleepMs(20);
    }
    return -1;
}

bool startMeasured(Measured &m, const Subject &subject)
{
    std::string why;
    const std::string counter_path = scratch + "/frames-" + subject.key;
    if (!makeCounter(m.frames, counter_path)) {
        note("cannot make the frame counter " + counter_path);
        return false;
    }
    setenv("FRAME_COUNTER", counter_path.c_str(), 1);
    if (!subject.lpThreads.empty()) setenv("LP_NUM_THREADS", subject.lpThreads.c_str(), 1);
    bool started;
    if (subject.board == OWN_BOARD) {
        setenv("LD_PRELOAD", FRAME_COUNTER_PRELOAD, 1);
        started = startSession(m.session, {BOARD_EMULATOR, "--rate", fmt("%.1f", LINE_RATE), "--", subject.program},
                               true, why);
        unsetenv("LD_PRELOAD");
        m.pid = started ? firstChild(m.session.child.pid, 5000) : -1;
        if (started && m.pid < 0) {
            why = "the board emulator started no program";
            started = false;
        }
    } else {
        started = startSessionOn(m.session, subject.program, subject.build, FRAME_COUNTER_PRELOAD, why);
        m.pid = m.session.child.pid;
    }
    unsetenv("FRAME_COUNTER");
    unsetenv("LP_NUM_THREADS");
    if (!started) {
        note("cannot start " + subject.key + ": " + why);
        return false;
    }
    startDrain(m.drain, m.session.child.out_fd);
    return true;
}

void endMeasured(Measured &m)
{
    stopDrain(m.drain);
    endSession(m.session);
    dropCounter(m.frames);
}

// One subject's figures over a measuring window, per frame swapped.
struct Sample {
    double msPerFrame = 0, fps = 0, cores = 0, p99IntervalMs = 0, maxIntervalMs = 0;
    std::map<std::string, double> threadMs;  // by kind of thread (proc.h's threadCpu)
};

// The subjects started together, the board streaming to the one that has it, measured over the
// same seconds after a start-up of their own; their samples in the same order. False, said,
// when one did not start or swapped no frame.
bool measureTogether(const std::vector<Subject> &subjects, double seconds, std::vector<Sample> &samples)
{
    std::string why;
    const int board = plugBoard(why);
    if (board < 0) {
        note("no board: " + why);
        return false;
    }
    std::vector<Measured> measured(subjects.size());
    BoardStream stream;
    stream.keepTimes = false;
    stream.options.rate = LINE_RATE;
    bool ok = true;
    for (std::size_t i = 0; ok && i < subjects.size(); i++) ok = startMeasured(measured[i], subjects[i]);
    if (ok) {
        startStream(stream, board);
        sleepMs(2000);  // past the first frames' uploads
        const std::size_t n = subjects.size();
        std::vector<double> cpu0(n);
        std::vector<std::uint64_t> frames0(n);
        std::vector<std::map<std::string, double>> threads0(n);
        for (std::size_t i = 0; i < n; i++) {
            const pid_t pid = measured[i].pid;
            cpu0[i] = cpuSeconds(pid);
            threads0[i] = threadCpu(pid);
            frames0[i] = measured[i].frames.count();
        }
        const std::int64_t t0 = nowNs();
        sleepMs(seconds * 1000);
        const double wall = double(nowNs() - t0) / 1e9;
        samples.assign(n, Sample());
        for (std::size_t i = 0; i < n; i++) {
            const pid_t pid = measured[i].pid;
            const double cpu = cpuSeconds(pid) - cpu0[i];
            const std::uint64_t frames1 = measured[i].frames.count();
            const double frames = double(frames1 - frames0[i]);
            if (frames <= 0) {
                note(subjects[i].key + ": no frames counted");
                ok = false;
                continue;
            }
            Sample &s = samples[i];
            s.msPerFrame = 1e3 * cpu / frames;
            s.fps = frames / wall;
            s.cores = cpu / wall;
            const Stats intervals = statsOf(frameIntervalsMs(measured[i].frames, frames0[i], frames1));
            s.p99IntervalMs = intervals.p99;
            s.maxIntervalMs = intervals.max;
            for (const auto &group : threadCpu(pid))
                s.threadMs[group.first] = 1e3 * (group.second - threads0[i][group.first]) / frames;
        }
        stopStream(stream);
    }
    for (Measured &m : measured) endMeasured(m);
    fakedevHangUp(board);
    return ok;
}

// Each round's sample of a key, for the medians at the end.
using Series = std::map<std::string, std::vector<double>>;

void keep(Series &series, const std::string &key, const Sample &s)
{
    series[key + ".ms_per_frame"].push_back(s.msPerFrame);
    series[key + ".fps"].push_back(s.fps);
    series[key + ".cores"].push_back(s.cores);
    series[key + ".p99_interval_ms"].push_back(s.p99IntervalMs);
    series[key + ".max_interval_ms"].push_back(s.maxIntervalMs);
    for (const auto &group : s.threadMs) series[key + "." + group.first + "_ms_per_frame"].push_back(group.second);
}

std::string describe(const std::string &key, const Sample &s)
{
    return key + " " + fmt("%.2f", s.msPerFrame) + " ms a frame at " + fmt("%.1f", s.fps) + " frames/s (p99 interval " +
           fmt("%.1f", s.p99IntervalMs) + " ms)";
}

void printMedians(const std::string &prefix, const Series &series)
{
    for (const auto &entry : series) {
        figure(prefix + "." + entry.first, median(entry.second));
        const auto [low, high] = std::minmax_element(entry.second.begin(), entry.second.end());
        if (entry.second.size() > 1) {
            figure(prefix + "." + entry.first + "_low", *low);
            figure(prefix + "." + entry.first + "_high", *high);
        }
    }
}

const RaylibBuild OWN = {"own", "", ""};

//----------------------------------------------------------------------------------
// cpu: CPU per frame of both programs on each build
//----------------------------------------------------------------------------------
int commandCpu(double seconds, int rounds)
{
    std::string why;
    const std::vector<RaylibBuild> builds = raylibBuilds(why);
    if (builds.empty()) {
        note(why);
        figure("frames.not_built", 1);
        return 0;
    }
    // The builds take turns within each round, so that the machine's load of the moment falls
    // on all alike.
    Series series;
    for (int round = 0; round < rounds; round++)
        for (const RaylibBuild &build : builds) {
            const std::vector<Subject> subjects = {{build.name + ".control", CORVANE_CONTROL, build, "", BENCH_BOARD},
                                                   {build.name + ".spin", CORVANE_SPIN, build, "", NO_BOARD}};
            std::vector<Sample> samples;
            if (!measureTogether(subjects, seconds, samples)) return 1;
            for (std::size_t i = 0; i < subjects.size(); i++) keep(series, subjects[i].key, samples[i]);
            note("round " + std::to_string(round + 1) + ": " + describe(subjects[0].key, samples[0]) + ", " +
                 describe(subjects[1].key, samples[1]));
        }
    figure("frames.seconds", seconds);
    figure("frames.rounds", rounds);
    printMedians("frames", series);
    return 0;
}

//----------------------------------------------------------------------------------
// bare: both programs beside the bare raylib cube
//----------------------------------------------------------------------------------
int commandBare(double seconds, int rounds, const std::string &control)
{
    Series series;
    for (int round = 0; round < rounds; round++) {
        const std::vector<Subject> subjects = {{"control", control, OWN, "", BENCH_BOARD},
                                               {"spin", CORVANE_SPIN, OWN, "", NO_BOARD},
                                               {"cube", BARE_CUBE, OWN, "", NO_BOARD}};
        std::vector<Sample> samples;
        if (!measureTogether(subjects, seconds, samples)) return 1;
        for (std::size_t i = 0; i < subjects.size(); i++) keep(series, subjects[i].key, samples[i]);
        series["control_ratio"].push_back(samples[0].msPerFrame / samples[2].msPerFrame);
        series["spin_ratio"].push_back(samples[1].msPerFrame / samples[2].msPerFrame);
        note("round " + std::to_string(round + 1) + ": " + describe("corvane-control", samples[0]) + ", " +
             describe("corvane-spin", samples[1]) + ", " + describe("the bare cube", samples[2]));
    }
    figure("bare.seconds", seconds);
    figure("bare.rounds", rounds);
    printMedians("bare", series);
    return 0;
}

//----------------------------------------------------------------------------------
// threads: corvane-control with each of llvmpipe's thread counts
//----------------------------------------------------------------------------------
int commandThreads(double seconds, int rounds, const std::string &counts)
{
    std::vector<std::string> list;
    std::stringstream in(counts);
    for (std::string count; std::getline(in, count, ',');) list.push_back(count);
    Series series;
    for (int round = 0; round < rounds; round++)
        for (const std::string &count : list) {
            // llvmpipe's own choice is a thread a core; "program" leaves the count to corvane-control.
            const std::string value = count == "nproc"     ? std::to_string(sysconf(_SC_NPROCESSORS_ONLN))
                                      : count == "program" ? ""
                                                           : count;
            const std::vector<Subject> subjects = {{"control_" + count, CORVANE_CONTROL, OWN, value, BENCH_BOARD}};
            std::vector<Sample> samples;
            if (!measureTogether(subjects, seconds, samples)) return 1;
            keep(series, count, samples[0]);
            note("round " + std::to_string(round + 1) + ": " +
                 describe("LP_NUM_THREADS=" + (value.empty() ? "(the program's)" : value), samples[0]));
        }
    figure("threads.seconds", seconds);
    figure("threads.rounds", rounds);
    figure("threads.nproc", double(sysconf(_SC_NPROCESSORS_ONLN)));
    figure("threads.chosen", SOFTWARE_RENDERING_THREADS);
    printMedians("threads", series);
    return 0;
}

//----------------------------------------------------------------------------------
// compare: another build of corvane-control against this one, in turns
//----------------------------------------------------------------------------------
int commandCompare(double seconds, int rounds, const std::string &other)
{
    Series series;
    for (int round = 0; round < rounds; round++) {
        const std::vector<Subject> subjects = {{"ours", CORVANE_CONTROL, OWN, "", OWN_BOARD},
                                               {"other", other, OWN, "", OWN_BOARD}};
        std::vector<Sample> samples;
        if (!measureTogether(subjects, seconds, samples)) return 1;
        for (std::size_t i = 0; i < subjects.size(); i++) keep(series, subjects[i].key, samples[i]);
        series["ratio"].push_back(samples[1].msPerFrame / samples[0].msPerFrame);
        note("round " + std::to_string(round + 1) + ": " + describe("corvane-control", samples[0]) + ", " +
             describe(other, samples[1]));
    }
    figure("compare.seconds", seconds);
    figure("compare.rounds", rounds);
    printMedians("compare", series);
    return 0;
}

//----------------------------------------------------------------------------------
// syscalls: per packet, the acquisition thread beside the C reader, both at the line's rate
//----------------------------------------------------------------------------------
// strace -c attached to one thread until stopped; its summary in a file.
struct Trace {
    pid_t pid = -1;
    std::string summary;
};

bool startTrace(Trace &trace, long tid, const std::string &summary)
{
    trace.summary = summary;
    trace.pid = spawn({"strace", "-c", "-q", "-o", summary, "-p", std::to_string(tid)});
    return trace.pid > 0;
}

// Stops the trace and returns the number of calls in its summary; -1 when there is none.
long long stopTrace(Trace &trace)
{
    if (trace.pid <= 0) return -1;
    kill(trace.pid, SIGINT);
    int status = 0;
    waitpid(trace.pid, &status, 0);
    std::ifstream in(trace.summary);
    std::string line;
    long long calls = -1;
    // "100.00    0.001234           1      1818        12 total": calls are the fourth column.
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        if (f.size() >= 5 && f.back() == "total") calls = std::atoll(f[3].c_str());
    }
    unlink(trace.summary.c_str());
    return calls;
}

int commandSyscalls(double seconds, const std::string &control_path)
{
    if (system("strace -V >/dev/null 2>&1") != 0) {
        note("strace is not installed");
        figure("syscalls.not_measured", 1);
        return 0;
    }
    std::string why;
    const int board = plugBoard(why), peer_board = plugBoard(why, "/dev/ttyACM2");
    if (board < 0 || peer_board < 0) {
        note("no board: " + why);
        return 1;
    }
    Session control;
    Drain control_out, reader_out;
    xh::Child reader;
    BoardStream stream, peer_stream;
    stream.keepTimes = peer_stream.keepTimes = false;
    stream.options.rate = peer_stream.options.rate = LINE_RATE;
    int status = 1;
    if (!startSession(control, control_path, true, why)) note("cannot start " + control_path + ": " + why);
    else if (!xh::StartChild(&reader, {C_READER, "/dev/ttyACM2"}, nullptr, nullptr)) note("cannot start the C reader");
    else {
        startDrain(control_out, control.child.out_fd);
        startDrain(reader_out, reader.out_fd);
        startStream(stream, board);
        startStream(peer_stream, peer_board);
        sleepMs(1500);
        const long tid = acquisitionThread(control.child.pid);
        Trace ours, theirs;
        if (tid < 0) note("no acquisition thread in corvane-control");
        else if (!startTrace(ours, tid, scratch + "/strace-control") ||
                 !startTrace(theirs, reader.pid, scratch + "/strace-c"))
            note("cannot start strace");
        else {
            sleepMs(500);  // attached
            const long long lines0 = control_out.lines.load(), peer0 = reader_out.lines.load();
            sleepMs(seconds * 1000);
            const long long lines = control_out.lines.load() - lines0, peer_lines = reader_out.lines.load() - peer0;
            // Both stop together; the packets of the attach and detach are within a line or two.
            const long long calls = stopTrace(ours), peer_calls = stopTrace(theirs);
            if (calls < 0 || peer_calls < 0 || lines <= 0 || peer_lines <= 0) {
                note("strace gave no summary (is ptrace refused?)");
                figure("syscalls.not_measured", 1);
            } else {
                figure("syscalls.seconds", seconds);
                figure("syscalls.control.packets", double(lines));
                figure("syscalls.control.per_packet", double(calls) / double(lines));
                figure("syscalls.c_reader.packets", double(peer_lines));
                figure("syscalls.c_reader.per_packet", double(peer_calls) / double(peer_lines));
                figure("syscalls.ratio", (double(calls) / double(lines)) / (double(peer_calls) / double(peer_lines)));
                status = 0;
            }
        }
    }
    stopStream(stream);
    stopStream(peer_stream);
    stopDrain(control_out);
    stopDrain(reader_out);
    if (reader.pid > 0) xh::KillChild(&reader);
    endSession(control);
    fakedevHangUp(board);
    fakedevHangUp(peer_board);
    return status;
}

//----------------------------------------------------------------------------------
// pixels: corvane-control's frame on each build against raylib's defaults, and another build
// of corvane-control against it
//----------------------------------------------------------------------------------
int commandPixels(const std::string &other)
{
    std::string why;
    const std::vector<RaylibBuild> builds = raylibBuilds(why);
    if (builds.empty()) {
        note(why);
        figure("pixels.not_built", 1);
    } else {
        std::map<std::string, long> differing;
        long compared = 0;
        for (const FrameOrientation &orientation : FRAME_ORIENTATIONS) {
            xh::RgbImage reference;
            for (const RaylibBuild &build : builds) {
                xh::RgbImage frame;
                if (!controlFrame(CORVANE_CONTROL, build, {orientation.q}, frame, why)) {
                    note(build.name + ": " + why);
                    return 1;
                }
                if (&build == &builds.front()) {
                    reference = frame;
                    compared += long(frame.width) * frame.height;
                } else {
                    differing[build.name] += differingPixels(reference, frame);
                }
            }
        }
        figure("pixels.orientations", double(std::size(FRAME_ORIENTATIONS)));
        figure("pixels.compared", double(compared));
        for (const auto &entry : differing) figure("pixels." + entry.first + ".differing", double(entry.second));
    }
    if (other.empty()) return 0;
    long compared = 0, differing = 0;
    for (const FrameHistory &history : frameHistories()) {
        xh::RgbImage ours, theirs;
        if (!controlFrame(CORVANE_CONTROL, OWN, history.readings, ours, why) ||
            !controlFrame(other, OWN, history.readings, theirs, why)) {
            note(std::string(history.name) + ": " + why);
            return 1;
        }
        const long n = differingPixels(ours, theirs);
        if (n) {
            xh::SavePng(ours, (scratch + "/pixels-" + history.name + "-ours.png").c_str());
            xh::SavePng(theirs, (scratch + "/pixels-" + history.name + "-other.png").c_str());
        }
        note(std::string(history.name) + ": " + std::to_string(n) + " pixels differ" +
             (n ? " (both frames in " + scratch + ")" : ""));
        compared += long(ours.width) * ours.height;
        differing += n;
    }
    figure("pixels.other.histories", double(frameHistories().size()));
    figure("pixels.other.compared", double(compared));
    figure("pixels.other.differing", double(differing));
    return 0;
}

int usage()
{
    std::fputs("usage: bench_frames cpu [--seconds S] [--rounds R]\n"
               "     | bare [--seconds S] [--rounds R] [--control PATH]\n"
               "     | threads [--seconds S] [--rounds R] [--counts LIST]\n"
               "     | compare --control PATH [--seconds S] [--rounds R]\n"
               "     | syscalls [--seconds S] [--control PATH]\n"
               "     | pixels [--control PATH]\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc % 2) return usage();
    const std::string command = argv[1];
    std::map<std::string, double> option = {{"seconds", 10}, {"rounds", 3}};
    std::string control;  // --control: another build of it, to see what a change saved
    std::string counts = "1,2,3,4,6,nproc,program";
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--control") == 0) control = argv[i + 1];
        else if (std::strcmp(argv[i], "--counts") == 0) counts = argv[i + 1];
        else if (std::strncmp(argv[i], "--", 2) != 0 || !option.count(argv[i] + 2)) return usage();
        else option[argv[i] + 2] = std::strtod(argv[i + 1], nullptr);
    }
    if (!enterPrivateLines()) return 1;  // while this is the only thread
    char dir[] = "/tmp/bench-frames-XXXXXX";
    if (!mkdtemp(dir)) {
        note("no temporary folder");
        return 1;
    }
    scratch = dir;
    int status = 2;
    if (command == "cpu") status = commandCpu(option["seconds"], int(option["rounds"]));
    else if (command == "bare")
        status = commandBare(option["seconds"], int(option["rounds"]), control.empty() ? CORVANE_CONTROL : control);
    else if (command == "threads") status = commandThreads(option["seconds"], int(option["rounds"]), counts);
    else if (command == "compare" && !control.empty())
        status = commandCompare(option["seconds"], int(option["rounds"]), control);
    else if (command == "syscalls")
        status = commandSyscalls(option["seconds"], control.empty() ? CORVANE_CONTROL : control);
    else if (command == "pixels") status = commandPixels(control);
    else usage();
    rmdir(dir);
    return status;
}
