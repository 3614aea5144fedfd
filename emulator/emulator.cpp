// The board emulator's stream: motions, faults and pacing.

#include "emulator.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "capture.h"
#include "clock.h"
#include "packet.h"

static const double HALF_TURN = 3.14159265358979323846;  // raylib.h owns PI, as a float
static const long SPLIT_PAUSE_NS = 2000000;              // long enough for the reader to see a partial packet
static const int JUNK_LENGTH = 24;                       // more than a packet, so a reader may clear it

static bool faultOn(int every, long long k)
{
    return every > 0 && k % every == every - 1;
}

void emulatorQuaternion(const EmulatorOptions &options, long long k, float q[4])
{
    switch (options.motion) {
    case EMULATOR_FIXED:
        for (int i = 0; i < 4; i++) q[i] = options.fixed[i];
        break;
    case EMULATOR_SEQUENCE:
        // A float holds every whole number up to 2^24 exactly: k in two of them, exact up to 2^48.
        q[0] = float(k % EMULATOR_SEQUENCE_SPAN);
        q[1] = float(k / EMULATOR_SEQUENCE_SPAN);
        q[2] = q[3] = 0.0f;
        break;
    default: {
        // One turn in 8 s about an axis tilted 35 degrees off vertical: easy to recognise.
        const double t = double(k) / options.rate;
        const double angle = 2.0 * HALF_TURN * t / 8.0;
        const double tilt = 35.0 * HALF_TURN / 180.0;
        const double axis[3] = {std::sin(tilt) * std::cos(0.4), std::cos(tilt), std::sin(tilt) * std::sin(0.4)};
        const double s = std::sin(angle / 2.0);
        q[0] = float(std::cos(angle / 2.0));
        q[1] = float(axis[0] * s);
        q[2] = float(axis[1] * s);
        q[3] = float(axis[2] * s);
        break;
    }
    }
    if (faultOn(options.nanEvery, k)) q[1] = std::numeric_limits<float>::quiet_NaN();
    if (faultOn(options.infEvery, k)) {
        q[2] = std::numeric_limits<float>::infinity();
        q[3] = -std::numeric_limits<float>::infinity();
    }
}

// Deterministic filler that never holds a start byte.
static void appendJunk(std::vector<std::uint8_t> &out, long long k, int length)
{
    std::uint32_t state = std::uint32_t(k) * 2654435761u + 12345u;
    for (int i = 0; i < length; i++) {
        state = state * 1664525u + 1013904223u;
        std::uint8_t b = std::uint8_t(state >> 24);
        if (b == PACKET_START_BYTE) b ^= 0x01;
        out.push_back(b);
    }
}

EmulatorFrame emulatorFrame(const EmulatorOptions &options, long long k)
{
    float q[4];
    emulatorQuaternion(options, k, q);
    const std::vector<std::uint8_t> packet = encodePacket(q[0], q[1], q[2], q[3], std::uint8_t(k));

    std::vector<std::uint8_t> lead;
    if (faultOn(options.junkEvery, k)) appendJunk(lead, k, JUNK_LENGTH);
    if (faultOn(options.strayEvery, k)) appendJunk(lead, k + 7, 1 + int(k % 3));
    if (faultOn(options.falseStartEvery, k)) {
        // Byte 18 from the false start lands at packet[17 - filler]; it must not be an end byte,
        // or the reader would rightly take the false start for a packet.
        int filler = 5;
        while (packet[17 - filler] == PACKET_END_BYTE) filler++;
        lead.push_back(PACKET_START_BYTE);
        appendJunk(lead, k + 13, filler);
    }

    EmulatorFrame frame;
    if (faultOn(options.splitEvery, k)) {
        std::vector<std::uint8_t> first = lead;
        first.insert(first.end(), packet.begin(), packet.begin() + 7);
        frame.pieces.push_back(first);
        frame.pieces.emplace_back(packet.begin() + 7, packet.begin() + 13);
        frame.pieces.emplace_back(packet.begin() + 13, packet.end());
    } else {
        lead.insert(lead.end(), packet.begin(), packet.end());
        frame.pieces.push_back(lead);
    }
    return frame;
}

static bool stopped(bool (*stop)())
{
    return stop && stop();
}

// Absolute deadlines keep the rate whatever each packet's writes cost.
static bool sleepUntil(std::int64_t deadline, bool (*stop)())
{
    timespec ts = {time_t(deadline / 1000000000), long(deadline % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR)
        if (stopped(stop)) return false;
    return !stopped(stop);
}

// Writes all of bytes; ends[i] is where packet i of them ends, stamped once it is out.
// whole receives how many of the packets went out in full.
static bool writePackets(int fd, const std::vector<std::uint8_t> &bytes, const std::vector<std::size_t> &ends,
                         std::vector<std::int64_t> *timestamps, bool (*stop)(), std::string *error, size_t &whole)
{
    size_t done = 0;
    whole = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
            const std::int64_t now = timestamps ? nowNs() : 0;
            for (; whole < ends.size() && ends[whole] <= done; whole++)
                if (timestamps) timestamps->push_back(now);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            if (error) *error = std::string("writing to the line: ") + std::strerror(errno);
            return false;
        }
        if (stopped(stop)) return false;
        pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, 100);  // wake now and then to see whether to stop
    }
    return true;
}

bool writeAll(int fd, const std::vector<std::uint8_t> &bytes, bool (*stop)(), std::string *error)
{
    size_t whole;
    return writePackets(fd, bytes, {}, nullptr, stop, error, whole);
}

