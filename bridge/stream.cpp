// The board's bytes on their way: decoded and recorded.

#include "stream.h"

#include <string>

#include "serialcomm.h"

#include "status.h"

bool startRecord(const BridgeOptions &o, CaptureWriter &record)
{
    if (o.record.empty()) return true;
    std::string why;
    if (captureWriterCreate(record, o.record, o.force, why, formSpecText(o.form.spec))) return true;
    record.failure = why;
    statusSay(why);
    return false;
}

void recordChunk(CaptureWriter &record, std::int64_t ns, const std::uint8_t *bytes, std::size_t n)
{
    if (record.fd >= 0 && record.failure.empty() && !captureWrite(record, ns, bytes, n)) statusSay(record.failure);
}

bool passedUnchanged(const Decoder &d)
{
    return d.form == FORM_BINARY && !d.remapped;
}

void startDecoder(Decoder &d, const BridgeOptions &o)
{
    decoderStart(d, o.form.spec, o.remapped ? &o.remap : nullptr);
}

const std::uint8_t *decodeStep(Decoder &d, const std::uint8_t *bytes, std::size_t &n, std::vector<std::uint8_t> &out)
{
    if (passedUnchanged(d)) return bytes;
    out.clear();
    decodeFeed(d, bytes, n, out);
    n = out.size();
    return out.data();
}

void alignStart(Alignment &a)
{
    a.found = false;
    a.held.clear();
}

static bool packetAt(const std::vector<std::uint8_t> &b, std::size_t p)
{
    return b[p] == PACKET_START_BYTE && b[p + PACKET_SIZE - 1] == PACKET_END_BYTE;
}

// Where the packets begin in what is held; b.size() while that cannot be told yet. A cut
// packet's tail may shape a start whose end byte falls in the packet after it: that packet's
// own start then lies within the shaped one. Once the board is quiet, what is held is all
// there is to tell by.
static std::size_t packetsBegin(const std::vector<std::uint8_t> &b, bool quiet)
{
    for (std::size_t p = 0; p + PACKET_SIZE <= b.size(); p++) {
        if (!packetAt(b, p)) continue;
        if (p + 2 * PACKET_SIZE <= b.size() && packetAt(b, p + PACKET_SIZE)) return p;  // the next one follows it
        bool rival = false, untold = false;
        for (std::size_t q = p + 1; q < p + PACKET_SIZE && !rival && !untold; q++) {
            untold = q + PACKET_SIZE > b.size();
            rival = !untold && packetAt(b, q);
        }
        if (rival) continue;
        return !untold || quiet ? p : b.size();
    }
    return b.size();
}

static const std::uint8_t *passFrom(Alignment &a, std::size_t p, std::size_t &n)
{
    a.found = true;
    a.held.erase(a.held.begin(), a.held.begin() + std::ptrdiff_t(p));
    n = a.held.size();
    return a.held.data();
}

const std::uint8_t *alignStep(Alignment &a, const std::uint8_t *bytes, std::size_t &n, std::int64_t now)
{
    if (a.found) return bytes;
    std::vector<std::uint8_t> &b = a.held;
    b.insert(b.end(), bytes, bytes + n);
    a.lastAt = now;
    const std::size_t p = packetsBegin(b, false);
    if (p < b.size()) return passFrom(a, p, n);
    // Not told yet: what lies before the first start, or before the last few bytes that could
    // still begin one, never will be a packet.
    n = 0;
    std::size_t first = 0;
    while (first + PACKET_SIZE <= b.size() && !packetAt(b, first)) first++;
    b.erase(b.begin(), b.begin() + std::ptrdiff_t(first));
    return b.data();
}

std::int64_t alignDeadline(const Alignment &a)
{
    return a.found || a.held.size() < PACKET_SIZE ? INT64_MAX : a.lastAt + ALIGN_QUIET_NS;
}

const std::uint8_t *alignQuiet(Alignment &a, std::int64_t now, std::size_t &n)
{
    n = 0;
    if (now < alignDeadline(a)) return a.held.data();
    const std::size_t p = packetsBegin(a.held, true);
    if (p == a.held.size()) return a.held.data();
    return passFrom(a, p, n);
}
