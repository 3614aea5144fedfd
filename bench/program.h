// bench_program's rig: the board, the programs measured, their output and the stream of one
// measurement (program_rig.cpp), and the measurements, each a sub-command: the line and the
// acquisition thread (program_line.cpp), what the screen shows and the panel's buttons
// (program_screen.cpp), and the load the programs put on the machine (program_load.cpp).
#pragma once

// Xlib and raylib both name a type Font: Xlib's is renamed here, as in the X harness.
#define Font XlibFont
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Font

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "board.h"
#include "kit.h"
#include "main.h"
#include "session.h"
#include "stats.h"

// A second board, for a peer reader fed beside corvane-control.
constexpr const char *SECOND_PORT_PATH = "/dev/ttyACM2";

// A measurement's percentiles as "PREFIX.n", ".p50", ".p99" and ".max".
void figures(const std::string &prefix, const Stats &s);

// Stopped, and as new, for the next run on the same board.
void resetStream(BoardStream &stream);

//----------------------------------------------------------------------------------
// The program's standard output, read in a thread of its own so the pipe never holds it back
//----------------------------------------------------------------------------------
struct Reading {
    long long k;      // the sequence's packet number
    std::int64_t at;  // when read() returned the chunk that held the line
};

// The packet number of a reading line of the sequence, "w: <k mod 2^24> x: <k div 2^24> ...".
long long sequenceNumber(const char *line, std::size_t length);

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

std::vector<Reading> takeReadings(Console &console);
// Waits until n readings came in, or until none came for quiet_ms.
void awaitReadings(Console &console, long long n, int quiet_ms);
// When the first note holding text came after since; 0 if none did within timeout_ms.
std::int64_t awaitNote(Console &console, const char *text, std::int64_t since, int timeout_ms);

//----------------------------------------------------------------------------------
// A program in its own Xvfb, with its output read by a Console
//----------------------------------------------------------------------------------
struct Program {
    Session session;
    Console console;
};

bool startProgram(Program &program, const char *path, bool keepReadings = true);
// The readers to compare: corvane-control itself ("control"), or a peer reading the board at
// device: "c", "c64" (with corvane-control's read size) or "python".
bool startReader(Program &program, const std::string &reader, const char *device, bool keepReadings = true);
void endProgram(Program &program);

//----------------------------------------------------------------------------------
// The rig: the board, the programs and the stream of one measurement, owned together
//----------------------------------------------------------------------------------
// Whichever way a command returns, the stream's thread is joined, an acquisition thread run in
// this process is stopped and std::cout given back, the programs and their X servers end, and
// the board is unplugged, in that order.
struct Rig {
    int board = -1;
    BoardStream stream;
    Program program;                                  // what reads the board, or what is measured
    Program beside;                                   // the load beside it
    std::unique_ptr<std::thread> acquisition_thread;  // corvane-control's reader, in this process
    std::streambuf *saved_cout = nullptr;

    Rig() = default;
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;
    ~Rig();
};

bool plug(Rig &rig, const char *path = SERIAL_PORT_PATH);
// std::cout into buffer until the rig ends.
void redirectCout(Rig &rig, std::streambuf *buffer);
long rssKiB(pid_t pid);

//----------------------------------------------------------------------------------
// The measurements: each prints its figures and returns non-zero only when it could not measure
//----------------------------------------------------------------------------------
int commandRate(double seconds, bool search, const std::string &reader);
int commandLatency(double rate, long long packets, const std::string &dump, const std::string &reader);
int commandLatencyInProcess(double rate, long long packets);
int commandJoin(int count);
int commandScreen(int changes);
int commandCycles(int count);
int commandCpu(double seconds, const std::string &control_path);
int commandMemory(double seconds, double baseline, const std::string &input, double rate,
                  const std::string &samples_path, const std::string &program_path);
int commandBinding(double seconds, const std::string &shots);
