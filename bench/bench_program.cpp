// End-to-end measurements of corvane-control and of the peers a user might pick instead: the
// real programs, each in its own Xvfb, the board a pseudo-terminal at /dev/ttyACM1 fed by the
// emulator's stream from a thread of this program. Each measuring sub-command prints its
// figures as "name value" lines on standard output; `table` puts the figures of a run beside
// the targets (the table TARGETS below) and prints the Markdown table of docs/bench.md.
// Progress and problems go to standard error.
//
//   bench_program rate    --seconds S [--search 0|1]   highest lossless rate (burst, then paced)
//                 [--reader control|c|python]          corvane-control, or a peer reader
//   bench_program latency --rate R --packets N         wire to console line
//                 [--reader control|c|python]          a peer reader runs beside corvane-spin
//                 [--inprocess 1]                      the acquisition thread alone, no window
//                 [--dump FILE]                        k, write and arrival times of each packet
//   bench_program screen  --changes N                  wire to the first frame that shows it
//   bench_program cpu     --seconds S [--control PATH] CPU time next to corvane-spin's, and the
//                                                      acquisition thread's next to the C reader's
//   bench_program memory  --seconds S --baseline B --input paced|random|quiet [--rate R] [--control PATH]
//                 [--samples FILE]                     VmRSS each second
//   bench_program cycles  --count N                    Connect and Disconnect through the panel
//   bench_program join    --count N                    reader_stop in-process, while streaming
//   bench_program binding --seconds S [--shots DIR]    the panel on our binding and on Dear ImGui's
//                                                      official GLFW + OpenGL3 backends, CPU per frame
//   bench_program table   --dir DIR --mode full|short [--soak FILE]
//
// Exits non-zero only when it could not measure.

// Xlib and raylib both name a type Font: Xlib's is renamed here, as in the X harness.
#define Font XlibFont
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Font

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "emulator.h"
#include "fakedev.h"
#include "main.h"
#include "packet.h"
#include "scene.h"
#include "session.h"
#include "proc.h"
#include "stats.h"
#include "support.h"

