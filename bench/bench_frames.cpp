// What the bootstrap's raylib build settings and the console's write-first save, measured on the
// real programs under Xvfb, each figure a "name value" line on standard output:
//
//   bench_frames cpu --seconds S --rounds R   CPU per frame of corvane-control (the board at the
//                                            line's rate) and corvane-spin, side by side, on raylib
//                                            with its defaults, with the stencil-free window alone,
//                                            and on the programs' own build, in turn, R rounds
//   bench_frames syscalls --seconds S        system calls per packet of the acquisition thread and
//                 [--control PATH]           of the tight C reader at the line's rate, under strace -c
//   bench_frames pixels                      corvane-control's frame on each build, pixel for pixel
//
// Progress and problems go to standard error. Exits non-zero only when it could not measure.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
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
#include "lines.h"
#include "kit.h"
#include "proc.h"
#include "raylib_builds.h"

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

// The count of frame_counter.c, in a file of its own for each program.
struct FrameCounter {
    std::string path;
    volatile std::uint64_t *count = nullptr;
};

bool makeCounter(FrameCounter &counter, const std::string &path)
{
    counter.path = path;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, sizeof(std::uint64_t)) != 0) {
        if (fd >= 0) close(fd);
        return false;
    }
    void *mapped = mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED) return false;
    counter.count = static_cast<volatile std::uint64_t *>(mapped);
    return true;
}

void dropCounter(FrameCounter &counter)
{
    if (counter.count) munmap(const_cast<std::uint64_t *>(counter.count), sizeof(std::uint64_t));
    counter.count = nullptr;
    unlink(counter.path.c_str());
}

// A program in its own Xvfb on a build of raylib, its frames counted and its output drained.
struct Measured {
    Session session;
    FrameCounter frames;
    Drain drain;
};

bool startMeasured(Measured &m, const std::string &program, const RaylibBuild &build, const std::string &counter_path)
{
    std::string why;
    if (!makeCounter(m.frames, counter_path)) {
        note("cannot make the frame counter " + counter_path);
        return false;
    }
    setenv("FRAME_COUNTER", counter_path.c_str(), 1);
    const bool started = startSessionOn(m.session, program, build, FRAME_COUNTER_PRELOAD, why);
    unsetenv("FRAME_COUNTER");
    if (!started) {
        note("cannot start " + program + " on " + build.name + ": " + why);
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

//----------------------------------------------------------------------------------
// cpu: CPU per frame of both programs on each build
//----------------------------------------------------------------------------------
struct Cost {
    double cpu_s = 0, frames = 0;
};

int commandCpu(double seconds, int rounds)
{
    std::string why;
    const std::vector<RaylibBuild> builds = raylibBuilds(why);
    if (builds.empty()) {
        note(why);
        figure("frames.not_built", 1);
        return 0;
    }
    // Per build and program, one sample a round; the builds take turns within each round, so
    // that the machine's load of the moment falls on all alike.
    std::map<std::string, std::vector<double>> ms_per_frame, fps, cores;
    for (int round = 0; round < rounds; round++)
        for (const RaylibBuild &build : builds) {
            std::string why_board;
            const int board = plugBoard(why_board);
            if (board < 0) {
                note("no board: " + why_board);
                return 1;
            }
            Measured control, spin;
            BoardStream stream;
            stream.keepTimes = false;
            stream.options.rate = LINE_RATE;
            bool ok = startMeasured(control, CORVANE_CONTROL, build, scratch + "/frames-control") &&
                      startMeasured(spin, CORVANE_SPIN, build, scratch + "/frames-spin");
            if (ok) {
                startStream(stream, board);
                sleepMs(2000);  // past the first frames' uploads
                Measured *both[2] = {&control, &spin};
                Cost start[2], end[2];
                for (int i = 0; i < 2; i++) start[i] = {cpuSeconds(both[i]->session.child.pid), double(*both[i]->frames.count)};
                const std::int64_t t0 = nowNs();
                sleepMs(seconds * 1000);
                const double wall = double(nowNs() - t0) / 1e9;
                for (int i = 0; i < 2; i++) end[i] = {cpuSeconds(both[i]->session.child.pid), double(*both[i]->frames.count)};
                stopStream(stream);
                for (int i = 0; i < 2; i++) {
                    const std::string key = build.name + (i == 0 ? ".control" : ".spin");
                    const double cpu = end[i].cpu_s - start[i].cpu_s, frames = end[i].frames - start[i].frames;
                    if (frames <= 0) {
                        note(key + ": no frames counted");
                        ok = false;
                        continue;
                    }
                    ms_per_frame[key].push_back(1e3 * cpu / frames);
                    fps[key].push_back(frames / wall);
                    cores[key].push_back(cpu / wall);
                }
                if (ok)
                    note("round " + std::to_string(round + 1) + ", " + build.name + ": corvane-control " +
                         fmt("%.2f", ms_per_frame[build.name + ".control"].back()) + " ms a frame at " +
                         fmt("%.1f", fps[build.name + ".control"].back()) + " frames/s, corvane-spin " +
                         fmt("%.2f", ms_per_frame[build.name + ".spin"].back()) + " ms at " +
                         fmt("%.1f", fps[build.name + ".spin"].back()));
            }
            endMeasured(control);
            endMeasured(spin);
            fakedevHangUp(board);
            if (!ok) return 1;
        }
    figure("frames.seconds", seconds);
    figure("frames.rounds", rounds);
    for (const auto &entry : ms_per_frame) {
        figure("frames." + entry.first + ".ms_per_frame", median(entry.second));
        figure("frames." + entry.first + ".fps", median(fps[entry.first]));
        figure("frames." + entry.first + ".cores", median(cores[entry.first]));
    }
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
// pixels: corvane-control's frame on each build against raylib's defaults
//----------------------------------------------------------------------------------
int commandPixels()
{
    std::string why;
    const std::vector<RaylibBuild> builds = raylibBuilds(why);
    if (builds.empty()) {
        note(why);
        figure("pixels.not_built", 1);
        return 0;
    }
    std::map<std::string, long> differing;
    long compared = 0;
    for (const FrameOrientation &orientation : FRAME_ORIENTATIONS) {
        const Vector4 &q = orientation.q;
        xh::RgbImage reference;
        for (const RaylibBuild &build : builds) {
            xh::RgbImage frame;
            if (!controlFrame(CORVANE_CONTROL, build, q, frame, why)) {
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
    return 0;
}

int usage()
{
    std::fputs("usage: bench_frames cpu [--seconds S] [--rounds R] | syscalls [--seconds S] [--control PATH] | pixels\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc % 2) return usage();
    const std::string command = argv[1];
    std::map<std::string, double> option = {{"seconds", 10}, {"rounds", 3}};
    std::string control = CORVANE_CONTROL;  // --control: another build of it, to see what a change saved
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--control") == 0) control = argv[i + 1];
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
    else if (command == "syscalls") status = commandSyscalls(option["seconds"], control);
    else if (command == "pixels") status = commandPixels();
    else usage();
    rmdir(dir);
    return status;
}
