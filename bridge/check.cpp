// The stream checker. Framing is the program's own (framing.h), decoding the program's own
// (parseBinaryPacket); each count looks at what they made of the stream, as it comes, and each
// finding at the counts, at the end.

#include "check.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>

#include "decode.h"
#include "prompt.h"
#include "speed.h"
#include "survey.h"
#include "framing.h"
#include "health.h"
#include "packet.h"
#include "serialcomm.h"
#include "text.h"

typedef std::vector<std::uint8_t> Bytes;

namespace {

// Bytes of the stream from one offset on, gathered as they pass.
struct Excerpt {
    long long from = -1;
    std::size_t want = 0;
    Bytes bytes;
};

// A packet kept as an example.
struct Seen {
    bool set = false;
    long long offset = 0;
    Vector4 q = {0, 0, 0, 0};
    Bytes bytes;
};

// Gaps between packets, in buckets of 1/128 of an octave: the median and the count above a
// threshold within that, in a fixed size whatever the number of packets.
struct GapBucket {
    long long count = 0;
    std::int64_t min = 0, max = 0;
};

std::size_t bucketOf(std::int64_t gap)
{
    const std::uint64_t g = std::uint64_t(gap);
    if (g < 256) return std::size_t(g);
    const int e = 63 - __builtin_clzll(g);
    return 256 + std::size_t(e - 8) * 128 + std::size_t((g >> (e - 7)) & 127);
}

const std::size_t HISTORY = 512;  // more than framing lags behind the input
// Chunks that follow the first this closely, within its first moments, are what waited before
// the open (a driver's or a device's buffer), not the board's pace. So does a chunk after one that
// filled the bridge's whole read: more was waiting, however late a loaded machine came back.
const std::int64_t BACKLOG_CHAIN_NS = 2000000, BACKLOG_SPAN_NS = 250000000;
const std::int64_t SAME_TIME_NS = 10000;  // packets this close count as one time in the rate's window

std::string hex(const Bytes &bytes, std::size_t from, std::size_t n)
{
    std::string s;
    char b[4];
    for (std::size_t i = from; i < bytes.size() && i < from + n; i++) {
        std::snprintf(b, sizeof b, "%s%02X", s.empty() ? "" : " ", bytes[i]);
        s += b;
    }
    return s;
}

std::string values(const Vector4 &q)
{
    char b[160];
    std::snprintf(b, sizeof b, "(%g, %g, %g, %g)", q.w, q.x, q.y, q.z);
    return b;
}

bool printable(std::uint8_t c)
{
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

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    char b[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(b, sizeof b, fmt, args);
    va_end(args);
    return b;
}

}  // namespace

struct StreamCheck {
    // The stream as the program frames it, in its reads counted from the stream's start.
    Framing raw;
    Framing fixed;             // the stream with each 0D before a 0A taken out
    Bytes rawRead, fixedRead;  // the read being gathered
    long long bytes = 0;
    long long chunks = 0;
    std::int64_t firstNs = 0, lastNs = 0;  // lastNs never goes back
    std::int64_t previousNs = 0;           // the last chunk's own time
    bool previousFull = false;             // the last read (its chunks of one time) was full
    // The chunks not yet framed past: end offset, time, and the time of the last read before
    // that took all there was (what came after it came later), -1 before any.
    struct ChunkEnd {
        long long end;
        std::int64_t ns, after;
    };
    std::deque<ChunkEnd> chunkEnds;
    // Chunks of one time are one read, however a capture cut it: its time, its bytes so far,
    // and the last earlier read that did not fill a whole read (-1: none).
    std::int64_t readNs = -1, drainedNs = -1;
    std::size_t readBytes = 0;
    Bytes history;  // the stream's last HISTORY bytes, as a ring
    std::vector<Excerpt *> filling;

    // Time going backwards.
    long long backwards = 0, firstBackwardsAt = -1;  // at: the stream offset of the chunk
    std::int64_t backwardsFrom = 0, backwardsTo = 0;

    // Text among the dropped bytes.
    long long lastDropEnd = -1;
    long long runStart = 0, runLength = 0;
    Bytes runText;
    long long runs = 0, runBytes = 0;
    std::vector<std::string> examples;

