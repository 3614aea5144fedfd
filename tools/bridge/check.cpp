// The stream checker. Framing and decoding are the program's own (extractPacket,
// parseBinaryPacket); each check looks at what they made of the stream.

#include "check.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "health.h"
#include "serialcomm.h"

namespace {

// Takes a recorded stream apart and reports what looks wrong in it, each finding with evidence and
// a likely cause. checkStream joins the chunks into one byte vector with a parallel vector of
// arrival times, and frame cuts that into packets and dropped spans, both placed by stream offset.
// The checks then run in an order that matters: the byte-order check settles how many packets
// count as non-unit, and the checks for unframed bytes and for no packets speak only when nothing
// earlier was reported. Report gathers the text, and its count becomes the return value.
struct Framed {
    long long offset;  // of the start byte, in the stream
    std::int64_t ns;   // when its last byte arrived
    Vector4 q;
    std::vector<std::uint8_t> bytes;
};

// A span of bytes that framing removed without making a packet of them. Spans that touch are
// merged, so one run of junk is one entry even when it was removed in several steps.
struct Dropped {
    long long offset;
    long long length;
};

struct Framing {
    std::vector<Framed> packets;
    std::vector<Dropped> dropped;
};

// The stream as the program frames it, in its 64-byte reads.
Framing frame(const std::vector<std::uint8_t> &stream, const std::vector<std::int64_t> &times)
{
    Framing out;
    std::vector<std::uint8_t> accumulator;
    // Stream offset of the first byte still in the accumulator; it must grow by exactly what each
    // extraction removes, or the offsets and times below go wrong.
    long long consumed = 0;
    for (std::size_t at = 0; at < stream.size(); at += 64) {
        const std::size_t piece = std::min<std::size_t>(64, stream.size() - at);
        accumulator.insert(accumulator.end(), stream.begin() + long(at), stream.begin() + long(at + piece));
        for (;;) {
            const std::size_t before = accumulator.size();
            std::vector<std::uint8_t> packet = extractPacket(accumulator);
            // Losses are inferred from sizes: if the accumulator shrinks by 24 and a 19-byte
            // packet comes back, 5 bytes were dropped. They are booked at consumed before it
            // advances, as bytes that stood ahead of the packet.
            const long long removed = (long long)(before - accumulator.size());
            const long long lost = removed - (long long)packet.size();
            if (lost > 0) {
                if (!out.dropped.empty() && out.dropped.back().offset + out.dropped.back().length == consumed)
                    out.dropped.back().length += lost;
                else
                    out.dropped.push_back({consumed, lost});
            }
            consumed += removed;
            if (!packet.empty()) {
                Framed f;
                // consumed is now just past the packet. In the example of 24 bytes removed from
                // the start of a stream, the packet begins at offset 5 and takes the time of byte
                // 23, its last.
                f.offset = consumed - (long long)PACKET_SIZE;
                f.ns = times[std::size_t(consumed - 1)];
                f.q = {0, 0, 0, 0};
                parseBinaryPacket(packet, f.q);
                f.bytes = packet;
                out.packets.push_back(f);
            } else if (accumulator.size() >= before) {
                // Neither a packet nor a removal: more input is needed. If bytes were dropped
                // without a packet the loop goes on, since a whole packet may still be waiting; it
                // ends because each further pass shrinks the accumulator.
                break;
            }
        }
    }
    // Bytes still in the accumulator, such as a packet cut off by the end of the recording, are
    // counted neither as a packet nor as dropped.
    return out;
}

bool finite(const Vector4 &q)
{
    return std::isfinite(q.w) && std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z);
}

double norm(const Vector4 &q)
{
    // The products are taken in double, because the square of a large float such as 1e30 would
    // overflow to infinity in float.
    return std::sqrt(double(q.w) * q.w + double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z);
}

bool unit(const Vector4 &q)
{
    // Norms from about 0.99 to 1.01 pass, which leaves room for rounding in the sender's floats.
    return finite(q) && std::fabs(norm(q) - 1.0) <= 0.01;
}

