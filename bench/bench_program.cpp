// End-to-end measurements of corvane-control: the real program in its own Xvfb, its board a
// pseudo-terminal at /dev/ttyACM1 fed by the emulator's stream from a thread of this program.
// Each sub-command prints its figures as "name value" lines on standard output, for
// tools/bench.sh to put in its table; progress and problems go to standard error.
//
//   bench_program rate    --seconds S [--search 0|1]   highest lossless rate (burst, then paced)
//   bench_program latency --rate R --packets N         wire to console line
//                 [--inprocess 1]                      the acquisition thread alone, no window
//                 [--dump FILE]                        k, write and arrival times of each packet
//   bench_program screen  --changes N                  wire to the first frame that shows it
//   bench_program cpu     --seconds S [--control PATH] CPU time next to corvane-spin's
//   bench_program memory  --seconds S --baseline B --input paced|random|quiet [--rate R] [--control PATH]
//                 [--samples FILE]                     VmRSS each second
//   bench_program cycles  --count N                    Connect and Disconnect through the panel
//   bench_program join    --count N                    reader_stop in-process, while streaming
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
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "support.h"

namespace {

// 8N1 at 115200 baud: 11,520 bytes a second, so at most this many packets.
constexpr double LINE_RATE = 115200.0 / 10.0 / double(PACKET_SIZE);

// Dear ImGui's implicit window, where the panel lands on first start.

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

struct Stats {
    std::size_t n = 0;
    double p50 = 0, p99 = 0, max = 0;
};

// Nearest-rank percentiles.
Stats statsOf(std::vector<double> v)
{
    Stats s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    auto rank = [&](double p) { return v[std::min(v.size() - 1, std::size_t(std::ceil(p * double(v.size()))) - 1)]; };
    s.p50 = rank(0.50);
    s.p99 = rank(0.99);
    s.max = v.back();
    return s;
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
int plugBoard()
{
    std::string why;
    const int master = ::plugBoard(why);
    if (master < 0) note("no board: %s", why.c_str());
    return master;
}

//----------------------------------------------------------------------------------
// The program's standard output, read in a thread of its own so the pipe never holds it back
//----------------------------------------------------------------------------------
struct Reading {
    double w;
    std::int64_t at;  // when read() returned the chunk that held the line
};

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
};

bool startsWith(const char *line, std::size_t length, const char *prefix)
{
    const std::size_t n = std::strlen(prefix);
    return length >= n && std::memcmp(line, prefix, n) == 0;
}

void consoleLine(Console &console, const char *line, std::size_t length, std::int64_t at, std::vector<Reading> &batch)
{
    if (isRaylibLogLine(line, length)) return;
    if (startsWith(line, length, "w: ")) {
        // The line goes on with " x: ", which ends the number.
        if (console.keepReadings) batch.push_back({std::strtod(line + 3, nullptr), at});
        console.readingCount.fetch_add(1, std::memory_order_relaxed);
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
        if (n <= 0) break;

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

void endProgram(Program &program)
{
    program.console.stop = true;
    if (program.console.thread.joinable()) program.console.thread.join();
    endSession(program.session);
}

//----------------------------------------------------------------------------------
// /proc
//----------------------------------------------------------------------------------
double cpuSecondsOf(const std::string &stat_path)
{
    std::ifstream in(stat_path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t paren = text.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double cpuSeconds(pid_t pid) { return cpuSecondsOf("/proc/" + std::to_string(pid) + "/stat"); }

// CPU seconds by kind of thread: the main thread, the acquisition thread (the first one the
// program starts, before the window exists), Mesa's llvmpipe rasterisers, and the rest.
std::map<std::string, double> threadCpu(pid_t pid)
{
    std::map<std::string, double> groups = {{"main", 0}, {"reader", 0}, {"llvmpipe", 0}, {"other", 0}};
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::vector<long> tids;
    if (DIR *d = opendir(tasks.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') tids.push_back(std::strtol(e->d_name, nullptr, 10));
        closedir(d);
    }
    std::sort(tids.begin(), tids.end());
    bool reader_seen = false;
    for (long tid : tids) {
        const std::string dir = tasks + "/" + std::to_string(tid);
        std::ifstream comm_file(dir + "/comm");
        std::string comm;
        std::getline(comm_file, comm);
        const double seconds = cpuSecondsOf(dir + "/stat");
        if (seconds < 0) continue;
        if (tid == pid) groups["main"] += seconds;
        else if (!reader_seen && comm.rfind("corvane", 0) == 0) {
            groups["reader"] += seconds;
            reader_seen = true;
        } else if (comm.rfind("llvmpipe", 0) == 0) groups["llvmpipe"] += seconds;
        else groups["other"] += seconds;
    }
    return groups;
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
        const long long k = (long long)line.w;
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

RunResult runSequence(Program &program, int master, bool burst, double rate, double seconds)
{
    BoardStream stream;
    stream.options.motion = EMULATOR_SEQUENCE;
    stream.options.burst = burst;
    if (!burst) {
        stream.options.rate = rate;
        stream.options.count = (long long)(rate * seconds);
    }
    const long long before = program.console.readingCount.load();
    takeReadings(program.console);
    std::map<std::string, double> cpu0 = threadCpu(program.session.child.pid);
    startStream(stream, master, burst ? seconds : 0);
    joinStream(stream);
    awaitReadings(program.console, before + stream.count, 2000);
    std::map<std::string, double> cpu1 = threadCpu(program.session.child.pid);
    if (!stream.error.empty()) note("stream: %s", stream.error.c_str());
    RunResult r = checkSequence(program.console, stream, burst ? 0 : seconds);
    // Whichever side is busy all the time sets the rate.
    const double wall = stream.sent.empty() ? 0 : double(stream.sent.back() - stream.started) / 1e9;
    if (wall > 0) {
        r.writerBusy = stream.cpuSeconds / wall;
        r.readerBusy = (cpu1["reader"] - cpu0["reader"]) / wall;
    }
    return r;
}

bool passed(const RunResult &r) { return r.lost == 0 && r.misordered == 0 && r.keptPace && r.maxLagMs < 100; }

void describe(const char *what, double rate, const RunResult &r)
{
    note("%s %.0f/s: sent %lld, lost %lld, misordered %lld, arrived at %.0f/s, max lag %.1f ms, kept pace %s, "
         "writer busy %.0f%%, acquisition thread busy %.0f%% -> %s",
         what, rate, r.sent, r.lost, r.misordered, r.rate, r.maxLagMs, r.keptPace ? "yes" : "no", 100 * r.writerBusy,
         100 * r.readerBusy, passed(r) ? "pass" : "fail");
}

int commandRate(double seconds, bool search)
{
    const int master = plugBoard();
    if (master < 0) return 1;
    Program program;
    if (!startProgram(program, CORVANE_CONTROL)) return 1;

    // Burst: the writer goes as fast as the program takes the line.
    const RunResult burst = runSequence(program, master, true, 0, seconds);
    describe("burst", burst.rate, burst);
    figure("rate.burst_pps", burst.rate);
    figure("rate.burst_sent", double(burst.sent));
    figure("rate.burst_lost", double(burst.lost + burst.misordered));
    figure("rate.burst_seconds", seconds);
    figure("rate.burst_writer_busy", burst.writerBusy);
    figure("rate.burst_reader_busy", burst.readerBusy);

    // Paced: rising rates from 100,000 a second, each held for the whole run.
    double best = 0, lowest_failed = 0;
    double rate = 100000;
    RunResult at_rate = runSequence(program, master, false, rate, seconds);
    describe("paced", rate, at_rate);
    figure("rate.paced100k_pps", at_rate.rate);
    figure("rate.paced100k_lost", double(at_rate.lost + at_rate.misordered));
    figure("rate.paced100k_max_lag_ms", at_rate.maxLagMs);
    figure("rate.paced100k_writer_busy", at_rate.writerBusy);
    figure("rate.paced100k_reader_busy", at_rate.readerBusy);
    if (passed(at_rate)) {
        best = rate;
        while (search && rate * 1.25 <= std::max(burst.rate, 100000.0) * 1.1) {
            rate *= 1.25;
            at_rate = runSequence(program, master, false, rate, seconds);
            describe("paced", rate, at_rate);
            if (!passed(at_rate)) {
                lowest_failed = rate;
                break;
            }
            best = rate;
        }
    } else {
        lowest_failed = rate;
        while (search && rate > 2000) {
            rate *= 0.8;
            at_rate = runSequence(program, master, false, rate, seconds);
            describe("paced", rate, at_rate);
            if (passed(at_rate)) {
                best = rate;
                break;
            }
            lowest_failed = rate;
        }
    }
    figure("rate.paced_pass_pps", best);
    figure("rate.paced_fail_pps", lowest_failed);
    figure("rate.line_ratio", best / LINE_RATE);
    endProgram(program);
    fakedevHangUp(master);
    return 0;
}

//----------------------------------------------------------------------------------
// latency: the write of a packet's last byte to its console line
//----------------------------------------------------------------------------------
int commandLatency(double rate, long long packets, const std::string &dump)
{
    const int master = plugBoard();
    if (master < 0) return 1;
    Program program;
    if (!startProgram(program, CORVANE_CONTROL)) return 1;

    BoardStream stream;
    stream.options.motion = EMULATOR_SEQUENCE;
    stream.options.rate = rate;
    stream.options.count = packets;
    startStream(stream, master);
    joinStream(stream);
    awaitReadings(program.console, stream.count, 2000);
    std::vector<Reading> lines = takeReadings(program.console);

    std::vector<double> latency;
    std::vector<bool> seen(stream.sent.size(), false);
    long long misordered = 0, expected = 0;
    for (const Reading &line : lines) {
        const long long k = (long long)line.w;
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
            const long long k = (long long)line.w;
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
    note("latency at %.0f/s over %zu packets: p50 %.0f us, p99 %.0f us, max %.0f us", rate, s.n, s.p50, s.p99, s.max);
    endProgram(program);
    fakedevHangUp(master);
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
    const int master = plugBoard();
    if (master < 0) return 1;
    Program program;
    if (!startProgram(program, CORVANE_CONTROL, false)) return 1;
    Display *display = program.session.display;
    xh::MovePointer(display, WIDTH - 2, HEIGTH - 2);

    // Upright, and 30 degrees about x: the outline and the faces' colours move.
    const float c = std::cos(float(M_PI) / 12), s = std::sin(float(M_PI) / 12);
    const std::vector<std::uint8_t> packets[2] = {encodePacket(1, 0, 0, 0), encodePacket(c, s, 0, 0)};
    xh::RgbImage shots[2][2];
    for (int o = 0; o < 2; o++) {
        writeAll(master, packets[o]);
        sleepMs(400);
        for (int i = 0; i < 2; i++) {
            if (!grabScreen(program.session, shots[o][i])) {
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
    endProgram(program);
    fakedevHangUp(master);
    return st.n ? 0 : 1;
}

//----------------------------------------------------------------------------------
// cpu: corvane-control at the line's rate next to corvane-spin, over the same wall time
//----------------------------------------------------------------------------------
int commandCpu(double seconds, const std::string &control_path)
{
    const int master = plugBoard();
    if (master < 0) return 1;
    Program control, spin;
    if (!startProgram(control, control_path.c_str(), false)) return 1;
    if (!startProgram(spin, CORVANE_SPIN, false)) return 1;

    BoardStream stream;
    stream.keepTimes = false;
    stream.options.rate = LINE_RATE;
    startStream(stream, master);
    sleepMs(2000);  // past both programs' start

    const std::int64_t t0 = nowNs();
    const double c0 = cpuSeconds(control.session.child.pid), s0 = cpuSeconds(spin.session.child.pid);
    std::map<std::string, double> control0 = threadCpu(control.session.child.pid), spin0 = threadCpu(spin.session.child.pid);
    const long long lines0 = control.console.readingCount.load();
    sleepMs(seconds * 1000);
    const double c1 = cpuSeconds(control.session.child.pid), s1 = cpuSeconds(spin.session.child.pid);
    std::map<std::string, double> control1 = threadCpu(control.session.child.pid), spin1 = threadCpu(spin.session.child.pid);
    const double wall = double(nowNs() - t0) / 1e9;
    const long long lines = control.console.readingCount.load() - lines0;
    stopStream(stream);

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
    note("over %.1f s: control %.2f s, spin %.2f s of CPU, %lld readings", wall, c1 - c0, s1 - s0, lines);
    endProgram(control);
    endProgram(spin);
    fakedevHangUp(master);
    return 0;
}

//----------------------------------------------------------------------------------
// memory: VmRSS every second while the board streams
//----------------------------------------------------------------------------------
int commandMemory(double seconds, double baseline, const std::string &input, double rate, const std::string &samples_path,
                  const std::string &program_path)
{
    const int master = plugBoard();
    if (master < 0) return 1;
    Program program;
    if (!startProgram(program, program_path.c_str(), false)) return 1;
    const pid_t pid = program.session.child.pid;

    BoardStream stream;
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
    if (input != "quiet") startStream(stream, master);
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
    endProgram(program);
    fakedevHangUp(master);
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
    const int master = plugBoard();
    if (master < 0) return 1;
    Program program;
    if (!startProgram(program, CORVANE_CONTROL, false)) return 1;
    const pid_t pid = program.session.child.pid;
    Display *display = program.session.display;

    BoardStream stream;
    stream.keepTimes = false;
    stream.options.rate = LINE_RATE;
    startStream(stream, master);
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
    endProgram(program);
    fakedevHangUp(master);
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
            if (line.rfind("w: ", 0) == 0) readings.push_back({std::strtod(line.c_str() + 3, nullptr), nowNs()});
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
    const int master = plugBoard();
    if (master < 0) return 1;
    StampBuffer stamps;
    std::streambuf *saved = std::cout.rdbuf(&stamps);
    std::unique_ptr<std::thread> acquisition_thread;
    read_new_quaternion_data = true;
    reader_start(acquisition_thread);
    sleepMs(100);

    BoardStream stream;
    stream.options.motion = EMULATOR_SEQUENCE;
    stream.options.rate = rate;
    stream.options.count = packets;
    startStream(stream, master);
    joinStream(stream);
    sleepMs(200);
    reader_stop(acquisition_thread);
    std::cout.rdbuf(saved);

    std::vector<double> latency;
    for (const Reading &line : stamps.readings) {
        const long long k = (long long)line.w;
        if (k >= 0 && std::size_t(k) < stream.sent.size()) latency.push_back(double(line.at - stream.sent[std::size_t(k)]) / 1e3);
    }
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "latency_inprocess.%.0f", rate);
    figures(std::string(prefix) + "_us", statsOf(latency));
    figure((std::string(prefix) + ".lost").c_str(), double(stream.count - (long long)latency.size()));
    const Stats s = statsOf(latency);
    note("in-process latency at %.0f/s over %zu packets: p50 %.0f us, p99 %.0f us, max %.0f us", rate, s.n, s.p50,
         s.p99, s.max);
    fakedevHangUp(master);
    return 0;
}

int commandJoin(int count)
{
    const int master = plugBoard();
    if (master < 0) return 1;
    BoardStream stream;
    stream.keepTimes = false;
    stream.options.rate = LINE_RATE;
    startStream(stream, master);

    DiscardBuffer discard;
    std::streambuf *saved = std::cout.rdbuf(&discard);
    std::unique_ptr<std::thread> acquisition_thread;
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
    std::cout.rdbuf(saved);
    stopStream(stream);

    const Stats s = statsOf(joins);
    figures("join_ms", s);
    figure("join.silent", silent);
    note("%zu reader_stop calls: p50 %.3f ms, p99 %.3f ms, max %.3f ms", s.n, s.p50, s.p99, s.max);
    fakedevHangUp(master);
    return 0;
}

//----------------------------------------------------------------------------------
// Command line
//----------------------------------------------------------------------------------
int usage()
{
    std::fputs("usage: bench_program rate|latency|screen|cpu|memory|cycles|join [--seconds S] [--rate R] "
               "[--packets N] [--inprocess 1] [--dump FILE] [--changes N] [--count N] [--baseline B] [--input paced|random|quiet] [--samples FILE] [--search 0|1] [--control PATH]\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    // While this is the only thread: the programs started here inherit the private /dev.
    std::string why;
    if (!fakedevEnter(why)) {
        note("no private /dev: %s", why.c_str());
        return 1;
    }
    if (argc < 2) return usage();
    const std::string command = argv[1];
    std::map<std::string, std::string> option;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) != 0) return usage();
        option[argv[i] + 2] = argv[i + 1];
    }
    auto number = [&](const char *name, double fallback) {
        return option.count(name) ? std::strtod(option[name].c_str(), nullptr) : fallback;
    };

    if (command == "rate") return commandRate(number("seconds", 5), number("search", 1) != 0);
    if (command == "latency" && number("inprocess", 0) != 0)
        return commandLatencyInProcess(number("rate", LINE_RATE), (long long)number("packets", 5000));
    if (command == "latency")
        return commandLatency(number("rate", LINE_RATE), (long long)number("packets", 5000),
                              option.count("dump") ? option["dump"] : "");
    if (command == "screen") return commandScreen(int(number("changes", 150)));
    // --control: another build of the program, to see what a change would cost.
    if (command == "cpu") return commandCpu(number("seconds", 20), option.count("control") ? option["control"] : CORVANE_CONTROL);
    if (command == "memory")
        return commandMemory(number("seconds", 60), number("baseline", 10), option.count("input") ? option["input"] : "paced",
                             number("rate", LINE_RATE), option.count("samples") ? option["samples"] : "",
                             option.count("control") ? option["control"] : CORVANE_CONTROL);
    if (command == "cycles") return commandCycles(int(number("count", 1000)));
    if (command == "join") return commandJoin(int(number("count", 1000)));
    return usage();
}