    // Values.
    long long reversedUnit = 0, nonUnit = 0, nonFinite = 0;
    Seen firstReversed, firstNonUnit, firstNonFinite, firstUnit;
    Vector4 reversedQ = {0, 0, 0, 0};
    long long unitCount = 0, scalarLast = 0, identityFirst = 0;
    long long firstPacketOffset = -1;

    // Carriage returns.
    bool heldCr = false;
    long long crlf = 0, firstCrlf = -1, lineFeeds = 0;
    Excerpt crlfBytes;

    // Bytes that fit no packet after the first packet.
    bool regionLate = false;
    long long lateBytes = 0, lateRuns = 0, firstLate = -1;
    Excerpt lateBytesSeen;

    // The other forms: what the stream holds, judged at the end.
    Survey survey;
    Advice advice;

    // A check of decoded readings: what the board sent, and what the decoder made of it.
    long long boardBytes = -1;
    std::string decoded;
    Advice board;  // what the board's bytes hold
    FormSpec given;

    // The line: its speed and --send's answer; a prompt the board waits at.
    unsigned long baud = DEFAULT_SPEED;
    std::string send, prompt, promptWhen;
    long long textBytes = 0, zeroBytes = 0;

    // What waited before the open.
    long long backlogEnd = 0, backlogPackets = 0;
    bool backlogOpen = true;

