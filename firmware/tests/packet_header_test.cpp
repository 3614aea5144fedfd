// The portable packet encoder (corvane_packet.h) gives the bytes the host's own encoder gives
// and the codec decodes, and docs/wire-format.md quotes it as it is.
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "corvane_packet.h"
#include "packet.h"

namespace {

TEST(PacketHeader, MatchesTheHostEncoderAndDecodes)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float cases[][4] = {
        {1, 0, 0, 0},
        {0.5f, -0.5f, 0.5f, -0.5f},
        {-0.0f, 1e-40f, -3.4e38f, 0.70710677f},  // negative zero, a denormal, near the largest
        {inf, -inf, std::nanf(""), 1234.5f},
    };
    for (const auto &q : cases) {
        std::uint8_t p[CORVANE_PACKET_SIZE];
        corvane_encode(p, q[0], q[1], q[2], q[3], 0x5A);
        const std::vector<std::uint8_t> bytes(p, p + CORVANE_PACKET_SIZE);
        EXPECT_EQ(bytes, encodePacket(q[0], q[1], q[2], q[3], 0x5A));
        Vector4 v;
        ASSERT_TRUE(parseBinaryPacket(bytes, v));
        const float got[4] = {v.w, v.x, v.y, v.z};
        EXPECT_EQ(std::memcmp(got, q, sizeof got), 0) << "the bits of every value come back";
    }
    // Least significant byte first: 1.0f is 0x3F800000.
    std::uint8_t p[CORVANE_PACKET_SIZE];
    corvane_encode(p, 1, 0, 0, 0, 7);
    const std::uint8_t head[6] = {0xDE, 7, 0x00, 0x00, 0x80, 0x3F};
    EXPECT_EQ(std::memcmp(p, head, sizeof head), 0);
    EXPECT_EQ(p[18], 0xAD);
}

TEST(PacketHeader, IsWhatTheReadmeQuotes)
{
    std::ifstream header(FIRMWARE_SOURCE "/include/corvane_packet.h"), readme(README_PATH);
    std::stringstream h, r;
    h << header.rdbuf();
    r << readme.rdbuf();
    const std::string text = h.str();
    const std::size_t from = text.find("/* Writes the four bytes of f"), to = text.find("#endif", from);
    ASSERT_NE(from, std::string::npos);
    std::string functions = text.substr(from, to - from);
    functions.erase(functions.find_last_not_of('\n') + 1);
    EXPECT_NE(r.str().find("```c\n" + functions + "\n```"), std::string::npos)
        << "docs/wire-format.md's encoder is not the header's";
}

}  // namespace
