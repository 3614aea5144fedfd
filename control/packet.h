// Writes orientation packets: the one encoder of the wire format, shared by the board
// emulator, the tests and the benchmarks.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "serialcomm.h"

// Appends one packet for the quaternion (w, x, y, z) to out; tag goes into the free byte.
inline void encodePacket(std::vector<std::uint8_t> &out, float w, float x, float y, float z,
                         std::uint8_t tag = 0)
{
    const float values[4] = {w, x, y, z};
    out.push_back(PACKET_START_BYTE);
    out.push_back(tag);
    for (float v : values) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        for (int i = 0; i < 4; i++) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    out.push_back(PACKET_END_BYTE);
}

inline std::vector<std::uint8_t> encodePacket(float w, float x, float y, float z, std::uint8_t tag = 0)
{
    std::vector<std::uint8_t> out;
    out.reserve(PACKET_SIZE);
    encodePacket(out, w, x, y, z, tag);
    return out;
}
