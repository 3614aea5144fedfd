// The fuzz targets' reference framing: one left-to-right scan of a whole stream, apart from the
// product's framer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "serialcomm.h"

// Start offsets of the packets a single pass over the whole stream takes out: a packet where a
// start byte has an end byte 18 bytes on, else one byte skipped.
inline std::vector<std::size_t> scanStream(const std::vector<std::uint8_t> &stream)
{
    std::vector<std::size_t> starts;
    std::size_t i = 0;
    while (i + PACKET_SIZE <= stream.size()) {
        if (stream[i] == PACKET_START_BYTE && stream[i + PACKET_SIZE - 1] == PACKET_END_BYTE) {
            starts.push_back(i);
            i += PACKET_SIZE;
        } else {
            i++;
        }
    }
    return starts;
}
