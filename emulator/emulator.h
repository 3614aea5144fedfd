// The board emulator's stream: what it sends for each packet and how it paces the line. Kept
// apart from the tool (its options and inputs in emulator_options.h) so that tests can run a
// stream in-process into a pipe or a pty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture.h"
#include "decode.h"

// The input of --raw or --replay, opened and checked by the caller (emulatorOpenInput) before
// the stream starts.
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
    double rate = 100.0;            // packets per second
    bool burst = false;             // as fast as the line takes, no pacing
    long long burstAfter = -1;      // paced up to this packet, then as fast as the line takes
    long long count = -1;           // packets to send; -1: until the command ends
    long long unplugAfter = -1;     // hang up the line after this many packets; -1: never
    float fixed[4] = {1, 0, 0, 0};  // w, x, y, z
    std::string rawPath;            // "-" for standard input
    std::string timestampsPath;     // where to write one send time per packet
    std::string replayPath;         // a capture, or corvane-control's console output
    double speed = 1.0;             // replay's pace against the recorded one
    FormOptions form;               // --replay --from: the capture's form, else the one it was made with

    EmulatorInput *input = nullptr;  // --raw's or --replay's, opened beforehand
    // When set, told what a replay meets on its way (a capture cut short), as it is met.
    void (*tell)(const std::string &note) = nullptr;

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

// The quaternion (w, x, y, z) of packet k, faults included.
void emulatorQuaternion(const EmulatorOptions &options, long long k, float q[4]);
// Everything written for packet k (not for EMULATOR_RAW or EMULATOR_REPLAY).
EmulatorFrame emulatorFrame(const EmulatorOptions &options, long long k);

// Streams into fd until the count, the unplug point or the end of the raw input is reached, a
// write fails, or stop() returns true. EMULATOR_RAW and EMULATOR_REPLAY read options.input,
// which stays open. A non-blocking fd is waited on with poll. Packets that are
// due together (all those overdue when paced, a batch at a time in a burst) go out in one write.
// When timestamps is given, it receives for each packet (each chunk of a replay) the
// CLOCK_MONOTONIC time in ns right after the write that carried its last byte. Returns the number of packets sent; error says why it stopped
// early on a failure.
long long emulatorStream(int fd, const EmulatorOptions &options, std::vector<std::int64_t> *timestamps, bool (*stop)(),
                         std::string &error);

// Writes all of bytes, waiting while a non-blocking line is full. False on a write error (said
// in error when given) or once stop() returns true.
bool writeAll(int fd, const std::vector<std::uint8_t> &bytes, bool (*stop)() = nullptr, std::string *error = nullptr);
