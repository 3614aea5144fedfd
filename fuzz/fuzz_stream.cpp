// libFuzzer target: the acquisition thread's byte path, read by read.
//
// Input: a sequence of reads, each one length byte (taken modulo 65, so 0..64 like a read of the
// 64-byte buffer, 0 being a read that timed out) followed by that many stream bytes; the last
// read may come up short. Every read is appended to the accumulator and drained with the thread's
// own drain_accumulator. Checked after every drain:
//  - each packet handed out is 19 bytes, framed 0xDE .. 0xAD, and parseBinaryPacket decodes it
//    to the floats in its bytes;
//  - each packet is the stream's bytes just before what is left in the accumulator, so nothing
//    is reordered, altered or skipped over;
//  - fewer than 19 bytes are left, so nothing a read made extractable waits for the next read;
// and at the end: the packets are exactly those of one left-to-right scan of the whole stream
// (take a packet where a start byte has an end byte 18 bytes on, else skip one byte), which does
// not depend on where the reads split it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "framing.h"
#include "scan.h"

static void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_stream: %s\n", what);
    std::abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The codec's log lines would cost more than the codec itself.
    std::cout.rdbuf(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::uint8_t> stream;  // every byte appended so far
    std::vector<std::uint8_t> accumulator;
    std::vector<std::size_t> found;  // stream offsets of the packets handed out

    std::size_t pos = 0;
    while (pos < size) {
        std::size_t length = data[pos++] % (READ_BUFFER_SIZE + 1);
        if (length > size - pos) length = size - pos;
        stream.insert(stream.end(), data + pos, data + pos + length);
        accumulator.insert(accumulator.end(), data + pos, data + pos + length);
        pos += length;

        drain_accumulator(accumulator, [&](const std::vector<std::uint8_t> &packet) {
            if (packet.size() != PACKET_SIZE) fail("packet of the wrong size");
            if (packet[0] != PACKET_START_BYTE || packet[PACKET_SIZE - 1] != PACKET_END_BYTE)
                fail("packet without its start or end byte");

            Vector4 q;
            if (!parseBinaryPacket(packet, q)) fail("parseBinaryPacket refused an extracted packet");
            const float values[4] = {q.w, q.x, q.y, q.z};
            for (int i = 0; i < 4; i++) {
                std::uint32_t got, want = 0;
                std::memcpy(&got, &values[i], sizeof got);
                for (int b = 0; b < 4; b++) want |= std::uint32_t(packet[2 + 4 * i + b]) << (8 * b);
                if (got != want) fail("decoded float differs from the packet's bytes");
            }

            // The accumulator only loses bytes at its front, so the packet ends where it begins.
            if (accumulator.size() + PACKET_SIZE > stream.size()) fail("packet longer than the stream");
            const std::size_t start = stream.size() - accumulator.size() - PACKET_SIZE;
            if (std::memcmp(stream.data() + start, packet.data(), PACKET_SIZE) != 0)
                fail("packet is not the stream's bytes before the accumulator");
            found.push_back(start);
        });

        if (accumulator.size() >= PACKET_SIZE) fail("19 or more bytes left after a drain");
    }

    if (found != scanStream(stream)) fail("packets differ from a single scan of the whole stream");
    return 0;
}
