// libFuzzer target for one of corvane-bridge's --from decoders, built once per form
// (fuzz_teapot, fuzz_lines, fuzz_ypr: DECODE_FORM names it).
//
// Input: one byte that sets the read size (1..64), then the board's stream. The stream is
// decoded in reads of that size and again in one piece. Checked:
//  - both give the same packets and counts: a decoder does not depend on where reads cut;
//  - the output is one 19-byte packet a reading, framed DE .. AD, its values finite;
//  - the decoder holds at most one packet or one line between reads, and a few short examples;
//  - the readings are those of a reference pass over the whole stream (teapot: a frame where
//    "$" 02 has "\r\n" 12 bytes on, else one byte skipped; lines: split at each line feed, a
//    line over TEXT_LINE_MAX skipped, a blank one passed over).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "decode.h"
#include "serialcomm.h"

static void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_decode (%s): %s\n", formName(DECODE_FORM), what);
    std::abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::cout.rdbuf(nullptr);  // the codec's log lines
    return 0;
}

static long long referenceReadings(const std::uint8_t *s, std::size_t n)
{
    long long readings = 0;
    if (DECODE_FORM == FORM_TEAPOT) {
        for (std::size_t i = 0; i + TEAPOT_SIZE <= n;) {
            if (s[i] == '$' && s[i + 1] == 0x02 && s[i + 12] == '\r' && s[i + 13] == '\n') {
                readings++;
                i += TEAPOT_SIZE;
            } else {
                i++;
            }
        }
        return readings;
    }
    const int count = DECODE_FORM == FORM_TEXT ? 4 : 3;
    for (std::size_t start = 0; start < n;) {
        const std::uint8_t *lf = static_cast<const std::uint8_t *>(std::memchr(s + start, '\n', n - start));
        const std::size_t end = lf ? std::size_t(lf - s) : n;
        std::size_t len = end - start;
        if (len <= TEXT_LINE_MAX) {
            if (len > 0 && s[start + len - 1] == '\r') len--;
            double v[4];
            bool fits = decodeNumbers(reinterpret_cast<const char *>(s + start), len, count, v);
            for (int i = 0; fits && DECODE_FORM == FORM_TEXT && i < count; i++) fits = std::isfinite(float(v[i]));
            if (fits) readings++;
        }
        start = end + 1;
    }
    return readings;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) return 0;
    const std::size_t piece = data[0] % 64 + 1;
    const std::uint8_t *stream = data + 1;
    const std::size_t n = size - 1;

    Decoder cut, whole;
    decoderStart(cut, FormSpec{DECODE_FORM});
    decoderStart(whole, FormSpec{DECODE_FORM});
    std::vector<std::uint8_t> outCut, outWhole;
    for (std::size_t at = 0; at < n; at += piece) {
        decodeFeed(cut, stream + at, std::min(piece, n - at), outCut);
        if (cut.held.size() > (DECODE_FORM == FORM_TEAPOT ? TEAPOT_SIZE - 1 : TEXT_LINE_MAX))
            fail("holds more than one packet or line");
    }
    decodeFeed(whole, stream, n, outWhole);
    decodeFinish(cut, outCut);
    decodeFinish(whole, outWhole);

    if (outCut != outWhole) fail("the packets depend on where the reads cut");
    if (cut.readings != whole.readings || cut.skipped != whole.skipped || cut.nonUnit != whole.nonUnit ||
        cut.skippedBytes != whole.skippedBytes || cut.examples != whole.examples)
        fail("the counts depend on where the reads cut");
    if (outCut.size() != std::size_t(cut.readings) * PACKET_SIZE) fail("not one packet a reading");
    if (cut.examples.size() > SKIPPED_EXAMPLES) fail("too many examples kept");
    for (const std::string &e : cut.examples)
        if (e.size() > 4 * SKIPPED_EXAMPLE_MAX + 5) fail("an example too long");
    for (std::size_t at = 0; at < outCut.size(); at += PACKET_SIZE) {
        const std::vector<std::uint8_t> packet(outCut.begin() + long(at), outCut.begin() + long(at + PACKET_SIZE));
        Vector4 q;
        if (packet[0] != PACKET_START_BYTE || packet[PACKET_SIZE - 1] != PACKET_END_BYTE || !parseBinaryPacket(packet, q))
            fail("a packet the program cannot frame");
        if (!std::isfinite(q.w) || !std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z))
            fail("a non-finite reading");
    }
    if (cut.readings != referenceReadings(stream, n)) fail("readings differ from the reference pass");
    return 0;
}
