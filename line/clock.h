// CLOCK_MONOTONIC in nanoseconds: the clock of the emulator's timestamps, shared by everything
// that times the board, the programs or the tests; and a sleep that signals do not cut short.
#pragma once

#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdint>

inline std::int64_t nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline std::int64_t nowMs()
{
    return nowNs() / 1000000;
}

inline double secondsSince(std::int64_t startNs)
{
    return double(nowNs() - startNs) / 1e9;
}

inline void sleepMs(double ms)
{
    if (!(ms > 0)) return;
    timespec ts = {time_t(ms / 1000.0), long(std::fmod(ms, 1000.0) * 1e6)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}
