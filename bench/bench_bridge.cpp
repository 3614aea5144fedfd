// corvane-bridge's cost, and the board emulator's own speed. Figures as "name value" lines on
// standard output, notes on standard error.
//
//   bench_bridge latency --rate R --packets N   wire to console line, direct and through the bridge
//   bench_bridge relay   --seconds S            highest lossless relay rate through the bridge
//   bench_bridge emulator --seconds S [--rate R] the emulator's stream alone, paced at R and in a burst
//   bench_bridge forms --rate R --packets N --burst B  each --from form beside binary, both bridged:
//                                                the latency it adds and the CPU a reading costs
//
// The reader is corvane-control's own acquisition thread (latency), or a sink that checks every
// byte (relay); each runs in a child at /dev/ttyACM1 of a private /dev. Exits non-zero only when
// it could not measure.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "decode.h"
#include "emulator.h"
#include "fakedev.h"
#include "lines.h"
#include "main.h"
#include "packet.h"
#include "kit.h"
#include "proc.h"
#include "stats.h"

namespace {

// This program's own file, read once before the private /dev: in a chroot, once the mount
// namespace is our own, /proc/self/exe names it from the host's root, which is not ours.
std::string self()
{
    static const std::string path = std::filesystem::read_symlink("/proc/self/exe").string();
    return path;
}

//----------------------------------------------------------------------------------
// Children: the reader and the sink
//----------------------------------------------------------------------------------
// Tells once this process holds /dev/ttyACM1 open, so the stream starts into an open line.
void sayOpen()
{
    for (int waited = 0; waited < 5000; waited += 2) {
        for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ignored;
            if (std::filesystem::read_symlink(fd.path(), ignored).string().find("ttyACM1") != std::string::npos) {
                std::printf("reader: open\n");
                std::fflush(stdout);
                return;
            }
        }
        usleep(2000);
    }
}

// corvane-control's acquisition thread, printing its console lines, until standard input closes.
int runReader()
{
    std::unique_ptr<std::thread> thread;
    reader_start(thread);
    sayOpen();
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {}
    reader_stop(thread);
    return 0;
}

// Reads /dev/ttyACM1 in large reads and compares every byte with the sequence stream, until
// standard input closes; then prints how many packets came in order.
int runSink()
{
    const int fd = open(SERIAL_PORT_PATH, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return 1;
    sayOpen();
    EmulatorOptions seq;
    seq.motion = EMULATOR_SEQUENCE;
    std::vector<std::uint8_t> expect;
    long long k = 0, matched = 0;
    std::size_t at = 0;
    bool broken = false;
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        poll(p, 2, 100);
        if (p[0].revents & POLLIN) {
            const ssize_t n = read(fd, buffer.data(), buffer.size());
            for (ssize_t i = 0; i < n && !broken; i++) {
                if (at == expect.size()) {
                    expect = emulatorFrame(seq, k++).pieces[0];
                    at = 0;
                }
                if (buffer[std::size_t(i)] != expect[at++]) broken = true;
                else if (at == expect.size()) matched++;
            }
        }
        if (p[1].revents) break;
    }
    std::printf("sink %lld\n", matched);
    std::fflush(stdout);
    return 0;
}

// Counts the packets that arrive on /dev/ttyACM1 and prints "w: K" for the Kth as it comes,
// until standard input closes: for streams whose values cannot carry their number.
int runStamper()
{
    const int fd = open(SERIAL_PORT_PATH, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return 1;
    sayOpen();
    long long k = 0, bytes = 0;
    std::vector<std::uint8_t> buffer(1 << 16);
    std::string lines;
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        poll(p, 2, 100);
        if (p[0].revents & POLLIN) {
            const ssize_t n = read(fd, buffer.data(), buffer.size());
            lines.clear();
            for (bytes += n > 0 ? n : 0; (k + 1) * (long long)PACKET_SIZE <= bytes; k++)
                lines += "w: " + std::to_string(k) + "\n";
            if (!lines.empty() && write(STDOUT_FILENO, lines.data(), lines.size()) < 0) return 1;
        }
        if (p[1].revents) break;
    }
    return 0;
}