namespace {

// 8N1 at 115200 baud: 11,520 bytes a second, so at most this many packets.
constexpr double LINE_RATE = 115200.0 / 10.0 / double(PACKET_SIZE);


void figure(const char *name, double value) { std::printf("%s %.6g\n", name, value); std::fflush(stdout); }

void note(const char *format, ...) __attribute__((format(printf, 1, 2)));
void note(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::fputs("bench_program: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

void figures(const std::string &prefix, const Stats &s)
{
    figure((prefix + ".n").c_str(), double(s.n));
    figure((prefix + ".p50").c_str(), s.p50);
    figure((prefix + ".p99").c_str(), s.p99);
    figure((prefix + ".max").c_str(), s.max);
}

//----------------------------------------------------------------------------------
// The board: a pty at /dev/ttyACM1 and the emulator's stream in a thread
//----------------------------------------------------------------------------------
// A second board, for a peer reader fed beside corvane-control.
constexpr const char *SECOND_PORT_PATH = "/dev/ttyACM2";

int plugBoard(const char *path = SERIAL_PORT_PATH)
{
    std::string why;
    const int master = ::plugBoard(why, path);
    if (master < 0) note("no board: %s", why.c_str());
    return master;
}

// Stopped, and as new, for the next run on the same board.
void resetStream(BoardStream &stream)
{
    stopStream(stream);
    stream.options = EmulatorOptions();
    stream.keepTimes = true;
    stream.sent.clear();
    stream.count = 0;
    stream.error.clear();
    stream.cpuSeconds = 0;
}

//----------------------------------------------------------------------------------
// The program's standard output, read in a thread of its own so the pipe never holds it back
//----------------------------------------------------------------------------------
struct Reading {
    long long k;      // the sequence's packet number
    std::int64_t at;  // when read() returned the chunk that held the line
};

// The packet number of a reading line of the sequence, "w: <k mod 2^24> x: <k div 2^24> ...".
long long sequenceNumber(const char *line, std::size_t length)
{
    // Each number ends at the blank before the next label, within the line.
    char *end = nullptr;
    const double w = std::strtod(line + 3, &end);
    const std::size_t rest = length - std::size_t(end - line);
    const char *x = static_cast<const char *>(memmem(end, rest, "x: ", 3));
    return (long long)w + (x ? (long long)std::strtod(x + 3, nullptr) * EMULATOR_SEQUENCE_SPAN : 0);
}

struct Console {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> stop{false};
    bool keepReadings = true;

    std::mutex lock;
    std::vector<Reading> readings;                            // guarded by lock
    std::vector<std::pair<std::int64_t, std::string>> notes;  // the thread's own lines; guarded by lock
    std::atomic<long long> readingCount{0};
    std::atomic<long long> otherCount{0};  // e.g. the codec's "Buffer cleared" lines
    std::atomic<long> frames{0};           // the last "frames N" of a panel peer
    std::atomic<bool> closed{false};       // the program closed its output
};

bool startsWith(const char *line, std::size_t length, const char *prefix)
{
    const std::size_t n = std::strlen(prefix);
    return length >= n && std::memcmp(line, prefix, n) == 0;
}

void consoleLine(Console &console, const char *line, std::size_t length, std::int64_t at, std::vector<Reading> &batch)
{
    if (startsWith(line, length, "w: ")) {
        // The line goes on with " x: ", which ends the number.
        if (console.keepReadings) batch.push_back({sequenceNumber(line, length), at});
        console.readingCount.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (startsWith(line, length, "frames ")) {
        console.frames.store(std::strtol(line + 7, nullptr, 10), std::memory_order_relaxed);
        return;
    }
    if (startsWith(line, length, "Serial") || startsWith(line, length, "Error") || startsWith(line, length, "[ERROR]")) {
        std::lock_guard<std::mutex> hold(console.lock);
        console.notes.emplace_back(at, std::string(line, length));
        return;
    }
    console.otherCount.fetch_add(1, std::memory_order_relaxed);
}

void consoleLoop(Console &console)
{
    std::vector<char> buffer(1 << 18);
    std::string partial;
    std::vector<Reading> batch;
    while (!console.stop.load()) {
        pollfd p = {console.fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = read(console.fd, buffer.data(), buffer.size());
        const std::int64_t at = nowNs();
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
            console.closed = true;
            break;
        }

        const char *begin = buffer.data(), *end = begin + n;
        if (!partial.empty()) {
            const char *eol = static_cast<const char *>(std::memchr(begin, '\n', std::size_t(n)));
            if (!eol) {
                partial.append(begin, end);
                continue;
            }
            partial.append(begin, eol);
            consoleLine(console, partial.c_str(), partial.size(), at, batch);
            partial.clear();
            begin = eol + 1;
        }
        for (;;) {
            const char *eol = static_cast<const char *>(std::memchr(begin, '\n', std::size_t(end - begin)));
            if (!eol) break;
            consoleLine(console, begin, std::size_t(eol - begin), at, batch);
            begin = eol + 1;
        }
        partial.assign(begin, end);
        if (!batch.empty()) {
            std::lock_guard<std::mutex> hold(console.lock);
            console.readings.insert(console.readings.end(), batch.begin(), batch.end());
            batch.clear();
        }
    }
}

std::vector<Reading> takeReadings(Console &console)
{
    std::vector<Reading> out;
    std::lock_guard<std::mutex> hold(console.lock);
    out.swap(console.readings);
    return out;
}

// Waits until n readings came in, or until none came for quiet_ms.
void awaitReadings(Console &console, long long n, int quiet_ms)
{
    long long seen = console.readingCount.load();
    std::int64_t last_change = nowNs();
    while (seen < n && nowNs() - last_change < std::int64_t(quiet_ms) * 1000000) {
        sleepMs(5);
        const long long now = console.readingCount.load();
        if (now != seen) {
            seen = now;
            last_change = nowNs();
        }
    }
}

// When the first note holding text came after since; 0 if none did within timeout_ms.
std::int64_t awaitNote(Console &console, const char *text, std::int64_t since, int timeout_ms)
{
    const std::int64_t deadline = nowNs() + std::int64_t(timeout_ms) * 1000000;
    std::size_t checked = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(console.lock);
            for (; checked < console.notes.size(); checked++)
                if (console.notes[checked].first >= since && console.notes[checked].second.find(text) != std::string::npos)
                    return console.notes[checked].first;
        }
        if (nowNs() >= deadline) return 0;
        sleepMs(0.2);
    }
}

//----------------------------------------------------------------------------------
// A program in its own Xvfb, with its output read by a Console
//----------------------------------------------------------------------------------
struct Program {
    Session session;
    Console console;
};

bool startProgram(Program &program, const char *path, bool keepReadings = true)
{
    // The program starts in a working directory of its own: a relative path would not reach it.
    char absolute[PATH_MAX];
    if (realpath(path, absolute)) path = absolute;
    std::string why;
    if (!startSession(program.session, path, true, why)) {
        note("cannot start %s: %s", path, why.c_str());
        endSession(program.session);
        return false;
    }
    program.console.fd = program.session.child.out_fd;
    program.console.keepReadings = keepReadings;
    program.console.thread = std::thread(consoleLoop, std::ref(program.console));
    return true;
}

// The readers to compare: corvane-control itself, or a peer reading the board at device.
constexpr const char *READERS = "control, c, c64, python";

bool startReader(Program &program, const std::string &reader, const char *device, bool keepReadings = true)
{
    if (reader == "control") return startProgram(program, CORVANE_CONTROL, keepReadings);
    std::vector<std::string> argv;
    if (reader == "c") argv = {C_READER, device};
    else if (reader == "c64") argv = {C_READER, device, "64"};  // corvane-control's read size
    else if (reader == "python") argv = {PYTHON3, PYSERIAL_READER, device};
    else {
        note("no reader %s (%s)", reader.c_str(), READERS);
        return false;
    }
    if (!xh::StartChild(&program.session.child, argv, nullptr, nullptr)) {
        note("cannot start %s", argv[0].c_str());
        return false;
    }
    program.console.fd = program.session.child.out_fd;
    program.console.keepReadings = keepReadings;
    program.console.thread = std::thread(consoleLoop, std::ref(program.console));
    sleepMs(reader == "python" ? 800 : 200);  // until it has the line open
    if (program.console.closed || waitpid(program.session.child.pid, nullptr, WNOHANG) != 0) {
        note("the %s reader ended at once", reader.c_str());
        return false;
    }
    return true;
}

void endProgram(Program &program)
{
    program.console.stop = true;
    if (program.console.thread.joinable()) program.console.thread.join();
    endSession(program.session);
}

//----------------------------------------------------------------------------------
// The rig: the board, the programs and the stream of one measurement, owned together
//----------------------------------------------------------------------------------
// Whichever way a command returns, the stream's thread is joined, an acquisition thread run in
// this process is stopped and std::cout given back, the programs and their X servers end, and
// the board is unplugged, in that order.
struct Rig {
    int board = -1;
    BoardStream stream;
    Program program;  // what reads the board, or what is measured
    Program beside;   // the load beside it
    std::unique_ptr<std::thread> acquisition_thread;  // corvane-control's reader, in this process
    std::streambuf *saved_cout = nullptr;

    Rig() = default;
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;
    ~Rig()
    {
        stopStream(stream);
        if (acquisition_thread) reader_stop(acquisition_thread);
        if (saved_cout) std::cout.rdbuf(saved_cout);
        endProgram(program);
        endProgram(beside);
        if (board >= 0) fakedevHangUp(board);
    }
};

bool plug(Rig &rig, const char *path = SERIAL_PORT_PATH)
{
    rig.board = plugBoard(path);
    return rig.board >= 0;
}

// std::cout into buffer until the rig ends.
void redirectCout(Rig &rig, std::streambuf *buffer)
{
    std::streambuf *previous = std::cout.rdbuf(buffer);
    if (!rig.saved_cout) rig.saved_cout = previous;
}

long rssKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

//----------------------------------------------------------------------------------
// rate: the highest rate at which every packet's line arrives, in order, none lost
//----------------------------------------------------------------------------------
struct RunResult {
    long long sent = 0;
    long long lost = 0;       // sent packets whose line never came
    long long misordered = 0; // lines not where the sequence puts them
    double rate = 0;          // packets per second, first write to last line
    double maxLagMs = 0;      // a line's arrival after its packet's write
    bool keptPace = true;     // the writer was never held back by the program
    double writerBusy = 0;    // share of the run the emulator's thread spent on a CPU
    double readerBusy = 0;    // the same for the program's acquisition thread
};

RunResult checkSequence(Console &console, BoardStream &stream, double planned_seconds)
{
    RunResult r;
    r.sent = stream.count;
    std::vector<Reading> lines = takeReadings(console);
    // A gap counts its packets as lost; a line behind the sequence as out of order.
    long long expected = 0, received = 0;
    for (const Reading &line : lines) {
        const long long k = line.k;
        if (k < expected) {
            r.misordered++;
            continue;
        }
        if (std::size_t(k) < stream.sent.size())
            r.maxLagMs = std::max(r.maxLagMs, double(line.at - stream.sent[std::size_t(k)]) / 1e6);
        received++;
        expected = k + 1;
    }
    r.lost = r.sent - received;
    if (!lines.empty() && !stream.sent.empty()) {
        const double seconds = double(lines.back().at - stream.sent.front()) / 1e9;
        if (seconds > 0) r.rate = double(lines.size() - 1) / seconds;
    }
    if (planned_seconds > 0 && !stream.sent.empty())
        r.keptPace = double(stream.sent.back() - stream.started) / 1e9 < planned_seconds * 1.02 + 0.005;
    return r;
}

// The reader's own CPU time: corvane-control's acquisition thread, or a peer's process.
double readerCpu(Program &program, bool control)
{
    const pid_t pid = program.session.child.pid;
    return control ? threadCpu(pid)["reader"] : mainThreadCpu(pid);
}

RunResult runSequence(Rig &rig, bool control, bool burst, double rate, double seconds)
{
    BoardStream &stream = rig.stream;
    Console &console = rig.program.console;
    resetStream(stream);
    stream.options.motion = EMULATOR_SEQUENCE;
    stream.options.burst = burst;
    if (!burst) {
        stream.options.rate = rate;
        stream.options.count = (long long)(rate * seconds);
    }
    const long long before = console.readingCount.load();
    takeReadings(console);
    const double cpu0 = readerCpu(rig.program, control);
    // A paced run that falls far behind has failed already: cut it short.
    startStream(stream, rig.board, burst ? seconds : seconds * 1.5 + 0.5);
    joinStream(stream);
    awaitReadings(console, before + stream.count, 2000);
    const double cpu1 = readerCpu(rig.program, control);
    if (!stream.error.empty()) note("stream: %s", stream.error.c_str());
    RunResult r = checkSequence(console, stream, burst ? 0 : seconds);
    // Whichever side is busy all the time sets the rate.
    const double wall = stream.sent.empty() ? 0 : double(stream.sent.back() - stream.started) / 1e9;
    if (wall > 0) {
        r.writerBusy = stream.cpuSeconds / wall;
        r.readerBusy = (cpu1 - cpu0) / wall;
    }
    return r;
}

constexpr double MAX_PACED_RATE = 1.5e6;

bool passed(const RunResult &r) { return r.lost == 0 && r.misordered == 0 && r.keptPace && r.maxLagMs < 100; }

// The emulator's thread, not the reader, set the limit: it was busy all the time, or could not
// keep its pace, while the reader had time to spare.
bool emulatorBound(const RunResult &r) { return (r.writerBusy > 0.9 || !r.keptPace) && r.readerBusy < 0.9; }

void describe(const char *what, double rate, const RunResult &r)
{
    note("%s %.0f/s: sent %lld, lost %lld, misordered %lld, arrived at %.0f/s, max lag %.1f ms, kept pace %s, "
         "writer busy %.0f%%, reader busy %.0f%% -> %s",
         what, rate, r.sent, r.lost, r.misordered, r.rate, r.maxLagMs, r.keptPace ? "yes" : "no", 100 * r.writerBusy,
         100 * r.readerBusy, passed(r) ? "pass" : "fail");
}

int commandRate(double seconds, bool search, const std::string &reader)
{
    Rig rig;
    if (!plug(rig) || !startReader(rig.program, reader, SERIAL_PORT_PATH)) return 1;
    const bool control = reader == "control";

    // Burst: the writer goes as fast as the reader takes the line.
    const RunResult burst = runSequence(rig, control, true, 0, seconds);
    describe("burst", burst.rate, burst);
    figure("rate.burst_pps", burst.rate);
    figure("rate.burst_sent", double(burst.sent));
    figure("rate.burst_lost", double(burst.lost + burst.misordered));
    figure("rate.burst_seconds", seconds);
    figure("rate.burst_writer_busy", burst.writerBusy);
    figure("rate.burst_reader_busy", burst.readerBusy);
    figure("rate.search", search);

    // Paced: rising rates from 100,000 a second, each held for the whole run, until one fails
    // (whichever side fails it); or falling ones when 100,000 fails.
    double best = 0, lowest_failed = 0;
    double rate = 100000;
    RunResult at_rate = runSequence(rig, control, false, rate, seconds);
    RunResult failed;
    describe("paced", rate, at_rate);
    figure("rate.paced100k_pps", at_rate.rate);
    figure("rate.paced100k_lost", double(at_rate.lost + at_rate.misordered));
    figure("rate.paced100k_max_lag_ms", at_rate.maxLagMs);
    figure("rate.paced100k_writer_busy", at_rate.writerBusy);
    figure("rate.paced100k_reader_busy", at_rate.readerBusy);
    if (passed(at_rate)) {
        best = rate;
        while (search && rate * 1.25 <= MAX_PACED_RATE) {
            rate *= 1.25;
            at_rate = runSequence(rig, control, false, rate, seconds);
            describe("paced", rate, at_rate);
            if (!passed(at_rate)) {
                lowest_failed = rate;
                failed = at_rate;
                break;
            }
            best = rate;
        }
    } else {
        lowest_failed = rate;
        failed = at_rate;
        while (search && rate > 2000) {
            rate *= 0.8;
            at_rate = runSequence(rig, control, false, rate, seconds);
            describe("paced", rate, at_rate);
            if (passed(at_rate)) {
                best = rate;
                break;
            }
            lowest_failed = rate;
            failed = at_rate;
        }
    }
    figure("rate.paced_pass_pps", best);
    figure("rate.paced_fail_pps", lowest_failed);
    if (lowest_failed > 0) figure("rate.paced_fail_by_emulator", emulatorBound(failed));
    figure("rate.line_ratio", best / LINE_RATE);
    return 0;
}

//----------------------------------------------------------------------------------
// latency: the write of a packet's last byte to its console line
//----------------------------------------------------------------------------------
// A peer reader runs beside corvane-spin: the same rendering load as corvane-control's own.
int commandLatency(double rate, long long packets, const std::string &dump, const std::string &reader)
{
    Rig rig;
    if (!plug(rig)) return 1;
    if (reader != "control" && !startProgram(rig.beside, CORVANE_SPIN, false)) return 1;
    if (!startReader(rig.program, reader, SERIAL_PORT_PATH)) return 1;
    Console &console = rig.program.console;

    BoardStream &stream = rig.stream;
    stream.options.motion = EMULATOR_SEQUENCE;
    stream.options.rate = rate;
    stream.options.count = packets;
    startStream(stream, rig.board);
    joinStream(stream);
    awaitReadings(console, stream.count, 2000);
    std::vector<Reading> lines = takeReadings(console);

    std::vector<double> latency;
    std::vector<bool> seen(stream.sent.size(), false);
    long long misordered = 0, expected = 0;
    for (const Reading &line : lines) {
        const long long k = line.k;
        if (k != expected) misordered++;
        expected = k + 1;
        if (k < 0 || std::size_t(k) >= stream.sent.size() || seen[std::size_t(k)]) continue;
        seen[std::size_t(k)] = true;
        latency.push_back(double(line.at - stream.sent[std::size_t(k)]) / 1e3);  // µs
    }
    if (!dump.empty()) {
        // k, the packet's write and its line's arrival in ns, for a closer look at the tail.
        FILE *f = std::fopen(dump.c_str(), "w");
        for (const Reading &line : lines) {
            const long long k = line.k;
            if (f && k >= 0 && std::size_t(k) < stream.sent.size())
                std::fprintf(f, "%lld %lld %lld\n", k, (long long)stream.sent[std::size_t(k)], (long long)line.at);
        }
        if (f) std::fclose(f);
    }
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "latency.%.0f", rate);
    figures(std::string(prefix) + "_us", statsOf(latency));
    figure((std::string(prefix) + ".lost").c_str(), double(stream.count - (long long)latency.size()));
    figure((std::string(prefix) + ".misordered").c_str(), double(misordered));
    const Stats s = statsOf(latency);
    note("latency of the %s reader at %.0f/s over %zu packets: p50 %.0f us, p99 %.0f us, max %.0f us", reader.c_str(),
         rate, s.n, s.p50, s.p99, s.max);
    return s.n ? 0 : 1;
}

//----------------------------------------------------------------------------------
// screen: a packet that turns the cube to the first frame that shows it
//----------------------------------------------------------------------------------
int colourDistance(xh::Rgb a, xh::Rgb b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }

constexpr int PROBE = 3;  // a PROBE x PROBE spot

struct Probe {
    int x = -1, y = -1;
    xh::Rgb colour[2][PROBE * PROBE];  // as each orientation shows it
};

bool inPanel(int x, int y) { return x >= PANEL_X0 - 4 && x < PANEL_X1 + 4 && y >= PANEL_Y0 - 4 && y < PANEL_Y1 + 4; }

// A spot that both orientations show steadily in clearly different colours.
bool findProbe(const xh::RgbImage shots[2][2], Probe &probe)
{
    const xh::RgbImage &a = shots[0][0];
    int best = 0;
    for (int y = 0; y + PROBE <= a.height; y++)
        for (int x = 0; x + PROBE <= a.width; x++) {
            if (inPanel(x, y) || inPanel(x + PROBE, y + PROBE)) continue;
            int worst = 1 << 30;
            for (int dy = 0; dy < PROBE && worst > best; dy++)
                for (int dx = 0; dx < PROBE && worst > best; dx++) {
                    const int px = x + dx, py = y + dy;
                    if (colourDistance(shots[0][0].At(px, py), shots[0][1].At(px, py)) > 6 ||
                        colourDistance(shots[1][0].At(px, py), shots[1][1].At(px, py)) > 6) {
                        worst = 0;
                        break;
                    }
                    worst = std::min(worst, colourDistance(shots[0][0].At(px, py), shots[1][0].At(px, py)));
                }
            if (worst > best) {
                best = worst;
                probe.x = x;
                probe.y = y;
            }
        }
    if (best < 90) return false;
    for (int o = 0; o < 2; o++)
        for (int i = 0; i < PROBE * PROBE; i++) probe.colour[o][i] = shots[o][0].At(probe.x + i % PROBE, probe.y + i / PROBE);
    return true;
}

bool probeShows(Display *display, const Probe &probe, int orientation)
{
    XImage *image = XGetImage(display, DefaultRootWindow(display), probe.x, probe.y, PROBE, PROBE, AllPlanes, ZPixmap);
    if (!image) return false;
    bool shows = true;
    for (int i = 0; i < PROBE * PROBE && shows; i++) {
        const unsigned long px = XGetPixel(image, i % PROBE, i / PROBE);
        // Xvfb's 24-bit TrueColor visual: 8 bits a channel.
        const xh::Rgb got = {(unsigned char)(px >> 16), (unsigned char)(px >> 8), (unsigned char)px};
        shows = colourDistance(got, probe.colour[orientation][i]) <= 24;
    }
    XDestroyImage(image);
    return shows;
}

int commandScreen(int changes)
{
    Rig rig;
    if (!plug(rig) || !startProgram(rig.program, CORVANE_CONTROL, false)) return 1;
    const int master = rig.board;
    Display *display = rig.program.session.display;
    xh::MovePointer(display, WIDTH - 2, HEIGTH - 2);

    // Upright, and 30 degrees about x: the outline and the faces' colours move.
    const float c = std::cos(float(M_PI) / 12), s = std::sin(float(M_PI) / 12);
    const std::vector<std::uint8_t> packets[2] = {encodePacket(1, 0, 0, 0), encodePacket(c, s, 0, 0)};
    xh::RgbImage shots[2][2];
    for (int o = 0; o < 2; o++) {
        writeAll(master, packets[o]);
        sleepMs(400);
        for (int i = 0; i < 2; i++) {
            if (!grabScreen(rig.program.session, shots[o][i])) {
                note("cannot grab the screen");
                return 1;
            }
            sleepMs(100);
        }
    }
    Probe probe;
    if (!findProbe(shots, probe)) {
        note("no spot tells the two orientations apart");
        return 1;
    }
    note("probe at (%d, %d)", probe.x, probe.y);

    std::mt19937 rng(7);
    std::uniform_real_distribution<double> phase(0.0, 1000.0 / TARGET_FPS);
    std::vector<double> delays;
    int shown = 1, missed = 0;
    for (int i = 0; i < changes; i++) {
        const int next = 1 - shown;
        writeAll(master, packets[next]);
        const std::int64_t wrote = nowNs();
        bool seen = false;
        while (!(seen = probeShows(display, probe, next)) && nowNs() - wrote < 2000000000LL) {
        }
        if (seen) delays.push_back(double(nowNs() - wrote) / 1e6);
        else missed++;
        shown = next;
        sleepMs(phase(rng));  // spread the changes over the frame's phase
    }
    const Stats st = statsOf(delays);
    figures("screen_ms", st);
    figure("screen.missed", missed);
    note("wire to screen over %zu changes: p50 %.1f ms, p99 %.1f ms, max %.1f ms, %d not seen", st.n, st.p50, st.p99,
         st.max, missed);
    return st.n ? 0 : 1;
}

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
    const double c0 = cpuSeconds(control_pid), s0 = cpuSeconds(spin_pid), r0 = mainThreadCpu(c_reader.session.child.pid);
    std::map<std::string, double> control0 = threadCpu(control_pid), spin0 = threadCpu(spin_pid);
    const long long lines0 = control.console.readingCount.load(), peer_lines0 = c_reader.console.readingCount.load();
    sleepMs(seconds * 1000);
    const double c1 = cpuSeconds(control_pid), s1 = cpuSeconds(spin_pid), r1 = mainThreadCpu(c_reader.session.child.pid);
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
// memory: VmRSS every second while the board streams
//----------------------------------------------------------------------------------
int commandMemory(double seconds, double baseline, const std::string &input, double rate, const std::string &samples_path,
                  const std::string &program_path)
{
    Rig rig;
    if (!plug(rig) || !startProgram(rig.program, program_path.c_str(), false)) return 1;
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
    std::vector<long> samples;
    long base = -1, peak = 0, last = 0, first = -1, middle = -1;
    int ended = 0;  // the second at which the program was found gone
    for (int i = 1; double(i) <= seconds; i++) {
        const std::int64_t at = start + std::int64_t(i) * 1000000000;
        while (nowNs() < at) sleepMs(double(at - nowNs()) / 1e6);
        last = rssKiB(pid);
        if (last < 0) {
            ended = i;
            break;
        }
        samples.push_back(last);
        if (first < 0) first = last;
        if (double(i) >= baseline) {
            if (base < 0) base = last;
            peak = std::max(peak, last);
        }
        if (middle < 0 && double(i) >= baseline + (seconds - baseline) / 2) middle = last;
    }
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
        for (std::size_t i = 0; f && i < samples.size(); i++) std::fprintf(f, "%zu %ld\n", i + 1, samples[i]);
        if (f) std::fclose(f);
    }
    const double wall = double(nowNs() - start) / 1e9;
    const std::string p = "memory." + input;
    figure((p + ".seconds").c_str(), wall);
    figure((p + ".baseline_s").c_str(), baseline);
    figure((p + ".rss_first_kib").c_str(), double(first));
    figure((p + ".rss_base_kib").c_str(), double(base));
    figure((p + ".rss_end_kib").c_str(), double(last));
    figure((p + ".growth_kib").c_str(), double(last - base));
    figure((p + ".peak_growth_kib").c_str(), double(peak - base));
    figure((p + ".second_half_growth_kib").c_str(), double(last - middle));  // still growing, or settled
    figure((p + ".bytes_per_s").c_str(), double(stream.count) * double(PACKET_SIZE) / wall);  // 19 bytes a write
    figure((p + ".readings").c_str(), double(program.console.readingCount.load()));
    figure((p + ".other_lines").c_str(), double(program.console.otherCount.load()));
    note("%s over %.0f s: VmRSS %ld kB at %.0f s, %ld kB at the end, peak %ld kB", input.c_str(), wall, base, baseline,
         last, peak);
    return ended ? 1 : 0;
}