// Up to one packet's worth of raw input; false at its end. Reads only what poll announced, so
// a signal or the command's end is seen within 100 ms even on a quiet pipe or terminal.
static bool readRaw(int fd, std::vector<std::uint8_t> &chunk, bool (*stop)(), std::string &error)
{
    chunk.resize(PACKET_SIZE);
    size_t got = 0;
    while (got < PACKET_SIZE) {
        pollfd p = {fd, POLLIN, 0};
        const int ready = poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) {
            error = std::string("waiting for the raw input: ") + std::strerror(errno);
            break;
        }
        if (ready <= 0) {
            if (stopped(stop)) break;
            continue;
        }
        ssize_t n = read(fd, chunk.data() + got, PACKET_SIZE - got);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            error = std::string("reading the raw input: ") + std::strerror(errno);
            break;
        }
        got += size_t(n);
    }
    chunk.resize(got);
    return got > 0;
}

// Most packets a burst puts into one write: about 19 KiB, a fraction of a pty's buffer.
static const long long BURST_BATCH = 1024;

long long emulatorStream(int fd, const EmulatorOptions &options, std::vector<std::int64_t> *timestamps, bool (*stop)(),
                         std::string &error)
{
    long long limit = options.count;
    if (options.unplugAfter >= 0 && (limit < 0 || options.unplugAfter < limit)) limit = options.unplugAfter;

    const bool replay = options.motion == EMULATOR_REPLAY;
    EmulatorInput none;
    if ((replay || options.motion == EMULATOR_RAW) && !options.input) {
        error = "no input opened for --raw or --replay";
        return 0;
    }
    EmulatorInput &input = options.input ? *options.input : none;
    const int raw = input.raw;
    // The replay's chunks, one read ahead: its note (a capture cut short) is told when met.
    auto nextChunk = [&] {
        std::string note;
        input.more = captureNext(input.replay, input.next, note, error) > 0;
        if (!note.empty() && options.tell) options.tell(note);
    };

    // A real board's bytes reach nobody before the port is opened: start with the first open.
    if (options.lineHeld)
        while (!options.lineHeld(fd)) {
            if (stopped(stop)) return 0;
            timespec pause = {0, 2000000};
            nanosleep(&pause, nullptr);
        }

    const std::int64_t start = nowNs();
    const double periodNs = 1e9 / options.rate;
    // Saturated far in the future: no rate or speed in range, nor a time below 2^62, overflows it.
    auto due = [&](long long k) {
        const double at = replay ? double(input.next.ns) / options.speed : double(k) * periodNs;
        return start + std::int64_t(std::min(at, 4e18));
    };
    auto paced = [&](long long k) { return !options.burst && (options.burstAfter < 0 || k < options.burstAfter); };

    std::vector<std::uint8_t> batch;
    std::vector<std::size_t> ends;
    long long k = 0;
    while (limit < 0 || k < limit) {
        if (stopped(stop) || (replay && !input.more)) break;
        if (paced(k) && !sleepUntil(due(k), stop)) break;

        // This packet and every later one already due, up to a split packet, which goes alone.
        batch.clear();
        ends.clear();
        EmulatorFrame split;
        const std::int64_t now = nowNs();
        const long long first = k;
        while ((limit < 0 || k < limit) && k - first < BURST_BATCH) {
            if (replay && !input.more) break;
            if (k > first && (raw >= 0 || (paced(k) && due(k) > now))) break;
            if (raw >= 0) {
                std::vector<std::uint8_t> chunk;
                if (!readRaw(raw, chunk, stop, error)) {
                    limit = k;  // the input ended
                    break;
                }
                batch.insert(batch.end(), chunk.begin(), chunk.end());
            } else if (replay) {
                if (input.decoder.form == FORM_BINARY)
                    batch.insert(batch.end(), input.next.bytes.begin(), input.next.bytes.end());
                else decodeFeed(input.decoder, input.next.bytes.data(), input.next.bytes.size(), batch);
                nextChunk();
                if (!input.more) decodeFinish(input.decoder, batch);
            } else {
                EmulatorFrame frame = emulatorFrame(options, k);
                if (frame.pieces.size() > 1) {
                    if (k > first) break;
                    split = frame;
                    k++;
                    break;
                }
                batch.insert(batch.end(), frame.pieces[0].begin(), frame.pieces[0].end());
            }
            ends.push_back(batch.size());
            k++;
        }
        if (k == first) break;

        if (options.lineHeld && !options.lineHeld(fd)) {
            // Lost, as on a real line nobody has open; stamped all the same, to keep the count.
            if (timestamps) timestamps->insert(timestamps->end(), size_t(k - first), nowNs());
            continue;
        }
        bool written = true;
        size_t whole = 0;
        if (!split.pieces.empty()) {
            for (size_t i = 0; i < split.pieces.size() && written; i++) {
                if (i > 0) {
                    timespec pause = {0, SPLIT_PAUSE_NS};
                    nanosleep(&pause, nullptr);
                }
                const bool last = i + 1 == split.pieces.size();
                written = writePackets(fd, split.pieces[i], {split.pieces[i].size()}, last ? timestamps : nullptr, stop,
                                       &error, whole);
            }
        } else {
            written = writePackets(fd, batch, ends, timestamps, stop, &error, whole);
        }
        if (!written) {
            k = first + (long long)(split.pieces.empty() ? whole : 0);  // the packets that went out whole
            break;
        }
    }

    return k;
}