//----------------------------------------------------------------------------------
// A child and its standard output, read in a thread that stamps each reading line
//----------------------------------------------------------------------------------
struct Child {
    pid_t pid = -1;
    int in = -1;   // its standard input: closing it ends the child
    int out = -1;  // its standard output
    std::thread thread;
    std::atomic<bool> open{false};
    std::vector<std::pair<long long, std::int64_t>> lines;  // k, arrival
    std::string tail;                                       // the last line that was no reading
};

void readOutput(Child &c)
{
    std::string pending;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(c.out, buffer, sizeof buffer);
        if (n <= 0) break;
        const std::int64_t at = nowNs();
        pending.append(buffer, std::size_t(n));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            const char *line = pending.c_str() + start;
            if (std::strncmp(line, "w: ", 3) == 0) c.lines.emplace_back(std::atoll(line + 3), at);
            else if (std::strncmp(line, "reader: open", 12) == 0) c.open = true;
            else c.tail.assign(line, end - start);
        }
        pending.erase(0, start);
    }
}

bool startChild(Child &c, const std::vector<std::string> &argv)
{
    c.pid = spawn(argv, &c.in, &c.out);
    if (c.pid < 0) return false;
    c.thread = std::thread(readOutput, std::ref(c));
    for (int waited = 0; waited < 10000 && !c.open; waited += 5) usleep(5000);
    return c.open;
}

void endChild(Child &c)
{
    if (c.in >= 0) close(c.in);
    c.in = -1;
    if (c.thread.joinable()) c.thread.join();
    if (c.out >= 0) close(c.out);
    c.out = -1;
    if (c.pid > 0) waitpid(c.pid, nullptr, 0);
    c.pid = -1;
}

//----------------------------------------------------------------------------------
// The board, at /dev/ttyACM1 (direct) or behind a link that the bridge opens
//----------------------------------------------------------------------------------
const std::string BOARD_LINK = "/tmp/bench-bridge-ttyUSB0";

int plugAt(bool direct, const std::string &link = BOARD_LINK)
{
    std::string why, slave;
    int master;
    if (direct) {
        fakedevRemove(SERIAL_PORT_PATH, why);
        master = fakedevCreatePty(SERIAL_PORT_PATH, why);
    } else {
        master = fakedevOpenPty(slave, why);
        unlink(link.c_str());
        if (master >= 0 && symlink(slave.c_str(), link.c_str()) != 0) why = "cannot link " + link;
    }
    if (master < 0) note("no board: " + why);
    else fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    return master;
}

void unplug(int master, bool direct, const std::string &link = BOARD_LINK)
{
    std::string why;
    if (direct) fakedevRemove(SERIAL_PORT_PATH, why);
    else unlink(link.c_str());
    fakedevHangUp(master);
}

std::vector<std::string> readerCommand(bool direct, const char *mode)
{
    if (direct) return {self(), mode};
    return {CORVANE_BRIDGE, "--device", BOARD_LINK, "--", self(), mode};
}