//----------------------------------------------------------------------------------
// cycles: Disconnect and Connect clicked through the X server while the board streams
//----------------------------------------------------------------------------------
// The panel polls the mouse once a frame: each state is held for a few frames. Returns the
// time of the release, when Dear ImGui's button fires.
std::int64_t clickButton(Display *display, const PanelButton &b, int hold_ms)
{
    xh::MovePointer(display, (b.x0 + b.x1) / 2, (b.y0 + b.y1) / 2);
    sleepMs(hold_ms);
    xh::Button(display, 1, true);
    sleepMs(hold_ms);
    xh::Button(display, 1, false);
    return nowNs();
}

int commandCycles(int count)
{
    Rig rig;
    if (!plug(rig) || !startProgram(rig.program, CORVANE_CONTROL, false)) return 1;
    Program &program = rig.program;
    const pid_t pid = program.session.child.pid;
    Display *display = program.session.display;

    BoardStream &stream = rig.stream;
    stream.keepTimes = false;
    stream.options.rate = LINE_RATE;
    startStream(stream, rig.board);
    awaitReadings(program.console, 50, 5000);

    xh::MovePointer(display, WIDTH - 2, HEIGTH - 2);
    sleepMs(300);
    xh::RgbImage screen;
    PanelButton connect, disconnect;
    if (!grabScreen(program.session, screen) || !findPanelButtons(screen, connect, disconnect)) {
        note("the panel's buttons are not where they should be");
        return 1;
    }
    const std::string proc = "/proc/" + std::to_string(pid);
    const long fds_before = entriesOf(proc + "/fd"), threads_before = entriesOf(proc + "/task");

    const int hold_ms = 40;
    std::vector<double> joins;
    int missed = 0;
    for (int i = 0; i < count; i++) {
        // A missed click is tried again: the program's state is read from its output.
        std::int64_t exited = 0;
        for (int attempt = 0; attempt < 3 && !exited; attempt++) {
            const std::int64_t released = clickButton(display, disconnect, hold_ms);
            exited = awaitNote(program.console, "Serial communication thread exiting", released, 3000);
            if (exited) joins.push_back(double(exited - released) / 1e6);
            else missed++;
        }
        if (!exited) {
            note("Disconnect had no effect at cycle %d", i);
            break;
        }
        const long long before = program.console.readingCount.load();
        bool reading = false;
        for (int attempt = 0; attempt < 3 && !reading; attempt++) {
            clickButton(display, connect, hold_ms);
            const std::int64_t deadline = nowNs() + 3000000000LL;
            while (!(reading = program.console.readingCount.load() > before) && nowNs() < deadline) sleepMs(1);
            if (!reading) missed++;
        }
        if (!reading) {
            note("Connect had no effect at cycle %d", i);
            break;
        }
        if ((i + 1) % 100 == 0) note("%d cycles", i + 1);
    }
    xh::MovePointer(display, WIDTH - 2, HEIGTH - 2);
    sleepMs(500);
    const long fds_after = entriesOf(proc + "/fd"), threads_after = entriesOf(proc + "/task");
    stopStream(stream);

    const Stats s = statsOf(joins);
    figures("cycles.join_ms", s);
    figure("cycles.missed_clicks", missed);
    figure("cycles.fds_before", double(fds_before));
    figure("cycles.fds_after", double(fds_after));
    figure("cycles.threads_before", double(threads_before));
    figure("cycles.threads_after", double(threads_after));
    note("%zu Disconnects: release to exit line p50 %.1f ms, p99 %.1f ms, max %.1f ms; fds %ld -> %ld, threads %ld -> %ld",
         s.n, s.p50, s.p99, s.max, fds_before, fds_after, threads_before, threads_after);
    return s.n ? 0 : 1;
}

