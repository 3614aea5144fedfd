// Link health, framed as the program frames (framing.h) and decoded with parseBinaryPacket as the
// program decodes it.

#include "health.h"

#include <algorithm>
#include <cstdio>

#include "serialcomm.h"

void healthStart(LinkHealth &health, std::int64_t now)
{
    health.startNs = now;
    health.tickNs = now;
}

void healthFound(LinkHealth &health, std::int64_t now)
{
    if (health.startNs < 0) healthStart(health, now);
    health.foundNs = now;
    health.lastReadNs = health.drainedNs = health.tickFromNs = health.tickFirstReadNs = -1;
    health.tickUnbounded = 0;
}

static void onPacket(LinkHealth &health, const std::vector<std::uint8_t> &packet, std::int64_t now)
{
    Vector4 q = {0, 0, 0, 0};
    if (!parseBinaryPacket(packet, q)) return;
    health.packets++;
    health.tickPackets++;
    health.lastTags = health.lastTags << 8 | packet[1];
    if (!isFinite(q)) health.nonFinite++;
    else if (!isUnit(q)) health.offUnit++;
    if (health.lastPacketNs >= 0) health.longestGapNs = std::max(health.longestGapNs, now - health.lastPacketNs);
    health.lastPacketNs = now;
}

void healthFeed(LinkHealth &health, const std::uint8_t *bytes, std::size_t n, std::int64_t now, bool more)
{
    if (health.startNs < 0) healthStart(health, now);
    const long long before = health.packets;
    frameBytes(health.framing, bytes, n,
               [&](long long, const std::vector<std::uint8_t> &packet) { onPacket(health, packet, now); });
    if (health.tickFromNs < 0 && health.tickFirstReadNs < 0) {
        health.tickUnbounded += health.packets - before;
        if (!more) health.tickFirstReadNs = now;
    }
    health.lastReadNs = now;
    if (!more) health.drainedNs = now;
    health.droppedBytes = health.framing.dropped;
    health.falseStarts = health.framing.falseStarts;
}

std::string healthStatus(LinkHealth &health, const char *state, std::int64_t now)
{
    const double seconds = double(now - health.tickNs) / 1e9;
    const double rate = seconds > 0 ? double(health.tickPackets) / seconds : 0;
    char line[320];
    std::snprintf(line, sizeof line,
                  "board %s | %.0f/s of %.0f | %lld packets | dropped %lld B | false starts %lld | "
                  "non-finite %lld | off unit %lld | longest gap %.0f ms",
                  state, rate, health.limit, health.packets, health.droppedBytes, health.falseStarts, health.nonFinite,
                  health.offUnit, double(health.longestGapNs) / 1e6);
    std::string text = line;
    std::uint8_t calib;
    std::string calibration;
    if (calibrationFromTags(health.lastTags, calib, calibration)) text += " | " + calibration;
    const bool bounded = health.tickFromNs >= 0;
    const std::int64_t from = bounded ? health.tickFromNs : health.tickFirstReadNs;
    if (from >= 0 && aboveLineLimit(health.tickPackets - (bounded ? 0 : health.tickUnbounded), health.lastReadNs - from,
                                    STATUS_PERIOD_NS, health.limit))
        text += " | above the line's limit";
    const std::int64_t since =
        now - std::max(health.lastPacketNs, health.foundNs >= 0 ? health.foundNs : health.startNs);
    if (std::string(state) == "present" && since >= 1000000000)
        text += " | no packet for " + std::to_string(since / 1000000000) + " s";
    health.tickPackets = 0;
    health.tickNs = now;
    health.tickFromNs = health.drainedNs;
    health.tickFirstReadNs = -1;
    health.tickUnbounded = 0;
    return text;
}

std::string healthSummary(const LinkHealth &health, std::int64_t now)
{
    const double seconds = health.startNs >= 0 ? double(now - health.startNs) / 1e9 : 0;
    char line[320];
    std::snprintf(line, sizeof line,
                  "%lld packets in %.1f s (%.0f/s), dropped %lld B, false starts %lld, non-finite %lld, "
                  "off unit %lld, longest gap %.0f ms, unplugged %d time%s",
                  health.packets, seconds, seconds > 0 ? double(health.packets) / seconds : 0.0, health.droppedBytes,
                  health.falseStarts, health.nonFinite, health.offUnit, double(health.longestGapNs) / 1e6,
                  health.unplugs, health.unplugs == 1 ? "" : "s");
    return line;
}
