/* The frames of a program the bench measures, as peers/frame_counter.c, preloaded into it, counts
 * them: how many it swapped onto the screen and when it swapped each of the last FRAME_TIMES, in
 * a file both map. C and C++ alike. */
#pragma once

#include <stdint.h>

enum { FRAME_TIMES = 1 << 16 }; /* 18 minutes at 60 frames a second */

struct FrameLog {
    uint64_t count;
    int64_t at[FRAME_TIMES]; /* swap k at at[k % FRAME_TIMES], CLOCK_MONOTONIC ns */
};

#ifdef __cplusplus
#include <cstdint>  // std::uint64_t: Debian 13's library brings it in with none of the others
#include <string>
#include <vector>

// The log of one program, in a file of its own.
struct FrameCounter {
    std::string path;
    volatile FrameLog *log = nullptr;

    std::uint64_t count() const { return log ? __atomic_load_n(&log->count, __ATOMIC_ACQUIRE) : 0; }
};

bool makeCounter(FrameCounter &counter, const std::string &path);
void dropCounter(FrameCounter &counter);

// The intervals between the swaps of frames first to last, in ms; those the log no longer holds
// are left out.
std::vector<double> frameIntervalsMs(const FrameCounter &counter, std::uint64_t first, std::uint64_t last);
#endif
