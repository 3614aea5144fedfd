// The packet codec: cutting packets out of the byte stream, decoding them, the text form and the
// hex dump, with the console lines each prints and exactly when.
#include <cmath>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packet.h"
#include "quaternion.h"
#include "serialcomm.h"
#include "support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes junk(size_t n, std::uint8_t first = 0x10)
{
    Bytes out;
    for (size_t i = 0; i < n; i++) out.push_back(std::uint8_t(first + i));  // never reaches 0xDE here
    return out;
}

const Bytes P1 = encodePacket(1.0f, 0.0f, 0.0f, 0.0f, 1);
const Bytes P2 = encodePacket(0.5f, -0.5f, 0.5f, -0.5f, 2);
// z's second byte is 0xAD: a false start two bytes ahead of this packet reaches it at byte 18.
const Bytes P_AD = encodePacket(1.0f, 0.0f, 0.0f, fromBits(0x3F80AD00u), 3);
// w's bytes hold a 0xDE: harmless when the packet begins at the front.
const Bytes P_DE = encodePacket(fromBits(0x3FDEDE00u), 0.0f, 0.0f, 0.0f, 4);
const std::string CLEARED = "Buffer cleared - no start byte found\n";

// One call of extractPacket after appending `append` to the accumulator.
struct Call {
    Bytes append;
    Bytes result;      // empty: no packet
    size_t remaining;  // the accumulator is always this many bytes from the end of the stream
    std::string log;
};

struct StreamCase {
    const char *name;  // names the test: letters, digits and underscores
    std::vector<Call> calls;
};
void PrintTo(const StreamCase &c, std::ostream *out)
{
    *out << c.name;
}

const StreamCase STREAM_CASES[] = {
    {"18_bytes_of_a_packet_wait", {{Bytes(P1.begin(), P1.end() - 1), {}, 18, ""}}},
    {"18_bytes_without_start_byte_wait", {{junk(18), {}, 18, ""}}},
    {"exactly_one_packet", {{P1, P1, 0, ""}, {{}, {}, 0, ""}}},
    {"start_byte_with_wrong_end_byte_drops_one_byte",
     {{cat({{PACKET_START_BYTE}, junk(18)}), {}, 18, ""}, {{}, {}, 18, ""}}},
    {"19_bytes_without_start_byte_are_cleared", {{junk(19), {}, 0, CLEARED}}},
    {"40_bytes_without_start_byte_are_cleared_once", {{junk(40), {}, 0, CLEARED}, {{}, {}, 0, ""}}},
    {"junk_before_a_packet_is_trimmed_then_the_packet", {{cat({junk(5), P1}), {}, 19, ""}, {{}, P1, 0, ""}}},
    {"false_start_is_dropped_junk_trimmed_up_to_the_packet",
     {{cat({{PACKET_START_BYTE}, junk(6), P1}), {}, 19, ""}, {{}, P1, 0, ""}}},
    {"false_start_whose_byte_18_is_an_end_byte_passes_as_a_packet",
     {{cat({{PACKET_START_BYTE}, junk(2), P_AD}),
       cat({{PACKET_START_BYTE}, junk(2), Bytes(P_AD.begin(), P_AD.begin() + 16)}), 3, ""},
      {{}, {}, 3, ""}}},
    {"false_start_with_no_other_start_byte_clears_the_rest", {{cat({{PACKET_START_BYTE}, junk(20)}), {}, 0, CLEARED}}},
    {"false_start_leaving_less_than_a_packet_waits",
     {{cat({{PACKET_START_BYTE}, junk(5), Bytes(P1.begin(), P1.begin() + 13)}), {}, 18, ""}}},
    {"two_packets_in_one_read_come_out_in_order", {{cat({P1, P2}), P1, 19, ""}, {{}, P2, 0, ""}, {{}, {}, 0, ""}}},
    {"packet_split_over_two_reads",
     {{Bytes(P2.begin(), P2.begin() + 10), {}, 10, ""}, {Bytes(P2.begin() + 10, P2.end()), P2, 0, ""}}},
    {"packet_split_behind_another",
     {{cat({P1, Bytes(P2.begin(), P2.begin() + 4)}), P1, 4, ""},
      {{}, {}, 4, ""},
      {Bytes(P2.begin() + 4, P2.end()), P2, 0, ""}}},
    {"0xDE_inside_a_float_at_the_front_is_no_start_byte", {{P_DE, P_DE, 0, ""}}},
    {"stream_joined_inside_a_packet_the_0xDE_in_a_float_is_a_false_start",
     {{cat({Bytes(P_DE.begin() + 3, P_DE.end()), P1}), {}, 19, ""}, {{}, P1, 0, ""}}},
};

class ExtractPacket : public testing::TestWithParam<StreamCase> {};