// Until the monotonic clock reads at (ns): a paced stream's next packet.
void sleepUntil(std::int64_t at)
{
    const timespec ts = {time_t(at / 1000000000), long(at % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {}
}

//----------------------------------------------------------------------------------
// latency: the write of a packet's last byte to its console line, both ways at once
//----------------------------------------------------------------------------------
// Both readers run side by side and get each packet within microseconds of each other, so a
// busy moment of the machine falls on both; which line is written first alternates.
std::vector<double> latencies(const Child &reader, const std::vector<std::int64_t> &sent)
{
    std::vector<double> out(sent.size(), NAN);
    for (const auto &line : reader.lines)
        if (line.first >= 0 && line.first < (long long)sent.size())
            out[std::size_t(line.first)] = double(line.second - sent[std::size_t(line.first)]) / 1e3;
    return out;
}

void report(const std::string &name, const std::vector<double> &values)
{
    std::vector<double> v;
    for (double x : values)
        if (!std::isnan(x)) v.push_back(x);
    const Stats s = statsOf(v);
    figure("bridge_latency." + name + ".p50_us", s.p50);
    figure("bridge_latency." + name + ".p99_us", s.p99);
    figure("bridge_latency." + name + ".max_us", s.max);
    figure("bridge_latency." + name + ".lost", double(values.size() - v.size()));
}

int latency(double rate, long long packets)
{
    const int masters[2] = {plugAt(true), plugAt(false)};
    if (masters[0] < 0 || masters[1] < 0) return 1;
    Child readers[2];
    for (int i = 0; i < 2; i++)
        if (!startChild(readers[i], readerCommand(i == 0, "reader"))) {
            note("a reader did not open its line: " + readers[i].tail);
            return 1;
        }
    std::vector<std::int64_t> sent[2];
    EmulatorOptions seq;
    seq.motion = EMULATOR_SEQUENCE;
    const std::int64_t start = nowNs();
    for (long long k = 0; k < packets; k++) {
        sleepUntil(start + std::int64_t(double(k) * 1e9 / rate));
        const std::vector<std::uint8_t> packet = emulatorFrame(seq, k).pieces[0];
        for (int j = 0; j < 2; j++) {
            const int i = (int(k) + j) % 2;
            if (write(masters[i], packet.data(), packet.size()) != ssize_t(packet.size())) return 1;
            sent[i].push_back(nowNs());
        }
    }
    usleep(300000);
    for (int i = 0; i < 2; i++) endChild(readers[i]);
    unplug(masters[0], true);
    unplug(masters[1], false);

    const std::vector<double> direct = latencies(readers[0], sent[0]), bridge = latencies(readers[1], sent[1]);
    std::vector<double> added;
    for (std::size_t k = 0; k < direct.size(); k++) added.push_back(bridge[k] - direct[k]);
    report("direct", direct);
    report("bridge", bridge);
    report("added_per_packet", added);
    std::vector<double> d, b;
    for (std::size_t k = 0; k < direct.size(); k++)
        if (!std::isnan(direct[k]) && !std::isnan(bridge[k])) d.push_back(direct[k]), b.push_back(bridge[k]);
    const Stats sd = statsOf(d), sb = statsOf(b);
    figure("bridge_latency.added.p50_us", sb.p50 - sd.p50);
    figure("bridge_latency.added.p99_us", sb.p99 - sd.p99);
    note("at %.0f/s over %zu packets: direct p50 %.0f us p99 %.0f us, through the bridge p50 %.0f us p99 "
         "%.0f us: added p50 %.0f us, p99 %.0f us (target p99 <= 100 us)",
         rate, d.size(), sd.p50, sd.p99, sb.p50, sb.p99, sb.p50 - sd.p50, sb.p99 - sd.p99);
    return 0;
}

//----------------------------------------------------------------------------------
// relay: a burst through the bridge into a sink that checks every byte
//----------------------------------------------------------------------------------
std::atomic<std::int64_t> g_deadline{0};

bool pastDeadline()
{
    return nowNs() >= g_deadline.load();
}

int relay(double seconds)
{
    int best = -1;
    for (bool direct : {true, false}) {
        const int master = plugAt(direct);
        if (master < 0) return 1;
        Child sink;
        if (!startChild(sink, readerCommand(direct, "sink"))) {
            note("the sink did not open its line: " + sink.tail);
            endChild(sink);
            unplug(master, direct);
            return 1;
        }
        EmulatorOptions options;
        options.motion = EMULATOR_SEQUENCE;
        options.burst = true;
        std::string error;
        const std::int64_t start = nowNs();
        g_deadline = start + std::int64_t(seconds * 1e9);
        const long long sent = emulatorStream(master, options, nullptr, pastDeadline, error);
        const double took = double(nowNs() - start) / 1e9;
        usleep(500000);  // what is still on its way
        endChild(sink);
        unplug(master, direct);
        const long long got = std::atoll(sink.tail.c_str() + 5);
        const std::string name = direct ? "direct" : "bridge";
        figure("bridge_relay." + name + ".packets_per_s", double(sent) / took);
        figure("bridge_relay." + name + ".lost", double(sent - got));
        note("%s: %lld packets in %.2f s, %.0f/s, %lld lost or out of order", name.c_str(), sent, took,
             double(sent) / took, sent - got);
        best = 0;
    }
    return best;
}

//----------------------------------------------------------------------------------
// emulator: its stream into a pty drained by a reader that only reads
//----------------------------------------------------------------------------------
int emulator(double seconds, double rate)
{
    for (bool burst : {false, true}) {
        std::string why, slave;
        const int master = fakedevOpenPty(slave, why);
        if (master < 0) {
            note(why);
            return 1;
        }
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        const int reader = open(slave.c_str(), O_RDONLY | O_NOCTTY);
        std::atomic<bool> done{false};
        std::atomic<long long> bytes{0};
        std::thread drain([&] {
            std::vector<std::uint8_t> buffer(1 << 16);
            while (!done) {
                pollfd p = {reader, POLLIN, 0};
                if (poll(&p, 1, 50) > 0) {
                    const ssize_t n = read(reader, buffer.data(), buffer.size());
                    if (n > 0) bytes += n;
                }
            }
        });
        EmulatorOptions options;
        options.motion = EMULATOR_SEQUENCE;
        options.burst = burst;
        options.rate = rate;
        std::vector<std::int64_t> times;
        times.reserve(std::size_t(rate * seconds * 1.2) + 1000);
        std::string error;
        const std::int64_t start = nowNs();
        g_deadline = start + std::int64_t(seconds * 1e9);
        const long long sent = emulatorStream(master, options, &times, pastDeadline, error);
        const double took = double(nowNs() - start) / 1e9;
        done = true;
        drain.join();
        close(reader);
        fakedevHangUp(master);
        const std::string name = burst ? "burst" : "paced";
        figure("emulator." + name + ".packets_per_s", double(sent) / took);
        note("%s%s: %lld packets in %.2f s, %.0f/s, with a time for each", name.c_str(),
             burst ? "" : (" at " + std::to_string(long(rate)) + "/s").c_str(), sent, took, double(sent) / took);
    }
    return 0;
}

//----------------------------------------------------------------------------------
// forms: each --from form beside binary, both through the bridge
//----------------------------------------------------------------------------------
// One reading as a board of the form sends it; binary's carries k, as the sequence does.
std::vector<std::uint8_t> readingOf(StreamForm form, long long k)
{
    std::vector<std::uint8_t> out;
    std::string line;
    switch (form) {
    case FORM_TEAPOT:
        out = {'$', 0x02, 0x3F, 0x5B, 0x00, 0xA4, 0x01, 0x48, 0x01, 0xEC, std::uint8_t(k), 0x00, '\r', '\n'};
        return out;
    case FORM_TEXT: line = "Quaternion: 0.9902, 0.0100, 0.0200, 0.0300\r\n"; break;
    case FORM_YPR: line = "Yaw: 12.50 Pitch: -3.25 Roll: 170.00\r\n"; break;
    default: return encodePacket(float(k), 0, 0, 0, std::uint8_t(k));
    }
    return std::vector<std::uint8_t>(line.begin(), line.end());
}

// The decoder alone, in this process: ns per reading over a long stream.
double decodeNsPerReading(StreamForm form)
{
    std::vector<std::uint8_t> stream, out;
    for (long long k = 0; k < 20000; k++) {
        const std::vector<std::uint8_t> r = readingOf(form, k);
        stream.insert(stream.end(), r.begin(), r.end());
    }
    Decoder d;
    decoderStart(d, formSpec(form));
    out.reserve(20000 * PACKET_SIZE);
    const std::int64_t start = nowNs();
    int rounds = 0;
    for (; rounds < 1000 && (rounds < 5 || nowNs() - start < 300000000); rounds++) {
        for (std::size_t at = 0; at < stream.size(); at += 4096) {
            out.clear();
            decodeFeed(d, stream.data() + at, std::min<std::size_t>(4096, stream.size() - at), out);
        }
    }
    return double(nowNs() - start) / (double(d.readings) > 0 ? double(d.readings) : 1);
}

int forms(double rate, long long packets, long long burst)
{
    const std::string links[2] = {BOARD_LINK, BOARD_LINK + "-form"};
    for (StreamForm form : {FORM_TEAPOT, FORM_TEXT, FORM_YPR}) {
        const std::string name = formName(form);
        int masters[2];
        Child readers[2];
        for (int i = 0; i < 2; i++) {
            masters[i] = plugAt(false, links[i]);
            if (masters[i] < 0) return 1;
            std::vector<std::string> argv = {CORVANE_BRIDGE, "--device", links[i]};
            if (i == 1) argv.insert(argv.end(), {"--from", name});
            argv.insert(argv.end(), {"--", self(), "stamper"});
            if (!startChild(readers[i], argv)) {
                note("a reader did not open its line: " + readers[i].tail);
                return 1;
            }
        }
        // Paced: both lines get each reading within microseconds, in turns of which goes first.
        std::vector<std::int64_t> sent[2];
        const std::int64_t start = nowNs();
        for (long long k = 0; k < packets; k++) {
            sleepUntil(start + std::int64_t(double(k) * 1e9 / rate));
            for (int j = 0; j < 2; j++) {
                const int i = (int(k) + j) % 2;
                const std::vector<std::uint8_t> bytes = readingOf(i == 0 ? FORM_BINARY : form, k);
                if (write(masters[i], bytes.data(), bytes.size()) != ssize_t(bytes.size())) return 1;
                sent[i].push_back(nowNs());
            }
        }
        usleep(300000);
        // A burst: the bridge's CPU for each reading, binary and this form.
        double cpu[2];
        for (int i = 0; i < 2; i++) {
            const std::size_t before = readers[i].lines.size();
            const double cpuBefore = mainThreadCpu(readers[i].pid);
            std::vector<std::uint8_t> bytes;
            for (long long k = 0; k < burst; k++) {
                const std::vector<std::uint8_t> r = readingOf(i == 0 ? FORM_BINARY : form, k);
                bytes.insert(bytes.end(), r.begin(), r.end());
            }
            writeAll(masters[i], bytes);
            for (int waited = 0; waited < 20000 && readers[i].lines.size() < before + std::size_t(burst); waited += 10)
                usleep(10000);
            cpu[i] = (mainThreadCpu(readers[i].pid) - cpuBefore) / double(burst) * 1e6;
        }
        // The line's k-th packet is the k-th reading: the values of the forms do not carry k.
        const std::vector<double> lat[2] = {latencies(readers[0], sent[0]), latencies(readers[1], sent[1])};
        for (int i = 0; i < 2; i++) {
            endChild(readers[i]);
            unplug(masters[i], false, links[i]);
        }
        std::vector<double> b, f;
        long long lost = 0;
        for (std::size_t k = 0; k < lat[0].size(); k++) {
            if (std::isnan(lat[0][k]) || std::isnan(lat[1][k])) lost++;
            else b.push_back(lat[0][k]), f.push_back(lat[1][k]);
        }
        const Stats sb = statsOf(b), sf = statsOf(f);
        const double decodeNs = decodeNsPerReading(form);
        figure("bridge_forms." + name + ".added.p50_us", sf.p50 - sb.p50);
        figure("bridge_forms." + name + ".added.p99_us", sf.p99 - sb.p99);
        figure("bridge_forms." + name + ".p50_us", sf.p50);
        figure("bridge_forms." + name + ".binary.p50_us", sb.p50);
        figure("bridge_forms." + name + ".lost", double(lost));
        figure("bridge_forms." + name + ".cpu_per_reading_us", cpu[1]);
        figure("bridge_forms." + name + ".binary.cpu_per_reading_us", cpu[0]);
        figure("bridge_forms." + name + ".decode_ns_per_reading", decodeNs);
        note("%s at %.0f/s over %zu readings: p50 %.0f us p99 %.0f us against binary's %.0f / %.0f us "
             "(added p50 %.0f, p99 %.0f); bridge CPU per reading in a burst of %lld: %.2f us against "
             "binary's %.2f; the decoder alone %.0f ns per reading",
             name.c_str(), rate, f.size(), sf.p50, sf.p99, sb.p50, sb.p99, sf.p50 - sb.p50, sf.p99 - sb.p99, burst,
             cpu[1], cpu[0], decodeNs);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "reader") return runReader();
    if (command == "sink") return runSink();
    if (command == "stamper") return runStamper();
    std::map<std::string, double> options = {
        {"rate", command == "emulator" ? 1000000 : 500}, {"packets", 5000}, {"seconds", 3}, {"burst", 100000}};
    for (int i = 2; i + 1 < argc; i += 2) options[std::string(argv[i]).substr(2)] = std::atof(argv[i + 1]);
    if (command != "latency" && command != "relay" && command != "emulator" && command != "forms") {
        std::fputs("usage: bench_bridge latency [--rate R] [--packets N] | relay [--seconds S] | "
                   "emulator [--seconds S] [--rate R] | forms [--rate R] [--packets N] [--burst B]\n",
                   stderr);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    // Before any thread: the readers inherit this private /dev.
    self();
    if (!enterPrivateLines()) return 1;
    if (command == "latency") return latency(options["rate"], (long long)options["packets"]);
    if (command == "relay") return relay(options["seconds"]);
    if (command == "forms") return forms(options["rate"], (long long)options["packets"], (long long)options["burst"]);
    return emulator(options["seconds"], options["rate"]);
}
