// The board emulator's stream: what it sends for each packet and how it paces the line. Kept
// apart from the tool's main so that tests can run a stream in-process into a pipe or a pty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture.h"
#include "decode.h"

// The ranges of --rate and --speed: a period of at most 100 s, a replay at most 1000 times
// slower or faster than recorded.
constexpr double EMULATOR_RATE_MIN = 0.01, EMULATOR_RATE_MAX = 1e6;
constexpr double EMULATOR_SPEED_MIN = 0.001, EMULATOR_SPEED_MAX = 1000;

// The input of --raw or --replay, opened and checked before the command starts.
struct EmulatorInput {
    int raw = -1;
    CaptureReader replay;
    CaptureChunk next;  // the replay's next chunk, read ahead
    bool more = false;  // next holds one
    Decoder decoder;    // a capture of another form: its readings as packets
};

enum EmulatorMotion {
    EMULATOR_TUMBLE,    // slow tumble about a tilted axis
    EMULATOR_FIXED,     // one quaternion, again and again
    EMULATOR_SEQUENCE,  // packet k carries w = k mod 2^24 and x = k div 2^24, so every console line names its packet
    EMULATOR_RAW,       // bytes from a file or standard input, 19 at a time
    EMULATOR_REPLAY,    // a capture's chunks at their recorded times, or a console's readings
};

// EMULATOR_SEQUENCE's packet k is w + x * EMULATOR_SEQUENCE_SPAN.
constexpr long long EMULATOR_SEQUENCE_SPAN = 1LL << 24;

struct EmulatorOptions {
    EmulatorMotion motion = EMULATOR_TUMBLE;
    double rate = 100.0;             // packets per second
    bool burst = false;              // as fast as the line takes, no pacing
    long long burstAfter = -1;       // paced up to this packet, then as fast as the line takes
    long long count = -1;            // packets to send; -1: until the command ends
    long long unplugAfter = -1;      // hang up the line after this many packets; -1: never
    float fixed[4] = {1, 0, 0, 0};   // w, x, y, z
    std::string rawPath;             // "-" for standard input
    std::string timestampsPath;      // where to write one send time per packet
    std::string replayPath;          // a capture, or corvane-control's console output
    double speed = 1.0;              // replay's pace against the recorded one
    StreamForm from = FORM_BINARY;   // --replay --from: the capture's form, else the one it was made with
    bool fromGiven = false;
    bool xyzw = false;

    EmulatorInput *input = nullptr;  // opened beforehand; else emulatorStream opens it

    // When set, the stream starts once the line is first held open, and what falls due while it
    // is not is dropped, as a real device drops it while no program has the port open.
    bool (*lineHeld)(int fd) = nullptr;

    // Faults, each on every Nth packet (1: every packet, 0: never).
    int junkEvery = 0;        // a run of bytes without any start byte before the packet
    int strayEvery = 0;       // a few stray bytes before the packet
    int falseStartEvery = 0;  // a start byte whose byte 18 places on is no end byte
    int splitEvery = 0;       // the packet in several writes with pauses between
    int nanEvery = 0;         // x is NaN
    int infEvery = 0;         // y is +inf, z is -inf

    std::vector<std::string> command;  // empty: corvane-control
    bool help = false;
};

// One packet's worth of line traffic: pieces written one after another, with a pause between
// pieces of the same split packet.
struct EmulatorFrame {
    std::vector<std::vector<std::uint8_t>> pieces;
};

const char *emulatorUsage();
bool emulatorParseArgs(int argc, char **argv, EmulatorOptions &options, std::string &error);

// Opens the --raw or --replay input; false with a reason for a file that cannot be read, a
// directory, an empty file, or a replay that is no capture or console output or holds nothing.
bool emulatorOpenInput(const EmulatorOptions &options, EmulatorInput &input, std::string &error);
void emulatorCloseInput(EmulatorInput &input);

// The quaternion (w, x, y, z) of packet k, faults included.
void emulatorQuaternion(const EmulatorOptions &options, long long k, float q[4]);
// Everything written for packet k (not for EMULATOR_RAW or EMULATOR_REPLAY).
EmulatorFrame emulatorFrame(const EmulatorOptions &options, long long k);

// Streams into fd until the count, the unplug point or the end of the raw input is reached, a
// write fails, or stop() returns true. A non-blocking fd is waited on with poll. Packets that are
// due together (all those overdue when paced, a batch at a time in a burst) go out in one write.
// When timestamps is given, it receives for each packet (each chunk of a replay) the
// CLOCK_MONOTONIC time in ns right after the write that carried its last byte. Returns the number of packets sent; error says why it stopped
// early on a failure.
long long emulatorStream(int fd, const EmulatorOptions &options, std::vector<std::int64_t> *timestamps,
                         bool (*stop)(), std::string &error);

// Writes all of bytes, waiting while a non-blocking line is full. False on a write error (said
// in error when given) or once stop() returns true.
bool writeAll(int fd, const std::vector<std::uint8_t> &bytes, bool (*stop)() = nullptr, std::string *error = nullptr);