TEST_P(ExtractPacket, ResynchronisesOnTheStartByte)
{
    const StreamCase &c = GetParam();
    Bytes accumulator, stream;
    for (size_t i = 0; i < c.calls.size(); i++) {
        const Call &call = c.calls[i];
        SCOPED_TRACE("call " + std::to_string(i + 1));
        accumulator.insert(accumulator.end(), call.append.begin(), call.append.end());
        stream.insert(stream.end(), call.append.begin(), call.append.end());

        CaptureCout out;
        Bytes result = extractPacket(accumulator);
        EXPECT_EQ(out.take(), call.log);
        EXPECT_EQ(result, call.result);
        ASSERT_LE(call.remaining, stream.size());
        EXPECT_EQ(accumulator, Bytes(stream.end() - call.remaining, stream.end()));
    }
}

INSTANTIATE_TEST_SUITE_P(Codec, ExtractPacket, testing::ValuesIn(STREAM_CASES),
                         [](const testing::TestParamInfo<StreamCase> &info) { return std::string(info.param.name); });

TEST(Codec, ParseBinaryPacketDecodesLittleEndianFloats)
{
    // Written by hand, not by encodePacket, so the byte order is checked independently.
    Bytes packet = {0xDE, 0x00, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xBF,
                    0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x80, 0xBF, 0xAD};
    for (int tag = 0; tag < 256; tag++) {
        packet[1] = std::uint8_t(tag);
        Vector4 q = {9, 9, 9, 9};
        CaptureCout out;
        ASSERT_TRUE(parseBinaryPacket(packet, q)) << "byte 1 = " << tag;
        EXPECT_EQ(out.take(), "");
        EXPECT_TRUE(isQuaternion(q, 1.0f, -0.5f, 2.0f, -1.0f));
    }

    // Values are passed on untested.
    const float inf = std::numeric_limits<float>::infinity();
    Vector4 q = {};
    ASSERT_TRUE(parseBinaryPacket(encodePacket(std::nanf(""), inf, -inf, 3.0f), q));
    EXPECT_TRUE(std::isnan(q.w)) << testing::PrintToString(q);
    q.w = 0;
    EXPECT_TRUE(isQuaternion(q, 0, inf, -inf, 3.0f));
}

TEST(Codec, ParseBinaryPacketRejectsBadFramesAndKeepsTheQuaternion)
{
    const std::string WRONG_SIZE = "Wrong packet size detected\n";
    const std::string MISMATCH = "Mismatch in packet end- or startbyte size\n";
    Bytes badStart = P1, badEnd = P1, swapped = P1;
    badStart[0] = 0xDF;
    badEnd[18] = 0xAC;
    swapped[0] = PACKET_END_BYTE;
    swapped[18] = PACKET_START_BYTE;
    const struct {
        const char *name;
        Bytes packet;
        std::string log;
    } cases[] = {
        {"empty", {}, WRONG_SIZE},
        {"18 bytes", Bytes(P1.begin(), P1.end() - 1), WRONG_SIZE},
        {"20 bytes", cat({P1, {0x00}}), WRONG_SIZE},
        {"two packets", cat({P1, P2}), WRONG_SIZE},
        {"wrong start byte", badStart, MISMATCH},
        {"wrong end byte", badEnd, MISMATCH},
        {"start and end swapped", swapped, MISMATCH},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Vector4 q = {9, 8, 7, 6};
        CaptureCout out;
        EXPECT_FALSE(parseBinaryPacket(c.packet, q));
        EXPECT_EQ(out.take(), c.log);
        EXPECT_TRUE(isQuaternion(q, 6, 9, 8, 7));
    }
}

struct TextCase {
    const char *name;
    std::string text;
    bool found;
    float w, x, y, z;
};
void PrintTo(const TextCase &c, std::ostream *out)
{
    *out << c.name;
}

const std::string HUGE_NUMBER = "1" + std::string(40, '0');         // overflows a float
const std::string TINY_NUMBER = "0." + std::string(60, '0') + "1";  // underflows a float
const std::string ZEROS(100000, '0');                               // deep enough to overflow a recursive matcher

