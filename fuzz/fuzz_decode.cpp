// libFuzzer target for one of corvane-bridge's --from decoders, built once per form
// (fuzz_teapot, fuzz_lines, fuzz_ypr, fuzz_template: DECODE_FORM names it).
//
// Input: one byte that sets the read size (1..64 from its low six bits; for text the next bit
// is --order xyzw, for ypr the top two the --angles convention); for fuzz_template a --line template up to the
// first line feed; then the board's stream. The stream is decoded in reads of that size and
// again in one piece. Checked:
//  - both give the same packets and counts: a decoder does not depend on where reads cut;
//  - the output is one 19-byte packet a reading, framed DE .. AD, its values finite; a text
//    reading of a quaternion is a unit one within what printing can round;
//  - the decoder holds at most one packet or one line between reads, and a few short examples;
//  - the readings are those of a reference pass over the whole stream (teapot: a frame where
//    "$" 02 has "\r\n" 12 bytes on, else one byte skipped), or at most one a line the stream
//    ends (at a line feed or a carriage return, TEXT_LINE_MAX bytes at most);
//  - a template that parses keeps its meaning through the capture's form line and the option
//    --check would print.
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
    // The most there can be: the ended lines that are not too long.
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; i++)
        if (s[i] == '\n' || s[i] == '\r') {
            if (i > start && i - start <= TEXT_LINE_MAX) readings++;
            start = i + 1;
        }
    return readings;
}

static bool quaternionForm(const Decoder &d)
{
    return d.form == FORM_TEXT || (d.form == FORM_LINE && !d.spec.line.angles);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) return 0;
    const std::size_t piece = data[0] % 64 + 1;
    const std::uint8_t *stream = data + 1;
    std::size_t n = size - 1;

    FormSpec spec = formSpec(DECODE_FORM, DECODE_FORM == FORM_TEXT && (data[0] & 0x40));
    std::string error;
    if (DECODE_FORM == FORM_YPR && !parseAngles(ANGLE_CONVENTIONS[data[0] >> 6].name, spec.angles, error))
        fail("a convention refused");
    if (DECODE_FORM == FORM_LINE) {
        const std::uint8_t *lf = static_cast<const std::uint8_t *>(std::memchr(stream, '\n', n));
        if (!lf) return 0;
        const std::string text(reinterpret_cast<const char *>(stream), std::size_t(lf - stream));
        if (!parseLineTemplate(text, spec.line, error)) {
            if (error.empty()) fail("a template refused without a word");
            return 0;
        }
        FormSpec again;
        if (!parseFormSpec(formSpecText(spec), again) || formSpecText(again) != formSpecText(spec))
            fail("the capture's form line does not give the template back");
        n -= std::size_t(lf - stream) + 1;
        stream = lf + 1;
    }

    Decoder cut, whole;
    decoderStart(cut, spec);
    decoderStart(whole, spec);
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
    if (cut.givenUp.size() > 8) fail("too many shapes kept");
    for (const std::string &e : cut.examples)
        if (e.size() > 4 * SKIPPED_EXAMPLE_MAX + 5) fail("an example too long");
    for (std::size_t at = 0; at < outCut.size(); at += PACKET_SIZE) {
        const std::vector<std::uint8_t> packet(outCut.begin() + long(at), outCut.begin() + long(at + PACKET_SIZE));
        Vector4 q;
        if (packet[0] != PACKET_START_BYTE || packet[PACKET_SIZE - 1] != PACKET_END_BYTE ||
            !parseBinaryPacket(packet, q))
            fail("a packet the program cannot frame");
        if (!std::isfinite(q.w) || !std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z))
            fail("a non-finite reading");
        const double norm = std::sqrt(double(q.w) * q.w + double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z);
        if (quaternionForm(cut) && !(std::fabs(norm - 1) <= 0.111)) fail("a text reading that is no unit quaternion");
        if (!quaternionForm(cut) && DECODE_FORM != FORM_TEAPOT && !(std::fabs(norm - 1) <= 1e-3))
            fail("angles that make no unit quaternion");
    }
    const long long reference = referenceReadings(stream, n);
    if (DECODE_FORM == FORM_TEAPOT ? cut.readings != reference : cut.readings > reference)
        fail("readings differ from the reference pass");
    return 0;
}
