// The wire format's parts for the tools, beside the packet's definition (serialcomm.h, and
// corvane_packet.h for the MCUs): the encoder shared by the board emulator, the decoders, the
// tests and the benchmarks; what a reading's values should be; and the free byte's calibration
// halves, whose encoder the BNO055 sketch takes from corvane_packet.h.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "corvane_packet.h"
#include "serialcomm.h"

// Appends one packet for the quaternion (w, x, y, z) to out; tag goes into the free byte.
inline void encodePacket(std::vector<std::uint8_t> &out, float w, float x, float y, float z, std::uint8_t tag = 0)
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

// ---- a reading's values ------------------------------------------------------------------------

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

inline bool isUnit(const Vector4 &q, double tolerance = UNIT_TOLERANCE)
{
    return isFinite(q) && std::fabs(quaternionNorm(q) - 1.0) <= tolerance;
}

// ---- the free byte as the BNO055 sketch's calibration ------------------------------------------

// Whether the last four free bytes (lastTags, the newest lowest) are the calibration halves of
// corvane_calibration_tag; calib is then the CALIB_STAT they carry, and text its words for the
// status line.
inline bool calibrationFromTags(std::uint32_t lastTags, std::uint8_t &calib, std::string &text)
{
    std::uint8_t tags[4];  // the oldest first
    for (int i = 0; i < 4; i++) tags[i] = std::uint8_t(lastTags >> (8 * (3 - i)));
    if (!corvane_calibration_read(tags, &calib)) return false;
    char words[96];
    std::snprintf(words, sizeof words, "calibration system %d gyroscope %d accelerometer %d magnetometer %d (of 3)",
                  calib >> 6, (calib >> 4) & 3, (calib >> 2) & 3, calib & 3);
    text = words;
    return true;
}