std::string hex(const std::vector<std::uint8_t> &bytes, std::size_t from, std::size_t n)
{
    std::string s;
    char b[4];
    // Stops at the end of the data, so a caller may ask for more bytes than are left and gets
    // fewer.
    for (std::size_t i = from; i < bytes.size() && i < from + n; i++) {
        std::snprintf(b, sizeof b, "%s%02X", s.empty() ? "" : " ", bytes[i]);
        s += b;
    }
    return s;
}

std::string quoted(const std::vector<std::uint8_t> &bytes, std::size_t from, std::size_t n)
{
    std::string s = "\"";
    for (std::size_t i = from; i < bytes.size() && i < from + n; i++) {
        const char c = char(bytes[i]);
        if (c == '\r') s += "\\r";
        else if (c == '\n') s += "\\n";
        else if (c == '\t') s += "\\t";
        else s += c;
    }
    return s + "\"";
}

std::string values(const Vector4 &q)
{
    char b[160];
    std::snprintf(b, sizeof b, "(%g, %g, %g, %g)", q.w, q.x, q.y, q.z);
    return b;
}

bool printable(std::uint8_t c)
{
    // Line endings and tabs count as printable, so that several log lines in a row stay one run.
    return (c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n' || c == '\t';
}

struct Report {
    std::string text;
    int findings = 0;
    void add(const std::string &title, const std::string &evidence, const std::string &cause)
    {
        text += "finding: " + title + "\n  evidence: " + evidence + "\n  likely cause: " + cause + "\n";
        findings++;
    }
};

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments against the format string.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    char b[1024];
    va_list args;
    va_start(args, fmt);
    // Cuts the result at 1023 characters. The quoted stream excerpts are appended to a formatted
    // string rather than passed through here.
    std::vsnprintf(b, sizeof b, fmt, args);
    va_end(args);
    return b;
}

}  // namespace