const TextCase TEXT_CASES[] = {
    {"plain", "qw: 1.0 qx: 0.0 qy: -0.5 qz: 0.25", true, 1.0f, 0.0f, -0.5f, 0.25f},
    {"inside_other_text", "IMU 3 > qw: +.5 qx: 2 qy: -3 qz: 4.125 (ok)", true, 0.5f, 2.0f, -3.0f, 4.125f},
    {"first_of_two", "qw: 1 qx: 2 qy: 3 qz: 4 qw: 5 qx: 6 qy: 7 qz: 8", true, 1, 2, 3, 4},
    {"exponent_after_qz_is_left", "qw: 1 qx: 2 qy: 3 qz: 4e5", true, 1, 2, 3, 4},
    {"second_point_after_qz_is_left", "qw: 1 qx: 2 qy: 3 qz: 4.5.6", true, 1, 2, 3, 4.5f},
    {"point_after_qz_is_left", "qw: 1 qx: 2 qy: 3 qz: 7.", true, 1, 2, 3, 7},
    {"empty", "", false, 0, 0, 0, 0},
    {"upper_case_label", "QW: 1 qx: 2 qy: 3 qz: 4", false, 0, 0, 0, 0},
    {"two_spaces_after_a_label", "qw:  1 qx: 2 qy: 3 qz: 4", false, 0, 0, 0, 0},
    {"two_spaces_before_a_label", "qw: 1  qx: 2 qy: 3 qz: 4", false, 0, 0, 0, 0},
    {"exponent_before_qz", "qw: 1e3 qx: 2 qy: 3 qz: 4", false, 0, 0, 0, 0},
    {"point_without_digits_before_qz", "qw: 1 qx: 2. qy: 3 qz: 4", false, 0, 0, 0, 0},
    {"inf", "qw: 1 qx: 2 qy: inf qz: 4", false, 0, 0, 0, 0},
    {"nan", "qw: 1 qx: 2 qy: 3 qz: nan", false, 0, 0, 0, 0},
    {"no_qz", "qw: 1 qx: 2 qy: 3", false, 0, 0, 0, 0},
    {"float_overflow", "qw: 1 qx: " + HUGE_NUMBER + " qy: 3 qz: 4", false, 0, 0, 0, 0},
    {"float_underflow", "qw: 1 qx: 2 qy: 3 qz: " + TINY_NUMBER, false, 0, 0, 0, 0},
    {"100000_leading_zeros", "qw: " + ZEROS + "1 qx: 2 qy: 3 qz: 4", true, 1, 2, 3, 4},
    {"100000_zeros_and_nothing_else", "qw: " + ZEROS, false, 0, 0, 0, 0},
};

class ParseQuaternion : public testing::TestWithParam<TextCase> {};

TEST_P(ParseQuaternion, ReadsTheTextForm)
{
    const TextCase &c = GetParam();
    SCOPED_TRACE(c.text.size() < 200 ? c.text : c.text.substr(0, 200) + "...");
    Vector4 q = {9, 8, 7, 6};
    CaptureCout out;
    bool found = false;
    EXPECT_NO_THROW(found = parseQuaternion(c.text, q));
    EXPECT_EQ(out.take(), "");
    ASSERT_EQ(found, c.found);
    if (c.found) EXPECT_TRUE(isQuaternion(q, c.w, c.x, c.y, c.z));
    else EXPECT_TRUE(isQuaternion(q, 6, 9, 8, 7));
}

INSTANTIATE_TEST_SUITE_P(Codec, ParseQuaternion, testing::ValuesIn(TEXT_CASES),
                         [](const testing::TestParamInfo<TextCase> &info) { return std::string(info.param.name); });

TEST(Codec, PrintVectorContentWritesAHexDump)
{
    Bytes sixteen, seventeen;
    for (int i = 0; i < 17; i++) seventeen.push_back(std::uint8_t(i * 15));
    sixteen.assign(seventeen.begin(), seventeen.end() - 1);
    const struct {
        Bytes bytes;
        std::string text;
    } cases[] = {
        {{}, "rx: "},
        {{0x00, 0x0A, 0xAB, 0xFF}, "rx: 00 0A AB FF "},
        {sixteen, "rx: 00 0F 1E 2D 3C 4B 5A 69 78 87 96 A5 B4 C3 D2 E1 \n"},
        {seventeen, "rx: 00 0F 1E 2D 3C 4B 5A 69 78 87 96 A5 B4 C3 D2 E1 \nF0 "},
    };
    for (const auto &c : cases) {
        CaptureCout out;
        print_vector_content(c.bytes, "rx");
        EXPECT_EQ(out.take(), c.text);
    }
}

TEST(Codec, PrintVectorContentLeavesTheStreamFormatAsFound)
{
    const struct {
        const char *name;
        void (*set)(std::ostream &);
    } states[] = {
        {"default", [](std::ostream &) {}},
        {"octal, fill '*', showbase", [](std::ostream &o) { o << std::oct << std::setfill('*') << std::showbase; }},
        {"hex upper-case", [](std::ostream &o) { o << std::hex << std::uppercase; }},
    };
    for (const auto &s : states) {
        SCOPED_TRACE(s.name);
        CaptureCout out;
        s.set(std::cout);
        const std::ios_base::fmtflags flags = std::cout.flags();
        const char fill = std::cout.fill();
        std::cout << std::setw(4) << 10 << "|" << 0xab;
        const std::string before = out.take();

        print_vector_content({0x01, 0xAB}, "x");
        out.take();
        EXPECT_EQ(std::cout.flags(), flags);
        EXPECT_EQ(std::cout.fill(), fill);
        std::cout << std::setw(4) << 10 << "|" << 0xab;
        EXPECT_EQ(out.take(), before);

        std::cout.flags(std::ios_base::fmtflags(std::ios_base::dec | std::ios_base::skipws));
        std::cout.fill(' ');
    }
}

}  // namespace