//----------------------------------------------------------------------------------
// join: reader_stop timed in-process, the board streaming at the line's rate
//----------------------------------------------------------------------------------
// The acquisition thread's lines are formatted as in the program, then dropped.
struct DiscardBuffer : std::streambuf {
    int overflow(int c) override { return c == EOF ? 0 : c; }
    std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
};

// Notes when each line the acquisition thread writes is complete.
struct StampBuffer : std::streambuf {
    std::string line;
    std::vector<Reading> readings;
    int overflow(int c) override
    {
        if (c == '\n') {
            if (line.rfind("w: ", 0) == 0) readings.push_back({sequenceNumber(line.c_str(), line.size()), nowNs()});
            line.clear();
        } else if (c != EOF) {
            line.push_back(char(c));
        }
        return c == EOF ? 0 : c;
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override
    {
        for (std::streamsize i = 0; i < n; i++) overflow((unsigned char)s[i]);
        return n;
    }
};

// The same wire-to-line path with the acquisition thread in this process and no window: what
// the line and the thread cost alone.
int commandLatencyInProcess(double rate, long long packets)
{
    StampBuffer stamps;  // outlives the rig, which gives std::cout back
    Rig rig;
    if (!plug(rig)) return 1;
    redirectCout(rig, &stamps);
    read_new_quaternion_data = true;
    reader_start(rig.acquisition_thread);
    sleepMs(100);

    BoardStream &stream = rig.stream;
    stream.options.motion = EMULATOR_SEQUENCE;
    stream.options.rate = rate;
    stream.options.count = packets;
    startStream(stream, rig.board);
    joinStream(stream);
    sleepMs(200);
    reader_stop(rig.acquisition_thread);

    std::vector<double> latency;
    for (const Reading &line : stamps.readings) {
        const long long k = line.k;
        if (k >= 0 && std::size_t(k) < stream.sent.size()) latency.push_back(double(line.at - stream.sent[std::size_t(k)]) / 1e3);
    }
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "latency_inprocess.%.0f", rate);
    figures(std::string(prefix) + "_us", statsOf(latency));
    figure((std::string(prefix) + ".lost").c_str(), double(stream.count - (long long)latency.size()));
    const Stats s = statsOf(latency);
    note("in-process latency at %.0f/s over %zu packets: p50 %.0f us, p99 %.0f us, max %.0f us", rate, s.n, s.p50,
         s.p99, s.max);
    return 0;
}

int commandJoin(int count)
{
    DiscardBuffer discard;  // outlives the rig, which gives std::cout back
    Rig rig;
    if (!plug(rig)) return 1;
    BoardStream &stream = rig.stream;
    stream.keepTimes = false;
    stream.options.rate = LINE_RATE;
    startStream(stream, rig.board);

    redirectCout(rig, &discard);
    std::unique_ptr<std::thread> &acquisition_thread = rig.acquisition_thread;
    std::vector<double> joins;
    int silent = 0;
    const Vector4 unset = {-7, -7, -7, -7};
    for (int i = 0; i < count; i++) {
        {
            std::lock_guard<std::mutex> hold(quaternion_mutex);
            newest_quaternion = unset;
        }
        read_new_quaternion_data = true;
        reader_start(acquisition_thread);
        // Stop it once it reads, as a user would after seeing the cube move.
        const std::int64_t deadline = nowNs() + 2000000000LL;
        bool reading = false;
        while (!reading && nowNs() < deadline) {
            {
                std::lock_guard<std::mutex> hold(quaternion_mutex);
                reading = newest_quaternion.w != unset.w;
            }
            if (!reading) sleepMs(0.1);
        }
        if (!reading) silent++;
        const std::int64_t t0 = nowNs();
        reader_stop(acquisition_thread);
        joins.push_back(double(nowNs() - t0) / 1e6);
    }
    stopStream(stream);

    const Stats s = statsOf(joins);
    figures("join_ms", s);
    figure("join.silent", silent);
    note("%zu reader_stop calls: p50 %.3f ms, p99 %.3f ms, max %.3f ms", s.n, s.p50, s.p99, s.max);
    return 0;
}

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

