// What corvane-control's two threads share: the newest reading and its history under one lock,
// and the run flag of the acquisition thread; and the reader handle's start and stop.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "framing.h"  // drain_accumulator, READ_BUFFER_SIZE
#include "raylib.h"   // Vector4
#include "serialcomm.h"

constexpr std::size_t HISTORY_LENGTH = 200;

extern std::mutex quaternion_mutex;
extern Vector4 newest_quaternion;                // guarded by quaternion_mutex
extern std::vector<Vector4> quaternion_history;  // guarded by quaternion_mutex, oldest first
extern std::atomic<bool> read_new_quaternion_data;
// Set by the acquisition thread as its last step, cleared by reader start.
extern std::atomic<bool> reader_has_ended;

// The main thread's per-frame copy of the shared state.
struct OrientationSnapshot {
    Vector4 quaternion;
    std::vector<Vector4> history;
};

// Body of the acquisition thread: owns the serial device from open to close.
void serial_parser_thread();

// An empty handle means no reader; a thread that ended on its own still counts until stopped.
void reader_start(std::unique_ptr<std::thread> &acquisition_thread);
void reader_stop(std::unique_ptr<std::thread> &acquisition_thread);
// Joins and empties a reader that has ended on its own (no device, an unplug, a read error), so
// the panel offers Connect again; the join returns at once. Nothing to do otherwise.
void reader_reap(std::unique_ptr<std::thread> &acquisition_thread);

// The console line of one reading: "w: ", w, " x: ", x, " y: ", y, " z: ", z, each fixed with 6
// decimals in a field of 10, and the line end. Returns its length.
constexpr std::size_t READING_LINE_SIZE = 256;  // four of -FLT_MAX take 204
std::size_t format_reading(char (&line)[READING_LINE_SIZE], const Vector4 &quaternion);

// The length of "%.4f" of value as printf writes it (the panel's numbers), mostly without
// formatting it: the panel lays out the widest history line, wherever it is, by it.
int fixed4Length(float value);