int checkStream(const std::vector<CaptureChunk> &chunks, std::string &text)
{
    std::vector<std::uint8_t> stream;
    std::vector<std::int64_t> times;  // per byte: when its chunk arrived
    for (const CaptureChunk &c : chunks) {
        stream.insert(stream.end(), c.bytes.begin(), c.bytes.end());
        // One time for each byte keeps times parallel to stream: a chunk of 5 bytes adds 5 equal
        // entries, and frame can look up a time by offset.
        times.insert(times.end(), c.bytes.size(), c.ns);
    }
    const Framing raw = frame(stream, times);
    // The checks below keep pointers into these vectors; they stay valid because raw is const and
    // outlives them.
    const std::vector<Framed> &packets = raw.packets;
    const double seconds = chunks.empty() ? 0 : double(chunks.back().ns - chunks.front().ns) / 1e9;
    Report report;
    report.text = format("%zu bytes, %zu packets framed, over %.1f s\n", stream.size(), packets.size(), seconds);

    // Text: printable runs among the bytes framing threw away.
    long long runs = 0, runBytes = 0;
    std::vector<std::string> examples;
    for (const Dropped &d : raw.dropped) {
        long long i = d.offset;
        const long long end = d.offset + d.length;
        while (i < end) {
            long long j = i;
            while (j < end && printable(stream[std::size_t(j)])) j++;
            // Binary bytes fall into the printable range by chance, so runs shorter than 6 are
            // ignored.
            if (j - i >= 6) {
                runs++;
                runBytes += j - i;
                if (examples.size() < 3)
                    examples.push_back(format("offset %lld: ", i) + quoted(stream, std::size_t(i), std::size_t(std::min(j - i, 60LL))));
            }
            // j is at an unprintable byte or at the end, so stepping past it loses nothing, and
            // the loop advances even when the run was empty.
            i = j + 1;
        }
    }
    if (runs > 0) {
        std::string e = format("%lld printable runs (%lld bytes) between packets; ", runs, runBytes);
        for (std::size_t i = 0; i < examples.size(); i++) e += (i ? "; " : "") + examples[i];
        report.add("text on the line", e,
                   "a debug print (Serial.print, printf) mixed into the binary stream: send only packets on this "
                   "port, or print on another UART");
    }

    // Floats sent big-endian: packets that become unit quaternions once each float is reversed.
    long long reversedUnit = 0, nonUnit = 0, nonFinite = 0;
    const Framed *firstReversed = nullptr, *firstNonUnit = nullptr, *firstNonFinite = nullptr;
    Vector4 reversedQ = {0, 0, 0, 0};
    for (const Framed &p : packets) {
        // Each packet that is not a unit quaternion lands in exactly one of the three counts
        // below.
        if (unit(p.q)) continue;
        std::vector<std::uint8_t> swapped = p.bytes;
        // The floats begin at byte 2 of the packet, so f = 1 reverses bytes 6 to 9. A 1.0 sent as
        // 3F 80 00 00 becomes 00 00 80 3F, which reads as 1.0 in little-endian order.
        for (int f = 0; f < 4; f++) std::reverse(swapped.begin() + 2 + 4 * f, swapped.begin() + 6 + 4 * f);
        Vector4 r = {0, 0, 0, 0};
        // Tried before the test for NaN and infinity, because a float in the wrong byte order can
        // itself read as non-finite.
        if (parseBinaryPacket(swapped, r) && unit(r)) {
            if (!firstReversed) {
                firstReversed = &p;
                reversedQ = r;
            }
            reversedUnit++;
        } else if (!finite(p.q)) {
            if (!firstNonFinite) firstNonFinite = &p;
            nonFinite++;
        } else {
            if (!firstNonUnit) firstNonUnit = &p;
            nonUnit++;
        }
    }
    // At least 3 packets and half of all: 3 of 6 are enough, 3 of 7 are not. This keeps a few
    // chance matches from blaming the byte order.
    if (reversedUnit >= 3 && reversedUnit * 2 >= (long long)packets.size()) {
        report.add("floats sent big-endian",
                   format("%lld of %zu packets are unit quaternions only with each float's 4 bytes reversed; first at "
                          "offset %lld: w bytes %s read as %g, reversed %g, the packet reversed %s",
                          reversedUnit, packets.size(), firstReversed->offset,
                          hex(firstReversed->bytes, 2, 4).c_str(), firstReversed->q.w, reversedQ.w,
                          values(reversedQ).c_str()),
                   "the firmware writes each float most significant byte first (a big-endian MCU, or htonl on the "
                   "bits); the line carries little-endian floats: reverse the 4 bytes of each");
    } else {
        // Too few for that verdict, so these packets join the non-unit count and are still
        // reported below. The fallback for the first one keeps firstNonUnit set whenever nonUnit
        // is above 0.
        nonUnit += reversedUnit;
        if (!firstNonUnit) firstNonUnit = firstReversed;
    }

    // A carriage return inserted before each line feed.
    long long crlf = 0, firstCrlf = -1;
    // A second copy of the stream without the suspect bytes. Each time is left out together with
    // its byte, since frame needs both vectors parallel.
    std::vector<std::uint8_t> fixedStream;
    std::vector<std::int64_t> fixedTimes;
    for (std::size_t i = 0; i < stream.size(); i++) {
        // Only a 0D directly before a 0A goes: 0D 0D 0A becomes 0D 0A. The bound keeps a 0D at the
        // very end of the stream.
        if (stream[i] == 0x0D && i + 1 < stream.size() && stream[i + 1] == 0x0A) {
            if (firstCrlf < 0) firstCrlf = (long long)i;
            crlf++;
            continue;
        }
        fixedStream.push_back(stream[i]);
        fixedTimes.push_back(times[i]);
    }
    if (crlf > 0) {
        const Framing fixed = frame(fixedStream, fixedTimes);
        // The pair can also occur in sound float data, so the removal must pay off, by 3 packets
        // and by a tenth: 10 packets must become 13, and 100 must become 110.
        if (fixed.packets.size() >= packets.size() + 3 && fixed.packets.size() * 10 >= packets.size() * 11)
            report.add("a carriage return inserted before each line feed",
                       format("%lld times 0D 0A, first at offset %lld (%s); with each 0D before a 0A removed, %zu "
                              "packets frame instead of %zu",
                              crlf, firstCrlf, hex(stream, std::size_t(std::max(0LL, firstCrlf - 4)), 8).c_str(),
                              fixed.packets.size(), packets.size()),
                       "newline translation on the way out (a USB stack or stdio in text mode turning \\n into "
                       "\\r\\n): write the packet as binary (Serial.write, or clear ONLCR / open in binary mode)");
    }

    // The scalar sent last: a stream at rest near (0, 0, 0, 1).
    long long unitCount = 0, scalarLast = 0;
    for (const Framed &p : packets)
        if (unit(p.q)) {
            unitCount++;
            // The sign of z is ignored because a quaternion and its negative are the same
            // rotation.
            if (std::fabs(p.q.w) < 0.1 && std::fabs(p.q.z) > 0.99) scalarLast++;
        }
    // Needs 10 unit packets with nine tenths near that pose: 9 of 10 pass, 17 of 19 do not. A
    // board that merely turns through it is not reported.
    if (unitCount >= 10 && scalarLast * 10 >= unitCount * 9) {
        // With unitCount at 10 or more the loop below must find a packet, so example is not null
        // when it is used.
        const Framed *example = nullptr;
        for (const Framed &p : packets)
            if (unit(p.q)) {
                example = &p;
                break;
            }
        report.add("the scalar sent last",
                   format("%lld of %lld unit packets are near (0, 0, 0, 1), e.g. %s at offset %lld; a board at rest "
                          "sends (1, 0, 0, 0)",
                          scalarLast, unitCount, values(example->q).c_str(), example->offset),
                   "the firmware sends x, y, z, w (the order of many IMU libraries); the line wants w first");
    }

    if (nonFinite > 0)
        report.add("non-finite values",
                   format("%lld packets hold NaN or infinity; first at offset %lld: %s (bytes %s)", nonFinite,
                          firstNonFinite->offset, values(firstNonFinite->q).c_str(),
                          hex(firstNonFinite->bytes, 0, PACKET_SIZE).c_str()),
                   "a division by zero or an uninitialised sensor in the fusion code, or bytes out of place "
                   "within the packet");
    if (nonUnit > 0)
        report.add("non-unit values",
                   format("%lld finite packets have a norm more than 1 %% off 1; first at offset %lld: %s, norm %g",
                          nonUnit, firstNonUnit->offset, values(firstNonUnit->q).c_str(), norm(firstNonUnit->q)),
                   "the quaternion is not normalised before sending, or the values are not a quaternion (Euler "
                   "angles, raw sensor readings); the cube shows it scaled");

    // Bytes that fit no packet, after the first packet (a partial packet at start-up is normal).
    long long lateBytes = 0, lateRuns = 0;
    const Dropped *firstLate = nullptr;
    for (const Dropped &d : raw.dropped)
        if (!packets.empty() && d.offset > packets.front().offset) {
            lateBytes += d.length;
            lateRuns++;
            if (!firstLate) firstLate = &d;
        }
    // Kept for when nothing else explains the loss, since text or inserted bytes would show up
    // here as well. Spans before the first packet were left out: with that packet at offset 12, a
    // span at 0 is ignored and one at 31 counts.
    if (lateRuns > 0 && runs == 0 && report.findings == 0)
        report.add("bytes that frame as no packet",
                   format("%lld bytes in %lld places; first at offset %lld: %s", lateBytes, lateRuns,
                          firstLate->offset, hex(stream, std::size_t(firstLate->offset), 19).c_str()),
                   "packets written in pieces from two tasks, a packet longer or shorter than 19 bytes, or bytes "
                   "lost on the line");

    // Rate: the most packets within any one second.
    if (packets.size() > 1) {
        // A sliding window over packets less than a second apart, in which from only moves
        // forward. For packets at 0, 0.4 and 1.0 s, the third pushes from on to the second, and
        // best stays 2.
        std::size_t best = 0, from = 0, bestFrom = 0;
        for (std::size_t i = 0; i < packets.size(); i++) {
            while (packets[i].ns - packets[from].ns >= 1000000000) from++;
            // Strictly greater, so the earliest of equally busy windows is the one reported.
            if (i - from + 1 > best) {
                best = i - from + 1;
                bestFrom = from;
            }
        }
        const double span = double(packets.back().ns - packets.front().ns) / 1e9;
        // A stream shorter than a second has no full window, so its average is used: 51 packets
        // over 0.5 s give 102. The floor on span avoids a division by zero when all packets
        // arrived in one chunk.
        const double rate = span >= 1 ? double(best) : double(packets.size()) / std::max(span, 1e-9);
        if (rate > LINE_LIMIT)
            report.add("a rate above the line's limit",
                       format("%.0f packets per second (from %.3f s on); 115200 baud 8N1 carries at most %.0f",
                              rate, double(packets[bestFrom].ns) / 1e9, LINE_LIMIT),
                       "a send loop without a delay; a USB CDC port takes it, a real UART at 115200 baud "
                       "drops bytes: 100 per second is plenty");

        // Gaps: far longer than the stream's usual spacing.
        std::vector<std::int64_t> gaps;
        // gaps[i] lies between packets i and i + 1, so its index also names the packet before the
        // pause. With at least two packets there is at least one gap, which the median needs.
        for (std::size_t i = 1; i < packets.size(); i++) gaps.push_back(packets[i].ns - packets[i - 1].ns);
        // A copy, because nth_element reorders its input and gaps must keep its indices.
        std::vector<std::int64_t> sorted = gaps;
        std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
        // The median, so that a few long pauses do not raise the spacing they are measured
        // against.
        const std::int64_t typical = sorted[sorted.size() / 2];
        // At 10 ms spacing the 200 ms floor applies, so small jitter is not a gap; at 100 ms the
        // limit is 500 ms.
        const std::int64_t threshold = std::max<std::int64_t>(200000000, 5 * typical);
        long long count = 0;
        std::size_t longest = 0;
        for (std::size_t i = 0; i < gaps.size(); i++)
            if (gaps[i] > threshold) {
                count++;
                if (gaps[i] > gaps[longest] || gaps[longest] <= threshold) longest = i;
            }
        if (count > 0)
            report.add("gaps in the stream",
                       format("%lld pauses longer than %.0f ms (packets usually %.1f ms apart); the longest %.0f ms, "
                              "after the packet at offset %lld (%.3f s in)",
                              count, double(threshold) / 1e6, double(typical) / 1e6, double(gaps[longest]) / 1e6,
                              packets[longest].offset, double(packets[longest].ns - packets.front().ns) / 1e9),
                       "the firmware stalls (a blocking sensor read, an I2C timeout, a watchdog reset) or the "
                       "board lost power");
    }

    // Only if no check above has spoken, as with text on the line, which already explains why
    // nothing framed.
    if (packets.empty() && report.findings == 0)
        report.add("no packets", format("%zu bytes, none framed as a packet", stream.size()),
                   stream.empty() ? "nothing was sent: the firmware does not run, or sends on another port"
                                  : "the bytes are not in the packet format (start byte DE, 19 bytes, end byte AD)");

    report.text += report.findings == 0 ? "no findings: the stream is clean\n"
                                        : format("%d finding%s\n", report.findings, report.findings == 1 ? "" : "s");
    text = report.text;
    return report.findings;
}
