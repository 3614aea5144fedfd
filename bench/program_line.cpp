// bench_program's measurements of the line and the acquisition thread: the highest lossless
// rate, wire to console line (the programs', and the thread's alone in this process), and the
// thread's join.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "emulator.h"
#include "fakedev.h"
#include "program.h"
#include "proc.h"
#include "support.h"

namespace {

//----------------------------------------------------------------------------------
// rate: the highest rate at which every packet's line arrives, in order, none lost
//----------------------------------------------------------------------------------
struct RunResult {
    long long sent = 0;
    long long lost = 0;        // sent packets whose line never came
    long long misordered = 0;  // lines not where the sequence puts them
    double rate = 0;           // packets per second, first write to last line
    double maxLagMs = 0;       // a line's arrival after its packet's write
    bool keptPace = true;      // the writer was never held back by the program
    double writerBusy = 0;     // share of the run the emulator's thread spent on a CPU
    double readerBusy = 0;     // the same for the program's acquisition thread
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

// Sends packets of the sequence at rate from the rig's board and waits until the last is out.
static BoardStream &sendPacedSequence(Rig &rig, double rate, long long packets)
{
    BoardStream &stream = rig.stream;
    stream.options.motion = EMULATOR_SEQUENCE;
    stream.options.rate = rate;
    stream.options.count = packets;
    startStream(stream, rig.board);
    joinStream(stream);
    return stream;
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

bool passed(const RunResult &r)
{
    return r.lost == 0 && r.misordered == 0 && r.keptPace && r.maxLagMs < 100;
}

// The emulator's thread, not the reader, set the limit: it was busy all the time, or could not
// keep its pace, while the reader had time to spare.
bool emulatorBound(const RunResult &r)
{
    return (r.writerBusy > 0.9 || !r.keptPace) && r.readerBusy < 0.9;
}

void describe(const char *what, double rate, const RunResult &r)
{
    note("%s %.0f/s: sent %lld, lost %lld, misordered %lld, arrived at %.0f/s, max lag %.1f ms, kept pace %s, "
         "writer busy %.0f%%, reader busy %.0f%% -> %s",
         what, rate, r.sent, r.lost, r.misordered, r.rate, r.maxLagMs, r.keptPace ? "yes" : "no", 100 * r.writerBusy,
         100 * r.readerBusy, passed(r) ? "pass" : "fail");
}

}  // namespace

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

    BoardStream &stream = sendPacedSequence(rig, rate, packets);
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

namespace {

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

}  // namespace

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

    BoardStream &stream = sendPacedSequence(rig, rate, packets);
    sleepMs(200);
    reader_stop(rig.acquisition_thread);

    std::vector<double> latency;
    for (const Reading &line : stamps.readings) {
        const long long k = line.k;
        if (k >= 0 && std::size_t(k) < stream.sent.size())
            latency.push_back(double(line.at - stream.sent[std::size_t(k)]) / 1e3);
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
