// The one framing of the line: the byte stream cut into packets as corvane-control's acquisition
// thread cuts it, with extractPacket after each read. The program drains its accumulator with
// drain_accumulator; the tools (link health, the checker, the decoders' remapped packets, the
// simulated board's check), the bench and the fuzzers frame with Framing, which gives besides
// each packet the runs of bytes framing threw away, at their stream offsets. Headers alone: each
// caller passes its callbacks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "serialcomm.h"  // the packet's format, extractPacket

// What the acquisition thread asks each read for: a little over three packets.
constexpr std::size_t READ_BUFFER_SIZE = 64;

// The acquisition thread's extraction after each read: takes out, in stream order, every packet
// the accumulator's bytes allow and hands each to on_packet. It goes on after a trim of stray
// bytes too: stopping there would hold the packets behind it back until the next read, and with
// a stray byte after every packet the accumulator would grow without bound.
template <typename OnPacket>
void drain_accumulator(std::vector<std::uint8_t> &accumulator, OnPacket on_packet)
{
    for (;;) {
        const std::size_t before = accumulator.size();
        std::vector<std::uint8_t> packet = extractPacket(accumulator);
        if (!packet.empty()) on_packet(packet);
        else if (accumulator.size() >= before) return;
    }
}

// A stream being framed, read by read, and what framing did with it so far.
struct Framing {
    std::vector<std::uint8_t> accumulator;
    std::vector<std::uint8_t> before;  // the accumulator as this read's drain found it
    long long consumed = 0;            // bytes framing has taken off the front
    long long packets = 0;
    long long dropped = 0;      // bytes framing threw away
    long long falseStarts = 0;  // start bytes among them: none had its end byte 18 places on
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

// Bytes of any length, in the program's reads: its accumulator never holds more than the
// program's does.
template <class OnDrop, class OnPacket>
void frameBytes(Framing &f, const std::uint8_t *bytes, std::size_t n, OnDrop onDrop, OnPacket onPacket)
{
    for (std::size_t at = 0; at < n; at += READ_BUFFER_SIZE)
        frameRead(f, bytes + at, std::min(READ_BUFFER_SIZE, n - at), onDrop, onPacket);
}

// The same, for a caller that needs only the packets.
template <class OnPacket>
void frameBytes(Framing &f, const std::uint8_t *bytes, std::size_t n, OnPacket onPacket)
{
    frameBytes(
        f, bytes, n, [](long long, const std::uint8_t *, std::size_t) {}, onPacket);
}
