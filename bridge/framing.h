// The one framing pass of corvane-bridge's link health and its checker: the stream cut into
// packets as corvane-control cuts it, read by read, with its own drain_accumulator; besides each
// packet, the runs of bytes framing threw away, at their stream offsets. And the one judgement of
// a packet's values. A header alone: the pass takes its two callbacks as the program's drain does.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "main.h"        // drain_accumulator, READ_BUFFER_SIZE: the program's reader
#include "serialcomm.h"  // the packet's format, extractPacket

struct Framing {
    std::vector<std::uint8_t> accumulator;
    std::vector<std::uint8_t> before;  // the accumulator as this read's drain found it
    long long consumed = 0;            // bytes framing has taken off the front
    long long packets = 0;
    long long dropped = 0;             // bytes framing threw away
    long long falseStarts = 0;         // start bytes among them: none had its end byte 18 places on
};

// One read of the program's (at most READ_BUFFER_SIZE bytes): appended to the accumulator, which
// is then drained. onDrop(offset, bytes, n) gets each run of bytes thrown away, onPacket(offset,
// packet) each packet, in stream order.
template <class OnDrop, class OnPacket>
void frameRead(Framing &f, const std::uint8_t *bytes, std::size_t n, OnDrop onDrop, OnPacket onPacket)
{
    f.accumulator.insert(f.accumulator.end(), bytes, bytes + n);
    if (f.accumulator.size() < PACKET_SIZE) return;  // the codec looks at nothing yet
    // The drain only ever takes bytes off the front: what it took so far is a prefix of before.
    f.before = f.accumulator;
    std::size_t told = 0;  // of before: handed on as drops or packets
    auto dropUpTo = [&](std::size_t end) {
        if (end <= told) return;
        const std::uint8_t *run = f.before.data() + told;
        const std::size_t length = end - told;
        onDrop(f.consumed, run, length);
        f.dropped += (long long)length;
        f.falseStarts += std::count(run, run + length, PACKET_START_BYTE);
        f.consumed += (long long)length;
        told = end;
    };
    drain_accumulator(f.accumulator, [&](const std::vector<std::uint8_t> &packet) {
        const std::size_t end = f.before.size() - f.accumulator.size();
        dropUpTo(end - PACKET_SIZE);
        told = end;
        f.consumed += (long long)PACKET_SIZE;
        f.packets++;
        onPacket(f.consumed - (long long)PACKET_SIZE, packet);
    });
    dropUpTo(f.before.size() - f.accumulator.size());
}

constexpr double UNIT_TOLERANCE = 0.01;  // how far off 1 a unit quaternion's norm may be

inline bool isFinite(const Vector4 &q)
{
    return std::isfinite(q.w) && std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z);
}

// In double: the squares of any finite floats stay finite.
inline double quaternionNorm(const Vector4 &q)
{
    return std::sqrt(double(q.w) * q.w + double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z);
}

inline bool isUnit(const Vector4 &q)
{
    return isFinite(q) && std::fabs(quaternionNorm(q) - 1.0) <= UNIT_TOLERANCE;
}
