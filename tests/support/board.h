// The board in-process: a pseudo-terminal at /dev/ttyACM1 in the private /dev, and the
// emulator's stream written into it from a thread. Shared by the suites, the screenshots and
// the benchmarks.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "emulator.h"
#include "serialcomm.h"

// Puts a fresh line at path, by default /dev/ttyACM1 (whatever stood there goes), and returns
// its master, non-blocking so that a writer never hangs on a full line; -1 with why on failure.
int plugBoard(std::string &why, const char *path = SERIAL_PORT_PATH);

// Waits until this process has the port open at /dev/ttyACM1 and has set it up on the line of
// this master (its VMIN 0 and VTIME 5 are there), and a moment longer for the flush that
// follows: what the board writes from then on reaches the program. False after timeout_ms.
bool waitForPortSettings(int master, int timeout_ms = 5000);

struct BoardStream {
    EmulatorOptions options;
    bool keepTimes = true;           // fill sent
    std::vector<std::int64_t> sent;  // nowNs() after each packet's last byte
    long long count = 0;             // packets sent, once the thread ended
    std::int64_t started = 0;
    std::string error;
    double cpuSeconds = 0;  // the writer's own
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> deadline{0};  // 0: none
    std::thread thread;
};

// Streams into master from a thread until options.count packets went out, seconds passed
// (when above 0) or stopStream.
void startStream(BoardStream &stream, int master, double seconds = 0);
// Waits until the stream ends by itself.
void joinStream(BoardStream &stream);
void stopStream(BoardStream &stream);