// Both at once, so that the machine's load falls on both alike.
int measurePair(const char *ours, const char *official, const std::string &prefix, double seconds,
                const std::string &shots)
{
    Rig rig;
    if (!startProgram(rig.program, ours, false) || !startProgram(rig.beside, official, false)) return 1;
    sleepMs(1500);  // past the first frames' texture uploads
    if (!shots.empty()) {
        xh::RgbImage screen;
        if (grabScreen(rig.program.session, screen)) xh::SavePng(screen, (shots + "/" + prefix + "_ours.png").c_str());
        if (grabScreen(rig.beside.session, screen)) xh::SavePng(screen, (shots + "/" + prefix + "_official.png").c_str());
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
    note("%s: ours %.3f ms of CPU a frame at %.1f frames/s, the official backends %.3f ms at %.1f frames/s", prefix.c_str(),
         per_a, a.frames / a.wall_s, per_b, b.frames / b.wall_s);
    return 0;
}

int commandBinding(double seconds, const std::string &shots)
{
    figure("binding.seconds", seconds);
    if (!*PANEL_GLFW) {
        note("the official backends' peer is not built (no Dear ImGui backend sources or GLFW in the dependency cache)");
        figure("binding.not_built", 1);
        return 0;
    }
    if (measurePair(PANEL_RLIMGUI, PANEL_GLFW, "binding", seconds, shots) != 0) return 1;
    return measurePair(PANEL_RLIMGUI_EMPTY, PANEL_GLFW_EMPTY, "binding_empty", seconds, shots);
}

//----------------------------------------------------------------------------------
// table: the figures of a run beside their targets, as docs/bench.md shows them
//----------------------------------------------------------------------------------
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
    // What the raylib build settings and the console's write-first save (bench_frames)
    {"control_after_vs_before", "<=", 0.8, "≤ 0.8"},
    {"syscalls_vs_c", "<=", 1.05, "1.0 (within 5 %, the packets around strace's attach and detach)"},
    {"pixels", "==", 0, "identical"},
    // corvane-bridge, and the emulator that feeds every measurement
    {"bridge_added_p99", "<=", 100, "p99 added ≤ 100 µs"},
    {"bridge_relay", ">=", 100000, "≥ 100,000 packets/s"},
    {"emulator", ">=", 300000, "≥ 300,000 packets/s, paced and burst"},
};

const Target &target(const char *name)
{
    for (const Target &t : TARGETS)
        if (std::strcmp(t.name, name) == 0) return t;
    std::abort();  // a row names a target the table lacks: a bug of this file
}

// Each measurement's figures, by the name bench.sh gave the run (its file's name).
std::map<std::string, std::map<std::string, std::string>> run_figures;

void loadFigures(const std::string &name, const std::string &path)
{
    std::ifstream in(path);
    std::string line, key, value;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (fields >> key >> value) run_figures[name][key] = value;
    }
}

const double NONE = std::nan("");

double val(const std::string &run, const std::string &key)
{
    auto r = run_figures.find(run);
    if (r == run_figures.end()) return NONE;
    auto f = r->second.find(key);
    return f == r->second.end() ? NONE : std::strtod(f->second.c_str(), nullptr);
}

bool has(double v) { return !std::isnan(v); }

