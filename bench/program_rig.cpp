// bench_program's rig: the board, the programs measured and their output (program.h).
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "emulator.h"
#include "fakedev.h"
#include "program.h"
#include "support.h"

void figures(const std::string &prefix, const Stats &s)
{
    figure(prefix + ".n", double(s.n));
    figure(prefix + ".p50", s.p50);
    figure(prefix + ".p99", s.p99);
    figure(prefix + ".max", s.max);
}

//----------------------------------------------------------------------------------
// The board: a pty at /dev/ttyACM1 and the emulator's stream in a thread
//----------------------------------------------------------------------------------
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
long long sequenceNumber(const char *line, std::size_t length)
{
    // Each number ends at the blank before the next label, within the line.
    char *end = nullptr;
    const double w = std::strtod(line + 3, &end);
    const std::size_t rest = length - std::size_t(end - line);
    const char *x = static_cast<const char *>(memmem(end, rest, "x: ", 3));
    return (long long)w + (x ? (long long)std::strtod(x + 3, nullptr) * EMULATOR_SEQUENCE_SPAN : 0);
}

namespace {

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
    if (startsWith(line, length, "Serial") || startsWith(line, length, "Error") ||
        startsWith(line, length, "[ERROR]")) {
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

}  // namespace

std::vector<Reading> takeReadings(Console &console)
{
    std::vector<Reading> out;
    std::lock_guard<std::mutex> hold(console.lock);
    out.swap(console.readings);
    return out;
}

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

std::int64_t awaitNote(Console &console, const char *text, std::int64_t since, int timeout_ms)
{
    const std::int64_t deadline = nowNs() + std::int64_t(timeout_ms) * 1000000;
    std::size_t checked = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(console.lock);
            for (; checked < console.notes.size(); checked++)
                if (console.notes[checked].first >= since &&
                    console.notes[checked].second.find(text) != std::string::npos)
                    return console.notes[checked].first;
        }
        if (nowNs() >= deadline) return 0;
        sleepMs(0.2);
    }
}

//----------------------------------------------------------------------------------
// A program in its own Xvfb, with its output read by a Console
//----------------------------------------------------------------------------------
bool startProgram(Program &program, const char *path, bool keepReadings)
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

constexpr const char *READERS = "control, c, c64, python";

bool startReader(Program &program, const std::string &reader, const char *device, bool keepReadings)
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
// The rig
//----------------------------------------------------------------------------------
Rig::~Rig()
{
    stopStream(stream);
    if (acquisition_thread) reader_stop(acquisition_thread);
    if (saved_cout) std::cout.rdbuf(saved_cout);
    endProgram(program);
    endProgram(beside);
    if (board >= 0) fakedevHangUp(board);
}

bool plug(Rig &rig, const char *path)
{
    std::string why;
    rig.board = plugBoard(why, path);
    if (rig.board < 0) note("no board: %s", why.c_str());
    return rig.board >= 0;
}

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
