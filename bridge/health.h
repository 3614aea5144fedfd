// Link health: what the bridge tells of the stream it relays, framed by the program's own codec.
// Fed with each chunk read from the board and its time; asked for a status line twice a second
// and for a summary at exit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framing.h"
#include "packet.h"  // the values' judgement, the calibration halves

constexpr double LINE_LIMIT = 606;  // packets per second that 115200 baud 8N1 carries
constexpr std::int64_t STATUS_PERIOD_NS = 500000000;

// What a line carries at baud 8N1, as LINE_LIMIT at 115200.
inline double lineLimit(unsigned long baud)
{
    return LINE_LIMIT * double(baud) / 115200.0;
}

struct LinkHealth {
    Framing framing;
    double limit = LINE_LIMIT;  // packets per second the line carries
    long long packets = 0;
    long long droppedBytes = 0;  // framing's counts, after each feed
    long long falseStarts = 0;
    long long nonFinite = 0;
    long long offUnit = 0;      // finite, but the norm more than 1 % off 1
    std::int64_t startNs = -1;  // the board first found: the summary's time starts there
    std::int64_t foundNs = -1;  // the board found, or back: "no packet for" counts from there
    std::int64_t lastPacketNs = -1;
    std::int64_t longestGapNs = 0;
    long long tickPackets = 0;  // since the last status line
    std::int64_t tickNs = -1;
    // The rate judged against the line's limit: this tick's packets came after tickFromNs, the
    // last read before them that took all there was (drainedNs, as it was); those before any
    // such read since the open may have waited any time, and are left out.
    std::int64_t lastReadNs = -1, drainedNs = -1, tickFromNs = -1, tickFirstReadNs = -1;
    long long tickUnbounded = 0;
    int unplugs = 0;
    std::uint32_t lastTags = 0;  // the free bytes of the last four packets, the newest lowest
};

// The board is found (or back) at now; the first call starts the summary's time.
void healthFound(LinkHealth &health, std::int64_t now);
void healthStart(LinkHealth &health, std::int64_t now);
// more: the read that gave the bytes was full, and more waited: the next ones may have too.
void healthFeed(LinkHealth &health, const std::uint8_t *bytes, std::size_t n, std::int64_t now, bool more = false);
// The status line (no newline) for the board's state ("present", "unplugged", "reopening"),
// covering the time since the previous one.
std::string healthStatus(LinkHealth &health, const char *state, std::int64_t now);
std::string healthSummary(const LinkHealth &health, std::int64_t now);

// Whether packets that all arrived within spanNs (from a read before the first to the read of
// the last) are more than the line carries, limit packets a second (115200 baud's by default):
// a read at each end may catch one packet more than the span holds, so two are allowed on top.
// A board paced at the limit never is, however late its reads come. The rate is of a while,
// overNs at the least: a burst within it (what a writer held back, a USB board's buffer) is
// judged by what it adds to the while.
inline bool aboveLineLimit(long long packets, std::int64_t spanNs, std::int64_t overNs, double limit = LINE_LIMIT)
{
    return double(packets - 2) > limit * double(std::max(spanNs, overNs)) / 1e9;
}