    // Rate and gaps, over the packets past the backlog.
    long long timed = 0;
    struct Moment {
        std::int64_t ns;
        long long packets;   // at about that time
        std::int64_t after;  // they came after this, -1: they may have waited any time
    };
    std::deque<Moment> window;
    long long windowCount = 0, best = 0;
    std::int64_t bestFromNs = 0, firstPacketNs = 0, lastPacketNs = 0;
    long long windowUnbounded = 0;  // of its packets, those before any read that took all there was
    std::int64_t firstAfter = -1;   // the after of the first packets after one
    bool aboveLimit = false;        // some window held more than the line carries
    long long lastPacketOffset = 0;
    std::map<std::size_t, GapBucket> gaps;  // by bucketOf: only the buckets met, at most 7168
    long long gapCount = 0;
    std::int64_t longestGap = -1, longestAfterNs = 0;
    long long longestAfterOffset = 0;
};

// ---- the stream, as it comes ------------------------------------------------------------------

static void startExcerpt(StreamCheck &c, Excerpt &e, long long from, std::size_t want)
{
    e.from = std::max(0LL, from);
    e.want = want;
    for (long long o = e.from; o < c.bytes && e.bytes.size() < want; o++)
        if (c.bytes - o <= (long long)HISTORY) e.bytes.push_back(c.history[std::size_t(o % (long long)HISTORY)]);
    if (e.bytes.size() < want) c.filling.push_back(&e);
}

static void endRun(StreamCheck &c)
{
    if (c.runLength >= 6) {
        c.runs++;
        c.runBytes += c.runLength;
        if (c.examples.size() < 3)
            c.examples.push_back(format("offset %lld: ", c.runStart) +
                                 escapeText(reinterpret_cast<const char *>(c.runText.data()), c.runText.size(), true));
    }
    c.runLength = 0;
    c.runText.clear();
}

static void onDropped(StreamCheck &c, long long offset, const std::uint8_t *bytes, std::size_t n)
{
    if (offset != c.lastDropEnd) {  // a new run of dropped bytes
        endRun(c);
        c.regionLate = c.firstPacketOffset >= 0;
        if (c.regionLate) {
            c.lateRuns++;
            if (c.firstLate < 0) {
                c.firstLate = offset;
                startExcerpt(c, c.lateBytesSeen, offset, PACKET_SIZE);
            }
        }
    }
    if (c.regionLate) c.lateBytes += (long long)n;
    for (std::size_t i = 0; i < n; i++) {
        if (!printable(bytes[i])) {
            endRun(c);
            continue;
        }
        if (c.runLength++ == 0) c.runStart = offset + (long long)i;
        if (c.runText.size() < 60) c.runText.push_back(bytes[i]);
    }
    c.lastDropEnd = offset + (long long)n;
}

static StreamCheck::ChunkEnd chunkOf(StreamCheck &c, long long offset)
{
    while (c.chunkEnds.size() > 1 && c.chunkEnds.front().end <= offset) c.chunkEnds.pop_front();
    return c.chunkEnds.empty() ? StreamCheck::ChunkEnd{offset, c.lastNs, -1} : c.chunkEnds.front();
}

static void keep(Seen &seen, long long offset, const Vector4 &q, const Bytes &bytes)
{
    if (seen.set) return;
    seen = {true, offset, q, bytes};
}

static void onTimed(StreamCheck &c, long long offset, std::int64_t ns, std::int64_t after)
{
    if (++c.timed == 1) {
        c.firstPacketNs = ns;
    } else {
        const std::int64_t gap = ns - c.lastPacketNs;
        GapBucket &bucket = c.gaps[bucketOf(gap)];
        bucket.min = bucket.count ? std::min(bucket.min, gap) : gap;
        bucket.max = bucket.count ? std::max(bucket.max, gap) : gap;
        bucket.count++;
        c.gapCount++;
        if (gap > c.longestGap) {
            c.longestGap = gap;
            c.longestAfterOffset = c.lastPacketOffset;
            c.longestAfterNs = c.lastPacketNs - c.firstPacketNs;
        }
    }
    c.lastPacketNs = ns;
    c.lastPacketOffset = offset;

    // The most packets within any one second.
    if (!c.window.empty() && ns - c.window.back().ns < SAME_TIME_NS) c.window.back().packets++;
    else c.window.push_back({ns, 1, after});
    c.windowCount++;
    if (after < 0) c.windowUnbounded++;
    else if (c.firstAfter < 0) c.firstAfter = after;
    while (ns - c.window.front().ns >= 1000000000) {
        c.windowCount -= c.window.front().packets;
        if (c.window.front().after < 0) c.windowUnbounded -= c.window.front().packets;
        c.window.pop_front();
    }
    if (c.windowCount > c.best) {
        c.best = c.windowCount;
        c.bestFromNs = c.window.front().ns;
    }
    // Judged with the jitter of the reads: the packets came after the last read before them that
    // took all there was; those before any such read may have waited any time, and are left out.
    const std::int64_t from = c.windowUnbounded > 0 ? c.firstAfter : c.window.front().after;
    if (from >= 0)
        c.aboveLimit =
            c.aboveLimit || aboveLineLimit(c.windowCount - c.windowUnbounded, ns - from, 1000000000, lineLimit(c.baud));
}

static void onPacket(StreamCheck &c, long long offset, const Bytes &packet)
{
    if (c.firstPacketOffset < 0) c.firstPacketOffset = offset;
    endRun(c);
    Vector4 q = {0, 0, 0, 0};
    parseBinaryPacket(packet, q);

    // Floats sent big-endian: packets that become unit quaternions once each float is reversed.
    if (!isUnit(q)) {
        Bytes swapped = packet;
        for (int f = 0; f < 4; f++) std::reverse(swapped.begin() + 2 + 4 * f, swapped.begin() + 6 + 4 * f);
        Vector4 r = {0, 0, 0, 0};
        if (parseBinaryPacket(swapped, r) && isUnit(r)) {
            if (!c.firstReversed.set) c.reversedQ = r;
            keep(c.firstReversed, offset, q, packet);
            c.reversedUnit++;
        } else if (!isFinite(q)) {
            keep(c.firstNonFinite, offset, q, packet);
            c.nonFinite++;
        } else {
            keep(c.firstNonUnit, offset, q, packet);
            c.nonUnit++;
        }
    } else {
        // The scalar sent last: a stream at rest near (0, 0, 0, 1).
        keep(c.firstUnit, offset, q, packet);
        c.unitCount++;
        if (std::fabs(q.w) < 0.1 && std::fabs(q.z) > 0.99) c.scalarLast++;
        if (std::fabs(q.w) > 0.99) c.identityFirst++;
    }
    const StreamCheck::ChunkEnd chunk = chunkOf(c, offset + (long long)PACKET_SIZE - 1);
    if (offset + (long long)PACKET_SIZE <= c.backlogEnd) c.backlogPackets++;
    else onTimed(c, offset, chunk.ns, chunk.after);
}

static void frameRaw(StreamCheck &c)
{
    frameRead(
        c.raw, c.rawRead.data(), c.rawRead.size(),
        [&](long long o, const std::uint8_t *b, std::size_t n) { onDropped(c, o, b, n); },
        [&](long long o, const Bytes &p) { onPacket(c, o, p); });
    c.rawRead.clear();
}

// Only counted: the fixed stream's packets and drops tell whether the 0Ds were all that broke it.
static void frameFixed(StreamCheck &c)
{
    frameRead(
        c.fixed, c.fixedRead.data(), c.fixedRead.size(), [](long long, const std::uint8_t *, std::size_t) {},
        [](long long, const Bytes &) {});
    c.fixedRead.clear();
}

static void feedFixed(StreamCheck &c, std::uint8_t b)
{
    c.fixedRead.push_back(b);
    if (c.fixedRead.size() == READ_BUFFER_SIZE) frameFixed(c);
}

StreamCheck *checkStart(unsigned long baud)
{
    StreamCheck *c = new StreamCheck;
    c->baud = baud;
    c->history.resize(HISTORY);
    surveyStart(c->survey);
    return c;
}

// A chunk's time, and whether the chunk still belongs to what waited before the open. A time
// that goes back is noted; the analysis goes on with the time before it, which this returns.
static std::int64_t noteTime(StreamCheck &c, std::int64_t ns, std::size_t n)
{
    ns = std::clamp<std::int64_t>(ns, 0, std::int64_t(CAPTURE_TIME_LIMIT) - 1);
    if (c.chunks++ == 0) c.firstNs = c.lastNs = c.previousNs = ns;
    if (ns < c.previousNs && c.backwards++ == 0) {
        c.firstBackwardsAt = c.bytes;
        c.backwardsFrom = c.previousNs;
        c.backwardsTo = ns;
    }
    const std::int64_t sincePrevious = ns - c.previousNs;
    c.previousNs = ns;
    ns = std::max(ns, c.lastNs);  // the analysis goes on with time standing still
    c.lastNs = ns;
    const bool chained = sincePrevious >= 0 && (sincePrevious < BACKLOG_CHAIN_NS || c.previousFull);
    if (c.backlogOpen && (c.chunks == 1 || (chained && ns - c.firstNs < BACKLOG_SPAN_NS)))
        c.backlogEnd = c.bytes + (long long)n;
    else c.backlogOpen = false;
    if (ns != c.readNs) {
        if (c.readBytes > 0 && c.readBytes < FULL_READ) c.drainedNs = c.readNs;
        c.readNs = ns;
        c.readBytes = 0;
    }
    c.readBytes += n;
    c.previousFull = c.readBytes >= FULL_READ;
    return ns;
}

static void takeByte(StreamCheck &c, std::uint8_t b)
{
    const long long offset = c.bytes++;
    c.history[std::size_t(offset % (long long)HISTORY)] = b;
    for (std::size_t e = 0; e < c.filling.size();) {
        c.filling[e]->bytes.push_back(b);
        if (c.filling[e]->bytes.size() >= c.filling[e]->want) c.filling.erase(c.filling.begin() + long(e));
        else e++;
    }

    // A carriage return inserted before each line feed.
    if (c.heldCr) {
        c.heldCr = false;
        if (b == 0x0A) {
            if (c.crlf++ == 0) {
                c.firstCrlf = offset - 1;
                startExcerpt(c, c.crlfBytes, c.firstCrlf - 4, 8);
            }
        } else {
            feedFixed(c, 0x0D);
        }
    }
    if (b == 0x0A) c.lineFeeds++;
    c.textBytes += printable(b);
    c.zeroBytes += b == 0;
    if (b == 0x0D) c.heldCr = true;
    else feedFixed(c, b);

    c.rawRead.push_back(b);
    if (c.rawRead.size() == READ_BUFFER_SIZE) frameRaw(c);
}

void checkFeed(StreamCheck *check, std::int64_t ns, const std::uint8_t *bytes, std::size_t n)
{
    StreamCheck &c = *check;
    ns = noteTime(c, ns, n);
    if (n > 0) c.chunkEnds.push_back({c.bytes + (long long)n, ns, c.drainedNs});
    surveyFeed(c.survey, bytes, n);
    for (std::size_t i = 0; i < n; i++) takeByte(c, bytes[i]);
}

void checkLine(StreamCheck *check, unsigned long baud, const std::string &send, const std::string &prompt,
               const std::string &when)
{
    check->baud = baud;
    check->send = send;
    check->prompt = prompt;
    check->promptWhen = when;
}

bool checkWrongSpeed(const StreamCheck *check)
{
    const StreamCheck &c = *check;
    // Packets once the 0Ds are out are newline translation, not a speed.
    return c.bytes >= 32 && c.raw.packets == 0 && c.fixed.packets == 0 && c.textBytes * 2 < c.bytes && c.prompt.empty();
}

void checkDecodedFrom(StreamCheck *check, const FormSpec &given, long long boardBytes, const std::string &decoder,
                      const Advice &board)
{
    check->given = given;
    check->boardBytes = boardBytes;
    check->decoded = decoder;
    check->board = board;
}

// ---- the findings ----------------------------------------------------------------------------

// The stream's end: the reads and lines left open are taken as they stand, and the form judged.
static void finishStream(StreamCheck &c)
{
    if (c.heldCr) feedFixed(c, 0x0D);
    if (!c.rawRead.empty()) frameRaw(c);
    if (!c.fixedRead.empty()) frameFixed(c);
    endRun(c);
    c.advice = surveyFinish(c.survey, c.raw.packets);
}

// A 0D before every 0A, in a stream that frames as packets once they are taken out: newline
// translation, whatever share of the packets it cut.
static bool crBeforeEveryLf(const StreamCheck &c)
{
    const long long fixedBytes = c.bytes - c.crlf;
    return c.lineFeeds >= 3 && c.crlf == c.lineFeeds && c.fixed.packets > c.raw.packets &&
           c.fixed.dropped * 10 <= fixedBytes;
}

// Most packets (at least 3) unit quaternions only with each float reversed.
static bool bigEndian(const StreamCheck &c)
{
    return c.reversedUnit >= 3 && c.reversedUnit * 2 >= c.raw.packets;
}

static bool scalarLast(const StreamCheck &c)
{
    return c.unitCount >= 10 && c.scalarLast * 10 >= c.unitCount * 9;
}

// Most unit packets near (±1, 0, 0, 0) or (0, 0, 0, ±1): a board at rest.
static bool atRest(const StreamCheck &c)
{
    return (c.identityFirst + c.scalarLast) * 10 >= c.unitCount * 9;
}

// Each finding tells itself when the stream shows it; one that only explains what no finding
// before it did looks at report.findings.

// Another form than our packets: named, with the options that show it.
static void findForm(Report &report, const StreamCheck &c)
{
    const Advice &a = c.advice;
    if (a.spec.form == FORM_BINARY) return;
    report.add(a.what,
               a.evidence + format(", and %lld packets of ours", c.raw.packets) + (a.note.empty() ? "" : "; " + a.note),
               "the firmware sends " + a.what + " instead of our packets: corvane-bridge " + fromOption(a.spec) +
                   " shows them");
}

static void findCrBeforeLf(Report &report, const StreamCheck &c)
{
    if (!crBeforeEveryLf(c)) return;
    report.add("a carriage return inserted before each line feed",
               format("all %lld line feeds (0A) follow a 0D, first at offset %lld (%s); with each 0D before a 0A "
                      "removed, %lld packets frame instead of %lld, and %lld bytes fit none",
                      c.lineFeeds, c.firstCrlf, hex(c.crlfBytes.bytes, 0, 8).c_str(), c.fixed.packets, c.raw.packets,
                      c.fixed.dropped),
               "newline translation on the way out (a USB stack or stdio in text mode turning \\n into "
               "\\r\\n, as the RP2040 SDK's stdio and Windows do): write the packet as binary (Serial.write, "
               "or clear ONLCR / open in binary mode)");
}

// The --send that answers the board: the one given, or the answer its prompt asks for.
static std::string answerOption(const StreamCheck &c)
{
    return sendOption(c.send.empty() ? promptAnswer(c.prompt) : c.send);
}

// A sketch that waits for a character before it starts.
static void findPrompt(Report &report, const StreamCheck &c)
{
    if (c.prompt.empty()) return;
    const std::string option = answerOption(c);
    report.add("the board waits for the host",
               "its last text, " + escapeText(c.prompt, true) + ", " + c.promptWhen + ", and nothing after it",
               "the sketch waits for an answer before it starts (Serial.read in its setup): corvane-bridge " + option +
                   " sends it each time the board asks; corvane-bridge --check " + option + " shows what comes then");
}

// Bytes, and neither packets nor text: a UART that reads the board at another speed than it sends.
static void findWrongSpeed(Report &report, const StreamCheck &c)
{
    if (!checkWrongSpeed(&c) || c.advice.spec.form != FORM_BINARY) return;
    std::string others;
    for (unsigned long b : COMMON_SPEEDS)
        if (b != c.baud) others += (others.empty() ? "" : ", ") + std::to_string(b);
    report.add("bytes of a wrong line speed",
               format("%lld bytes, %lld %% of them text and %lld zero bytes (what a UART makes of frames it cannot "
                      "read), no packet and no line",
                      c.bytes, c.textBytes * 100 / c.bytes, c.zeroBytes),
               format("the board sends at another speed than %lu baud (its sketch's Serial.begin): corvane-bridge "
                      "--check --baud N on the board tries a speed; the common ones: ",
                      c.baud) +
                   others);
}

// Text and not one packet: the firmware prints, and nothing of what it prints is an orientation
// (an all-text stream is no debug print mixed into packets).
static void findTextOnly(Report &report, const StreamCheck &c)
{
    const Survey &s = c.survey;
    if (c.raw.packets > 0 || c.runs == 0 || c.advice.spec.form != FORM_BINARY || s.lines == 0 || !c.prompt.empty())
        return;
    std::string shapes;
    std::vector<const ShapeSeen *> most;
    for (const ShapeSeen &x : s.shapes) most.push_back(&x);
    std::sort(most.begin(), most.end(), [](const ShapeSeen *a, const ShapeSeen *b) { return a->lines > b->lines; });
    for (std::size_t i = 0; i < most.size() && i < 3; i++)
        shapes += format("%s%lld of the shape ", i ? "; " : "", most[i]->lines) + escapeText(most[i]->shape, true) +
                  " (e.g. " + escapeText(most[i]->example.data(), most[i]->example.size(), true, SKIPPED_EXAMPLE_MAX) +
                  ")";
    report.add("text without an orientation",
               format("%lld lines of text and no packet; no line holds a unit quaternion or three angles with "
                      "fractions%s",
                      s.lines, shapes.empty() ? "" : ": ") +
                   shapes,
               "the firmware prints something else than its orientation: raw sensor figures (a/g: and six whole "
               "numbers), a menu or a log; an orientation firmware prints a quaternion or yaw, pitch and roll");
}

static void findText(Report &report, const StreamCheck &c)
{
    if (c.runs == 0 || c.advice.spec.form != FORM_BINARY || crBeforeEveryLf(c) || c.raw.packets == 0) return;
    std::string e = format("%lld printable runs (%lld bytes) between packets; ", c.runs, c.runBytes);
    for (std::size_t i = 0; i < c.examples.size(); i++) e += (i ? "; " : "") + c.examples[i];
    report.add("text on the line", e,
               "a debug print (Serial.print, printf) mixed into the binary stream: send only packets on this "
               "port, or print on another UART");
}

static void findBigEndian(Report &report, const StreamCheck &c)
{
    if (!bigEndian(c)) return;
    report.add("floats sent big-endian",
               format("%lld of %lld packets are unit quaternions only with each float's 4 bytes reversed; first at "
                      "offset %lld: w bytes %s read as %g, reversed %g, the packet reversed %s",
                      c.reversedUnit, c.raw.packets, c.firstReversed.offset, hex(c.firstReversed.bytes, 2, 4).c_str(),
                      c.firstReversed.q.w, c.reversedQ.w, values(c.reversedQ).c_str()),
               "the firmware writes each float most significant byte first (a big-endian MCU, or htonl on the "
               "bits); the line carries little-endian floats: reverse the 4 bytes of each");
}

static void findScalarLast(Report &report, const StreamCheck &c)
{
    if (!scalarLast(c)) return;
    report.add("the scalar sent last",
               format("%lld of %lld unit packets are near (0, 0, 0, 1), e.g. %s at offset %lld; a board at rest "
                      "sends (1, 0, 0, 0)",
                      c.scalarLast, c.unitCount, values(c.firstUnit.q).c_str(), c.firstUnit.offset),
               "the firmware sends x, y, z, w (the order of many IMU libraries); the line wants w first");
}

static void findNonFinite(Report &report, const StreamCheck &c)
{
    if (c.nonFinite == 0) return;
    report.add("non-finite values",
               format("%lld packets hold NaN or infinity; first at offset %lld: %s (bytes %s)", c.nonFinite,
                      c.firstNonFinite.offset, values(c.firstNonFinite.q).c_str(),
                      hex(c.firstNonFinite.bytes, 0, PACKET_SIZE).c_str()),
               "a division by zero or an uninitialised sensor in the fusion code, or bytes out of place "
               "within the packet");
}

// Packets that reversed floats would make unit count here too, unless big-endian floats are
// the finding.
static void findNonUnit(Report &report, const StreamCheck &c)
{
    long long nonUnit = c.nonUnit;
    const Seen *firstNonUnit = c.firstNonUnit.set ? &c.firstNonUnit : nullptr;
    if (!bigEndian(c)) {
        nonUnit += c.reversedUnit;
        if (!firstNonUnit && c.firstReversed.set) firstNonUnit = &c.firstReversed;
    }
    if (nonUnit == 0) return;
    report.add("non-unit values",
               format("%lld finite packets have a norm more than 1 %% off 1; first at offset %lld: %s, norm %g",
                      nonUnit, firstNonUnit->offset, values(firstNonUnit->q).c_str(), quaternionNorm(firstNonUnit->q)),
               "the quaternion is not normalised before sending, or the values are not a quaternion (Euler "
               "angles, raw sensor readings); the cube shows it scaled");
}

// Bytes that fit no packet, after the first packet (a partial packet at start-up is normal).
static void findLateBytes(Report &report, const StreamCheck &c)
{
    if (c.lateRuns == 0 || c.runs > 0 || report.findings > 0) return;
    report.add("bytes that frame as no packet",
               format("%lld bytes in %lld places; first at offset %lld: %s", c.lateBytes, c.lateRuns, c.firstLate,
                      hex(c.lateBytesSeen.bytes, 0, PACKET_SIZE).c_str()),
               "packets written in pieces from two tasks, a packet longer or shorter than 19 bytes, or bytes "
               "lost on the line");
}

// Times that go back make every rate and gap meaningless: that is the finding then.
static void findBackwards(Report &report, const StreamCheck &c)
{
    if (c.backwards == 0) return;
    report.add("times that go backwards",
               format("%lld chunks are older than the chunk before them; the first, at offset %lld, at %.6f s "
                      "after %.6f s",
                      c.backwards, c.firstBackwardsAt, double(c.backwardsTo) / 1e9, double(c.backwardsFrom) / 1e9),
               "a capture pieced together from several, edited, or written by a tool with another clock; "
               "rates and gaps are not judged");
}

static bool timesJudged(const StreamCheck &c)
{
    return c.backwards == 0 && c.timed > 1;
}

static void findRate(Report &report, const StreamCheck &c)
{
    if (!timesJudged(c)) return;
    const double span = double(c.lastPacketNs - c.firstPacketNs) / 1e9;
    if (span < 0.1) return;  // packets read together (a file, a burst in one chunk) tell no rate
    const double rate = span >= 1 ? double(c.best) : double(c.timed) / span;
    if (!c.aboveLimit) return;
    report.add("a rate above the line's limit",
               format("%.0f packets per second (from %.3f s on); %lu baud 8N1 carries at most %.0f", rate,
                      double(c.bestFromNs) / 1e9, c.baud, lineLimit(c.baud)),
               format("a send loop without a delay; a USB CDC port takes it, a real UART at %lu baud "
                      "drops bytes: 100 per second is plenty",
                      c.baud));
}

// Gaps: far longer than the stream's usual spacing.
static void findGaps(Report &report, const StreamCheck &c)
{
    if (!timesJudged(c)) return;
    long long below = 0;
    std::int64_t typical = 0;
    for (const auto &[index, b] : c.gaps) {
        below += b.count;
        if (below > c.gapCount / 2) {
            typical = b.min;
            break;
        }
    }
    const std::int64_t threshold = std::max<std::int64_t>(200000000, 5 * std::min(typical, INT64_MAX / 5));
    long long count = 0;
    for (const auto &[index, b] : c.gaps)
        if (b.max > threshold) count += b.min > threshold ? b.count : 1;
    if (count == 0) return;
    report.add("gaps in the stream",
               format("%lld pauses longer than %.0f ms (packets usually %.1f ms apart); the longest %.0f ms, "
                      "after the packet at offset %lld (%.3f s in)",
                      count, double(threshold) / 1e6, double(typical) / 1e6, double(c.longestGap) / 1e6,
                      c.longestAfterOffset, double(c.longestAfterNs) / 1e9),
               "the firmware stalls (a blocking sensor read, an I2C timeout, a watchdog reset) or the "
               "board lost power");
}

static void findNoPackets(Report &report, const StreamCheck &c)
{
    if (c.raw.packets > 0 || report.findings > 0) return;
    if (c.bytes == 0 && c.boardBytes > 0) {
        const Advice &b = c.board;
        report.add("no readings",
                   format("%lld bytes came from the board and the decoder took none: ", c.boardBytes) + c.decoded +
                       (b.spec.form == FORM_BINARY ? "" : "; the bytes hold " + b.what + ": " + b.evidence),
                   b.spec.form == FORM_BINARY
                       ? "the stream is not what the options given say: corvane-bridge --check without --from, --line "
                         "or --angles tells what it is"
                       : "the options given do not fit the stream: corvane-bridge " + fromOption(b.spec) + " shows it");
        return;
    }
    report.add("no packets", format("%lld bytes, none framed as a packet", c.bytes),
               c.bytes == 0 ? "nothing was sent: the firmware does not run, or sends on another port"
                            : "the bytes are not in the packet format (start byte DE, 19 bytes, end byte AD)");
}

// The findings in the report's order: a new one is a function and a row.
typedef void (*Finding)(Report &report, const StreamCheck &c);
static const Finding FINDINGS[] = {
    findPrompt,    findWrongSpeed, findForm,       findTextOnly,  findCrBeforeLf,
    findText,      findBigEndian,  findScalarLast, findNonFinite, findNonUnit,
    findLateBytes, findBackwards,  findRate,       findGaps,      findNoPackets,
};

int checkFinish(StreamCheck *check, std::string &text)
{
    StreamCheck &c = *check;
    finishStream(c);
    Report report;
    report.text = format("%lld bytes, %lld packets framed, over %.1f s\n", c.bytes, c.raw.packets,
                         double(c.lastNs - c.firstNs) / 1e9);
    if (c.backlogPackets >= 3)
        report.text += format("%lld packets (%lld bytes) had waited before the open and came at once: they are not "
                              "counted in the rate\n",
                              c.backlogPackets, c.backlogEnd);

    for (Finding find : FINDINGS) find(report, c);

    // The order is told only by a board at rest: say so when it could not be.
    if (!scalarLast(c) && c.unitCount >= 10 && !atRest(c))
        report.text += "the component order could not be judged: the board moved (only a board at rest tells w, x, "
                       "y, z from x, y, z, w)\n";
    // The whole option set that shows the stream: the line's speed, the prompt's answer, the form.
    const bool decoded = c.boardBytes >= 0;
    const FormSpec &form = !decoded ? c.advice.spec : c.bytes > 0 ? c.given : c.board.spec;
    std::string options;
    if (c.baud != DEFAULT_SPEED) options += " --baud " + std::to_string(c.baud);
    if (!c.send.empty() || !c.prompt.empty()) options += " " + answerOption(c);
    if (form.form != FORM_BINARY) options += " " + fromOption(form);
    if (!options.empty() && (report.findings > 0 || form.form != FORM_BINARY))
        report.text += "advice: corvane-bridge" + options + "\n";
    report.text += report.findings == 0 ? "no findings: the stream is clean\n"
                                        : format("%d finding%s\n", report.findings, report.findings == 1 ? "" : "s");
    text = report.text;
    delete check;
    return report.findings;
}

int checkStream(const std::vector<CaptureChunk> &chunks, std::string &report, unsigned long baud)
{
    StreamCheck *check = checkStart(baud);
    for (const CaptureChunk &c : chunks) checkFeed(check, c.ns, c.bytes.data(), c.bytes.size());
    return checkFinish(check, report);
}