std::string fmt(const char *format, double v)
{
    if (!has(v)) return "n/a";
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

std::string ratio(double a, double b) { return has(a) && has(b) && b != 0 ? fmt("%.2f", a / b) : "n/a"; }
double quotient(double a, double b) { return has(a) && has(b) && b != 0 ? a / b : NONE; }

bool meets(double a, const char *op, double b)
{
    const std::string o = op;
    return o == ">=" ? a >= b : o == "<" ? a < b : o == "<=" ? a <= b : a == b;
}

std::string verdict(double a, const char *op, double b)
{
    if (!has(a)) return "not measured";
    return meets(a, op, b) ? "met" : "**missed**";
}
std::string verdict(double a, const Target &t) { return verdict(a, t.op, t.value); }

// The runs of a repeated measurement: NAME1, NAME2, ... as bench.sh made them.
std::vector<std::string> runsOf(const std::string &name)
{
    std::vector<std::string> runs;
    for (int i = 1; run_figures.count(name + std::to_string(i)); i++) runs.push_back(name + std::to_string(i));
    return runs;
}

double med(const std::string &key, const std::vector<std::string> &runs)
{
    std::vector<double> v;
    for (const std::string &r : runs)
        if (has(val(r, key))) v.push_back(val(r, key));
    if (v.empty()) return NONE;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double sum(const std::string &key, const std::vector<std::string> &runs)
{
    double total = 0;
    for (const std::string &r : runs)
        if (has(val(r, key))) total += val(r, key);
    return total;
}

std::string all(const char *format, const std::string &key, const std::vector<std::string> &runs)
{
    std::string out;
    for (const std::string &r : runs)
        if (has(val(r, key))) out += (out.empty() ? "" : ", ") + fmt(format, val(r, key));
    return out;
}

void row(const std::string &a, const std::string &b, const std::string &c, const std::string &d, const std::string &e)
{
    std::printf("| %s | %s | %s | %s | %s |\n", a.c_str(), b.c_str(), c.c_str(), d.c_str(), e.c_str());
}

// A field of one benchmark in bench_codec's JSON output.
double codecField(const std::string &json_path, const std::string &want, const std::string &field)
{
    std::ifstream in(json_path);
    std::string line, name;
    while (std::getline(in, line)) {
        auto value = [&](const char *key) -> std::string {
            const std::string k = std::string("\"") + key + "\":";
            const std::size_t at = line.find(k);
            if (at == std::string::npos) return "";
            std::string v = line.substr(at + k.size());
            v.erase(std::remove_if(v.begin(), v.end(), [](char c) { return c == '"' || c == ',' || c == ' '; }), v.end());
            return v;
        };
        const std::string n = value("name");
        if (!n.empty()) name = n;
        const std::string v = value(field.c_str());
        if (!v.empty() && name == want) return std::strtod(v.c_str(), nullptr);
    }
    return NONE;
}

void codecRow(const std::string &json, const char *label, const char *name, bool with_target)
{
    const double bps = codecField(json, name, "bytes_per_second"), pps = codecField(json, name, "packets");
    const std::string t = with_target ? target("codec").text : "—";
    if (!has(bps)) {
        row(label, "not built", t, "n/a", "");
        return;
    }
    const double mbs = std::round(bps / 1e6);
    const std::string packets = pps >= 1e5 ? fmt("%.1f M ", pps / 1e6) : fmt("%.0f ", pps);
    const std::string cell = fmt("%.0f", mbs) + " MB/s, " + packets + "packets/s";
    if (!with_target) row(label, cell, "—", "—", "");
    else row(label, cell, t, ratio(mbs, target("codec").value), verdict(mbs, target("codec")));
}

std::string latencyCell(const std::string &run, const std::string &rate)
{
    const std::string p = "latency." + rate;
    std::string cell = "p50 " + fmt("%.0f", val(run, p + "_us.p50")) + " µs, p99 " + fmt("%.0f", val(run, p + "_us.p99")) +
                       " µs, max " + fmt("%.0f", val(run, p + "_us.max")) + " µs over " +
                       fmt("%.0f", val(run, p + "_us.n")) + " packets";
    const double lost = val(run, p + ".lost");
    if (has(lost) && lost != 0) cell += ", **" + fmt("%.0f", lost) + " lost**";
    return cell;
}

void memoryRow(const std::string &label, const std::string &run, const std::string &p, const std::string &run_label)
{
    const Target &t = target("memory");
    const double g = val(run, p + ".growth_kib"), half = val(run, p + ".second_half_growth_kib");
    const double peak = val(run, p + ".peak_growth_kib"), base = val(run, p + ".rss_base_kib");
    const std::string secs = fmt("%.0f", val(run, p + ".seconds")), bl = fmt("%.0f", val(run, p + ".baseline_s"));
    if (!has(g)) {
        row(label, "not measured", t.text, "n/a", run_label);
        return;
    }
    const double ended = val(run, p + ".ended_at_s");
    if (has(ended)) {
        row(label,
            "**the program ended on its own after " + fmt("%g", ended) + " s, exit status " +
                fmt("%g", val(run, p + ".exit_status")) + "**; peak growth before that " + fmt("%+.0f", peak) + " KiB",
            t.text, "n/a", "not measured, " + run_label);
        return;
    }
    const std::string second = has(half) ? ", " + fmt("%+.0f", half) + " KiB in the second half" : "";
    row(label,
        fmt("%+.0f", g) + " KiB from " + bl + " s to " + secs + " s (peak " + fmt("%+.0f", peak) + " KiB" + second +
            "; VmRSS " + fmt("%.1f", base / 1024) + " MiB at " + bl + " s)",
        t.text, ratio(g, t.value), verdict(peak, t) + ", " + run_label);
}

// Who set a rate's limit, from the busy shares of the emulator's thread and the reader.
std::string limitOf(double writer, double reader, const char *who, const char *not_who = "the program")
{
    if (!has(writer) || !has(reader)) return "n/a";
    if (writer > 0.9 && reader < 0.9) return std::string("the emulator sets this limit, not ") + not_who;
    if (reader > 0.9) return std::string(who) + " sets this limit";
    return "neither side saturated";
}

// The highest lossless rate of one reader over its runs: the median, and whether any was lost.
struct RateFigure {
    double pps = NONE, lost = 0, writer = NONE, reader = NONE;
    std::string runs;
};

RateFigure rateOf(const std::string &name)
{
    const std::vector<std::string> runs = runsOf(name);
    RateFigure r;
    r.pps = med("rate.burst_pps", runs);
    r.lost = sum("rate.burst_lost", runs);
    r.writer = med("rate.burst_writer_busy", runs);
    r.reader = med("rate.burst_reader_busy", runs);
    r.runs = all("%.0f", "rate.burst_pps", runs);
    return r;
}

bool emulatorSetLimit(const RateFigure &r) { return has(r.writer) && r.writer > 0.9 && r.reader < 0.9; }

std::string percent(double share) { return fmt("%.0f", 100 * share) + "%"; }

// bench_frames' figures: the programs on raylib with its defaults, with the stencil-free window
// alone and on their own build; the acquisition thread's system calls; the frames compared.
void framesRows()
{
    static const char *const BUILDS[] = {"defaults", "no_stencil", "own"};
    if (has(val("frames_cpu", "frames.not_built"))) {
        row("CPU per frame on each raylib build", "not measured: no raylib with its defaults in the dependency cache", "—", "n/a", "");
    } else {
        for (const char *program : {"control", "spin"}) {
            std::string cell;
            for (const char *build : BUILDS) {
                const std::string p = std::string("frames.") + build + "." + program;
                cell += (cell.empty() ? "" : " → ") + fmt("%.2f", val("frames_cpu", p + ".ms_per_frame")) + " ms at " +
                        fmt("%.1f", val("frames_cpu", p + ".fps")) + " frames/s (" +
                        fmt("%.0f", 100 * val("frames_cpu", p + ".cores")) + "% of a core)";
            }
            const double before = val("frames_cpu", "frames.defaults." + std::string(program) + ".ms_per_frame");
            const double stencil = val("frames_cpu", "frames.no_stencil." + std::string(program) + ".ms_per_frame");
            const double after = val("frames_cpu", "frames.own." + std::string(program) + ".ms_per_frame");
            row(std::string("CPU per frame, ") + (std::strcmp(program, "control") == 0 ? "corvane-control at 606 packets/s" : "corvane-spin") +
                    ": raylib's defaults → no stencil buffer → and sleeping pacing (the programs' build), side by side in turns",
                cell + "; each change " + fmt("%.2f", quotient(stencil, before)) + "× and " + fmt("%.2f", quotient(after, stencil)) +
                    "× (medians of " + fmt("%.0f", val("frames_cpu", "frames.rounds")) + " rounds of " +
                    fmt("%g", val("frames_cpu", "frames.seconds")) + " s)",
                "—", "—", "");
        }
        const Target &t = target("control_after_vs_before");
        const double q = quotient(val("frames_cpu", "frames.own.control.ms_per_frame"), val("frames_cpu", "frames.defaults.control.ms_per_frame"));
        row("CPU per frame, corvane-control at 606 packets/s, the programs' raylib build ÷ raylib's defaults", fmt("%.2f", q), t.text,
            ratio(q, t.value), verdict(q, t));
    }
    {
        const Target &t = target("syscalls_vs_c");
        const double q = val("syscalls", "syscalls.ratio");
        if (has(val("syscalls", "syscalls.not_measured")) || !has(q)) {
            row("System calls per packet at 606 packets/s, the acquisition thread ÷ the C reader", "not measured (no strace, or ptrace refused)",
                t.text, "n/a", "not measured");
        } else {
            row("System calls per packet at 606 packets/s, the acquisition thread ÷ the C reader, side by side (strace -c)",
                fmt("%.2f", q) + " (" + fmt("%.2f", val("syscalls", "syscalls.control.per_packet")) + " against " +
                    fmt("%.2f", val("syscalls", "syscalls.c_reader.per_packet")) + " over " +
                    fmt("%.0f", val("syscalls", "syscalls.control.packets")) + " packets)",
                t.text, ratio(q, 1.0), verdict(q, t));
        }
    }
    {
        const Target &t = target("pixels");
        if (has(val("pixels", "pixels.not_built"))) {
            row("Pixels of corvane-control's frame on the programs' raylib build against raylib's defaults", "not compared: no raylib with its defaults",
                t.text, "n/a", "not measured");
        } else {
            const double stencil = val("pixels", "pixels.no_stencil.differing"), own = val("pixels", "pixels.own.differing");
            row("Pixels of corvane-control's frame against raylib's defaults: no stencil buffer, and the programs' build",
                fmt("%.0f", stencil) + " and " + fmt("%.0f", own) + " of " + fmt("%.0f", val("pixels", "pixels.compared")) +
                    " differ (" + fmt("%.0f", val("pixels", "pixels.orientations")) + " orientations)",
                t.text, "—", verdict(has(stencil) && has(own) ? stencil + own : NONE, t));
        }
    }
}

// Whether the board's lines were a devpts instance of the bench's own in every measurement.
std::string linesRow()
{
    std::string shared;
    for (const auto &run : run_figures)
        if (run.second.count("lines.private") && val(run.first, "lines.private") == 0) shared += (shared.empty() ? "" : ", ") + run.first;
    return shared.empty() ? "a devpts instance of the bench's own, in its mount namespace: no other program could open them"
                          : "**the host's pseudo-terminals, which any program could open, in: " + shared + "**";
}

int commandTable(const std::string &dir, const std::string &mode, const std::string &soak_path)
{
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string file = e->d_name;
            if (file.size() > 4 && file.compare(file.size() - 4, 4, ".txt") == 0)
                loadFigures(file.substr(0, file.size() - 4), dir + "/" + file);
        }
        closedir(d);
    } else {
        note("no figures in %s", dir.c_str());
        return 1;
    }
    if (!soak_path.empty()) loadFigures("soak", soak_path);
    const bool soak = run_figures.count("soak") != 0;

    // The machine.
    char when[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    std::string model;
    {
        std::ifstream cpuinfo("/proc/cpuinfo");
        std::string line;
        while (model.empty() && std::getline(cpuinfo, line))
            if (line.rfind("model name", 0) == 0) model = line.substr(line.find(':') + 2);
    }
    utsname uts;
    uname(&uts);

    std::puts("# Benchmarks\n");
    const std::string by = mode == "full" ? "`make bench` (bench/bench.sh full)"
                                          : "bench/bench.sh " + mode + ", a second or two of each measurement,";
    std::printf("Made by %s on %s, on a machine with %ld cores\n", by.c_str(), when, sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("(%s, Linux %s).\n", model.c_str(), uts.release);
    std::puts("The programs render with Mesa's llvmpipe under Xvfb. The board is a pseudo-terminal fed by\n"
              "the emulator's stream, packet k carrying w = k mod 2^24 and x = k div 2^24. At 115200 baud (8N1) the line carries at most\n"
              "606 packets of 19 bytes a second, one packet taking 1.65 ms. Medians of the runs are quoted\n"
              "where several were made. The bench reports; it does not fail on a missed target.\n");
    row("Measurement", "Figure", "Target", "Figure / target", "Verdict, run");
    row("---", "---", "---", "---", "---");
    row("The board's lines", linesRow(), "—", "—", "");

    const std::string json = dir + "/codec.json";
    codecRow(json, "Codec, clean stream (64-byte reads)", "BM_CleanStream", true);
    codecRow(json, "Codec, a stray byte after every packet", "BM_StrayByteAfterEachPacket", false);
    codecRow(json, "Codec, random bytes", "BM_RandomBytes", false);

    // Highest lossless rate.
    const std::vector<std::string> rate_runs = runsOf("rate");
    const RateFigure control_rate = rateOf("rate");
    const std::string rate_s = fmt("%g", med("rate.burst_seconds", rate_runs));
    {
        const Target &t = target("rate");
        std::string cell = fmt("%.0f", control_rate.pps) + " packets/s, " + fmt("%.0f", quotient(control_rate.pps, 606.3)) +
                           " × the line's limit (runs: " + control_rate.runs + "; " + rate_s +
                           " s each, burst, every line in order";
        cell += control_rate.lost == 0 ? ", none lost)" : ", **" + fmt("%.0f", control_rate.lost) + " lost or out of order**)";
        row("Highest lossless rate, end to end", cell, t.text, ratio(control_rate.pps, t.value),
            verdict(control_rate.lost == 0 ? control_rate.pps : NONE, t) +
                (emulatorSetLimit(control_rate) ? "; the emulator sets this limit, not the program" : ""));
    }
    {
        const double pr = med("rate.paced100k_pps", rate_runs), pl = sum("rate.paced100k_lost", rate_runs);
        const double pw = med("rate.paced100k_writer_busy", rate_runs), prd = med("rate.paced100k_reader_busy", rate_runs);
        std::string cell = "the emulator's thread offers " + fmt("%.0f", pr) + "/s, busy " + percent(pw) +
                           " (the acquisition thread " + percent(prd) + "); " + fmt("%.0f", pl) + " lost, every line within " +
                           fmt("%.1f", med("rate.paced100k_max_lag_ms", rate_runs)) + " ms";
        if (med("rate.search", rate_runs) == 1) {
            cell += "; highest paced rate held: " + fmt("%.0f", med("rate.paced_pass_pps", rate_runs)) + "/s";
            if (med("rate.paced_fail_by_emulator", rate_runs) == 1)
                cell += " (the emulator could not pace " + fmt("%.0f", med("rate.paced_fail_pps", rate_runs)) + "/s)";
        }
        row("Paced at 100,000 packets/s", cell, "—", "—", limitOf(pw, prd, "the acquisition thread"));
    }

    row("Wire to console line at 100 packets/s", latencyCell("latency100", "100"), "—", "—", "");
    const double l99 = val("latency606", "latency.606_us.p99");
    {
        const Target &t = target("latency606");
        row("Wire to console line at 606 packets/s", latencyCell("latency606", "606"), t.text, ratio(l99, t.value),
            verdict(l99, t));
    }
    row("The same, the acquisition thread alone (in-process, no window, no pipe)",
        "p50 " + fmt("%.0f", val("latency606_alone", "latency_inprocess.606_us.p50")) + " µs, p99 " +
            fmt("%.0f", val("latency606_alone", "latency_inprocess.606_us.p99")) + " µs, max " +
            fmt("%.0f", val("latency606_alone", "latency_inprocess.606_us.max")) + " µs over " +
            fmt("%.0f", val("latency606_alone", "latency_inprocess.606_us.n")) + " packets",
        "—", "—", "what the window's rendering adds is the difference");

    {
        const Target &t = target("screen");
        const double s99 = val("screen", "screen_ms.p99"), smiss = val("screen", "screen.missed");
        row("Wire to screen (first frame showing a new orientation)",
            "p50 " + fmt("%.1f", val("screen", "screen_ms.p50")) + " ms, p99 " + fmt("%.1f", s99) + " ms, max " +
                fmt("%.1f", val("screen", "screen_ms.max")) + " ms over " + fmt("%.0f", val("screen", "screen_ms.n")) +
                " changes" + (has(smiss) ? ", " + fmt("%.0f", smiss) + " not seen" : ""),
            t.text, ratio(s99, t.value), verdict(s99, t));
    }

    const std::vector<std::string> cpu_runs = runsOf("cpu");
    const double c = med("cpu.ratio", cpu_runs);
    {
        const Target &t = target("cpu");
        row("CPU time, corvane-control at 606 packets/s ÷ corvane-spin, side by side",
            fmt("%.2f", c) + " (runs: " + all("%.2f", "cpu.ratio", cpu_runs) + "; " + fmt("%.1f", med("cpu.control_s", cpu_runs)) +
                " s against " + fmt("%.1f", med("cpu.spin_s", cpu_runs)) + " s over " + fmt("%g", med("cpu.seconds", cpu_runs)) +
                " s; llvmpipe's threads " + fmt("%.1f", med("cpu.control.llvmpipe_s", cpu_runs)) + " s against " +
                fmt("%.1f", med("cpu.spin.llvmpipe_s", cpu_runs)) + " s, main thread " +
                fmt("%.2f", med("cpu.control.main_s", cpu_runs)) + " s against " + fmt("%.2f", med("cpu.spin.main_s", cpu_runs)) +
                " s, acquisition thread " + fmt("%.2f", med("cpu.control.reader_s", cpu_runs)) + " s)",
            t.text, ratio(c, t.value), verdict(c, t));
    }

    memoryRow("VmRSS growth, 606 packets/s", "memory_paced", "memory.paced", "this run");
    memoryRow("VmRSS growth, random bytes as fast as the line takes (" +
                  fmt("%.1f", val("memory_random", "memory.random.bytes_per_s") / 1e6) + " MB/s)",
              "memory_random", "memory.random", "this run");
    if (soak) {
        const std::string date = run_figures["soak"]["date"];
        memoryRow("VmRSS growth, 606 packets/s, soak", "soak", "memory.paced", "make soak, " + date);
        memoryRow("VmRSS growth, random bytes, after the soak", "soak", "memory.random", "make soak, " + date);
        if (has(val("soak", "memory.spin.growth_kib")))
            memoryRow("corvane-spin beside the soak, for comparison", "soak", "memory.spin", "make soak, " + date);
    } else {
        row("VmRSS growth, 10-minute soak", "no soak yet (make soak)", target("memory").text, "n/a", "");
    }

    {
        const Target &t = target("join");
        const double jmax = val("cycles", "cycles.join_ms.max"), miss = val("cycles", "cycles.missed_clicks");
        row("Disconnect clicked while streaming: release of the button to the thread's last line (an upper bound of the "
            "join: it includes up to a frame before the panel sees the click)",
            "p50 " + fmt("%.1f", val("cycles", "cycles.join_ms.p50")) + " ms, p99 " + fmt("%.1f", val("cycles", "cycles.join_ms.p99")) +
                " ms, max " + fmt("%.1f", jmax) + " ms over " + fmt("%.0f", val("cycles", "cycles.join_ms.n")) + " cycles" +
                (has(miss) ? " (" + fmt("%.0f", miss) + " clicks repeated)" : ""),
            t.text, ratio(jmax, t.value), verdict(jmax, t));
        const double imax = val("join", "join_ms.max");
        row("reader_stop in-process while streaming at 606 packets/s (the join itself)",
            "p50 " + fmt("%.2f", val("join", "join_ms.p50")) + " ms, p99 " + fmt("%.2f", val("join", "join_ms.p99")) +
                " ms, max " + fmt("%.2f", imax) + " ms over " + fmt("%.0f", val("join", "join_ms.n")) + " cycles",
            t.text, ratio(imax, t.value), verdict(imax, t));
    }
    const double fb = val("cycles", "cycles.fds_before"), fa = val("cycles", "cycles.fds_after");
    const double tb = val("cycles", "cycles.threads_before"), ta = val("cycles", "cycles.threads_after");
    row("Open descriptors before and after the cycles", fmt("%g", fb) + " → " + fmt("%g", fa), "equal", "—",
        verdict(has(fb) ? fa : NONE, "==", fb));
    row("Threads before and after the cycles", fmt("%g", tb) + " → " + fmt("%g", ta), "equal", "—",
        verdict(has(tb) ? ta : NONE, "==", tb));

    // The peers, side by side in the same run.
    const RateFigure c_rate = rateOf("rate_c"), c64_rate = rateOf("rate_c64"), py_rate = rateOf("rate_python");
    for (const auto &peer : {std::make_pair("the tight C reader", &c_rate),
                             std::make_pair("the tight C reader with corvane-control's 64-byte reads", &c64_rate),
                             std::make_pair("the Python reader with pyserial", &py_rate)}) {
        const RateFigure &r = *peer.second;
        std::string cell = fmt("%.0f", r.pps) + " packets/s (runs: " + r.runs + "; " + rate_s + " s each, burst";
        cell += r.lost == 0 ? ", none lost" : ", **" + fmt("%.0f", r.lost) + " lost or out of order**";
        cell += "; the emulator's thread busy " + percent(r.writer) + ", the reader " + percent(r.reader) + ")";
        row(std::string("Highest lossless rate, ") + peer.first, cell, "—", "—", limitOf(r.writer, r.reader, "the reader", "the reader"));
    }
    {
        const Target &t = target("rate_vs_c");
        const double q = quotient(control_rate.lost == 0 ? control_rate.pps : NONE, c_rate.lost == 0 ? c_rate.pps : NONE);
        std::string v = verdict(q, t);
        if (has(q))
            v += "; " + fmt("%.0f", control_rate.pps) + " packets/s against " + fmt("%.0f", target("rate_absolute").value) +
                 ": " + verdict(control_rate.pps, target("rate_absolute"));
        if (emulatorSetLimit(c_rate))
            v += "; the emulator, not the C reader, sets the C reader's figure";
        row("Lossless rate, corvane-control ÷ the C reader",
            fmt("%.2f", q) + " (" + fmt("%.0f", control_rate.pps) + " against " + fmt("%.0f", c_rate.pps) + " packets/s)",
            t.text, ratio(q, t.value), v);
    }
    {
        const double q = quotient(control_rate.lost == 0 ? control_rate.pps : NONE, c64_rate.lost == 0 ? c64_rate.pps : NONE);
        row("Lossless rate, corvane-control ÷ the C reader with the same 64-byte reads",
            fmt("%.2f", q) + " (" + fmt("%.0f", control_rate.pps) + " against " + fmt("%.0f", c64_rate.pps) + " packets/s)", "—",
            "—", "the C reader above reads up to 64 KiB at a time; corvane-control's read buffer is 64 bytes");
    }
    {
        const Target &t = target("reader_cpu_vs_c");
        const double ours = med("cpu.control.reader_per_10k_ms", cpu_runs), theirs = med("cpu.c_reader_per_10k_ms", cpu_runs);
        const double q = quotient(ours, theirs);
        row("CPU of the acquisition thread per 10,000 packets at 606 packets/s ÷ the C reader's, side by side",
            fmt("%.2f", q) + " (" + fmt("%.1f", ours) + " ms against " + fmt("%.1f", theirs) + " ms; runs: " +
                all("%.1f", "cpu.control.reader_per_10k_ms", cpu_runs) + " against " + all("%.1f", "cpu.c_reader_per_10k_ms", cpu_runs) + ")",
            t.text, ratio(q, t.value), verdict(q, t));
    }
    row("Wire to console line at 606 packets/s, the C reader beside corvane-spin", latencyCell("latency606_c", "606"), "—", "—",
        "the same rendering load as corvane-control's own");
    {
        const Target &t = target("console_p99_vs_c");
        const double theirs = val("latency606_c", "latency.606_us.p99"), q = quotient(l99, theirs);
        row("Wire-to-console p99 at 606 packets/s while rendering ÷ the C reader's beside corvane-spin",
            fmt("%.2f", q) + " (" + fmt("%.0f", l99) + " µs against " + fmt("%.0f", theirs) + " µs)", t.text, ratio(q, t.value),
            verdict(q, t));
    }
    {
        const Target &t = target("binding_vs_official");
        if (has(val("binding", "binding.not_built"))) {
            row("CPU per frame, our binding ÷ Dear ImGui's official GLFW + OpenGL3 backends", "not built (no backend sources or GLFW in the dependency cache)",
                t.text, "n/a", "not measured");
        } else {
            const double q = val("binding", "binding.ratio"), e = val("binding", "binding_empty.ratio");
            row("CPU per frame, our binding ÷ Dear ImGui's official GLFW + OpenGL3 backends, the panel with 200 history "
                "lines, raylib's pacing included, side by side",
                fmt("%.2f", q) + " (" + fmt("%.2f", val("binding", "binding.ours_ms_per_frame")) + " ms against " +
                    fmt("%.2f", val("binding", "binding.official_ms_per_frame")) + " ms a frame at " +
                    fmt("%.1f", val("binding", "binding.ours_fps")) + " and " + fmt("%.1f", val("binding", "binding.official_fps")) +
                    " frames/s over " + fmt("%g", val("binding", "binding.seconds")) + " s; llvmpipe's threads " +
                    fmt("%.2f", val("binding", "binding.ours_llvmpipe_ms_per_frame")) + " ms against " +
                    fmt("%.2f", val("binding", "binding.official_llvmpipe_ms_per_frame")) + " ms; the empty frame " +
                    fmt("%.2f", e) + ", " + fmt("%.2f", val("binding", "binding_empty.ours_ms_per_frame")) + " ms against " +
                    fmt("%.2f", val("binding", "binding_empty.official_ms_per_frame")) + " ms)",
                t.text, ratio(q, t.value), verdict(q, t));
        }
    }

    framesRows();

    {
        const Target &t = target("bridge_added_p99");
        const double added = val("bridge_latency", "bridge_latency.added.p99_us");
        const double lost = val("bridge_latency", "bridge_latency.direct.lost") + val("bridge_latency", "bridge_latency.bridge.lost");
        row("Wire to console line at 500 packets/s through corvane-bridge, added to a direct line beside it",
            "p99 +" + fmt("%.0f", added) + " µs, p50 +" + fmt("%.0f", val("bridge_latency", "bridge_latency.added.p50_us")) +
                " µs (direct p50 " + fmt("%.0f", val("bridge_latency", "bridge_latency.direct.p50_us")) + " µs, p99 " +
                fmt("%.0f", val("bridge_latency", "bridge_latency.direct.p99_us")) + " µs; bridged p50 " +
                fmt("%.0f", val("bridge_latency", "bridge_latency.bridge.p50_us")) + " µs, p99 " +
                fmt("%.0f", val("bridge_latency", "bridge_latency.bridge.p99_us")) + " µs; " + fmt("%.0f", lost) + " lost)",
            t.text, ratio(added, t.value), verdict(added, t));
    }
    {
        const Target &t = target("bridge_relay");
        const double pps = val("bridge_relay", "bridge_relay.bridge.packets_per_s"), lost = val("bridge_relay", "bridge_relay.bridge.lost");
        row("Highest lossless relay rate through corvane-bridge, every byte checked",
            fmt("%.0f", pps) + " packets/s (" + fmt("%.0f", lost) + " lost; a direct line " +
                fmt("%.0f", val("bridge_relay", "bridge_relay.direct.packets_per_s")) + " packets/s)",
            t.text, ratio(pps, t.value), verdict(lost == 0 ? pps : NONE, t));
    }
    {
        const Target &t = target("emulator");
        const double paced = val("emulator", "emulator.paced.packets_per_s"), burst = val("emulator", "emulator.burst.packets_per_s");
        row("The board emulator alone, a time kept for each packet",
            "paced at 1,000,000/s: " + fmt("%.0f", paced) + " packets/s; burst: " + fmt("%.0f", burst) + " packets/s", t.text,
            ratio(std::min(paced, burst), t.value), verdict(has(paced) && has(burst) ? std::min(paced, burst) : NONE, t));
    }

    std::vector<std::string> notes;
    if (has(l99) && !meets(l99, target("latency606").op, target("latency606").value))
        notes.push_back("Wire to console: the acquisition thread alone stays far under the target (the row below it); the "
                        "rest of the delay comes from sharing the cores with the window's rendering, which llvmpipe does in "
                        "software with one thread per core.");
    if (has(c) && !meets(c, target("cpu").op, target("cpu").value))
        notes.push_back("CPU time: the difference is nearly all llvmpipe's threads rasterising what corvane-control draws "
                        "and corvane-spin does not (chiefly the panel); the acquisition thread's own share is in the row.");
    if (!notes.empty()) {
        std::puts("");
        for (const std::string &n : notes) std::printf("- %s\n", n.c_str());
    }
    return 0;
}

//----------------------------------------------------------------------------------
// Command line
//----------------------------------------------------------------------------------
int usage()
{
    std::fputs("usage: bench_program rate|latency|screen|cpu|memory|cycles|join|binding|table [--seconds S] [--rate R] "
               "[--packets N] [--inprocess 1] [--dump FILE] [--changes N] [--count N] [--baseline B] "
               "[--input paced|random|quiet] [--samples FILE] [--search 0|1] [--control PATH] [--reader control|c|python] "
               "[--shots DIR] [--dir DIR --mode full|short --soak FILE]\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) return usage();
    const std::string command = argv[1];
    std::map<std::string, std::string> option;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) != 0) return usage();
        option[argv[i] + 2] = argv[i + 1];
    }
    if (argc % 2) return usage();
    auto number = [&](const char *name, double fallback) {
        return option.count(name) ? std::strtod(option[name].c_str(), nullptr) : fallback;
    };
    auto text = [&](const char *name, const std::string &fallback) { return option.count(name) ? option[name] : fallback; };

    if (command == "table") return commandTable(text("dir", "."), text("mode", "full"), text("soak", ""));

    // While this is the only thread: the programs started here inherit the private /dev.
    std::string why;
    if (!fakedevEnter(why)) {
        note("no private /dev: %s", why.c_str());
        return 1;
    }
    // Lines that no other program can open: one that did would take the readings measured.
    const bool private_lines = fakedevPrivatePtys(why);
    if (!private_lines) note("the board's lines are the host's pseudo-terminals: %s", why.c_str());
    figure("lines.private", private_lines);
    if (command == "rate") return commandRate(number("seconds", 5), number("search", 1) != 0, text("reader", "control"));
    if (command == "latency" && number("inprocess", 0) != 0)
        return commandLatencyInProcess(number("rate", LINE_RATE), (long long)number("packets", 5000));
    if (command == "latency")
        return commandLatency(number("rate", LINE_RATE), (long long)number("packets", 5000), text("dump", ""),
                              text("reader", "control"));
    if (command == "screen") return commandScreen(int(number("changes", 150)));
    // --control: another build of the program, to see what a change would cost.
    if (command == "cpu") return commandCpu(number("seconds", 20), text("control", CORVANE_CONTROL));
    if (command == "memory")
        return commandMemory(number("seconds", 60), number("baseline", 10), text("input", "paced"), number("rate", LINE_RATE),
                             text("samples", ""), text("control", CORVANE_CONTROL));
    if (command == "cycles") return commandCycles(int(number("count", 1000)));
    if (command == "join") return commandJoin(int(number("count", 1000)));
    if (command == "binding") return commandBinding(number("seconds", 10), text("shots", ""));
    return usage();
}
