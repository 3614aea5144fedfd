#include "streamcheck.h"

#include <algorithm>
#include <cmath>

#include "framing.h"
#include "packet.h"

StreamCheck frameStream(const std::vector<std::uint8_t> &bytes, const std::vector<double> &times)
{
    StreamCheck c;
    Framing framing;
    frameBytes(framing, bytes.data(), bytes.size(), [&](long long at, const std::vector<std::uint8_t> &p) {
        Vector4 q;
        if (!parseBinaryPacket(p, q)) return;
        c.readings.push_back(
            {{q.w, q.x, q.y, q.z}, p[1], times[std::size_t(at)], times[std::size_t(at) + PACKET_SIZE - 1]});
        if (!isUnit(q, 1e-3)) c.badNorms++;
    });
    c.unframed = std::size_t(framing.dropped);
    if (c.readings.size() > 1)
        c.rate = double(c.readings.size() - 1) / (c.readings.back().last - c.readings.front().last);
    return c;
}

TrackingError trackingError(const std::vector<Reading> &readings, const Motion &motion, double from)
{
    TrackingError e;
    double sum = 0;
    for (const Reading &r : readings) {
        if (r.first < from) continue;
        const double error = quatAngleDegrees(r.q, motionOrientation(motion, r.first));
        sum += error;
        e.n++;
        if (error > e.worst) {
            e.worst = error;
            e.worstAt = r.first;
        }
    }
    e.mean = e.n ? sum / double(e.n) : 0;
    return e;
}

std::string ledPattern(const std::vector<LedEdge> &led, double from, double to)
{
    bool on = false;
    std::size_t i = 0;
    for (; i < led.size() && led[i].time <= from; i++) on = led[i].on;
    std::vector<std::pair<double, double>> flashes;  // on, off after it
    double since = from;
    bool whole = false;  // the first flash began inside the window
    for (; i < led.size() && led[i].time < to; i++) {
        if (led[i].on == on) continue;
        if (led[i].on) {
            if (!flashes.empty()) flashes.back().second = led[i].time - since;
            whole = true;
        } else if (whole) {
            flashes.push_back({led[i].time - since, to - led[i].time});
        }
        on = led[i].on;
        since = led[i].time;
    }
    if (flashes.empty()) return on ? "lit" : "dark";
    // Groups: flashes with gaps under a second between them.
    std::vector<int> groups(1, 0);
    std::string kind;
    for (std::size_t f = 0; f < flashes.size(); f++) {
        const double d = flashes[f].first;
        const std::string k = d > 0.5 && d < 0.7   ? "long"
                              : d > 0.2 && d < 0.3 ? "quarter"
                              : d > 0.1 && d < 0.2 ? "blink"
                              : d < 0.1            ? "short"
                                                   : "other";
        if (kind.empty()) kind = k;
        if (k != kind) return "mixed";
        groups.back()++;
        if (f + 1 < flashes.size() && flashes[f].second > 1.0) groups.push_back(0);
    }
    if (kind == "other") return kind;
    // The first and the last group may be cut off by the window's ends.
    const std::size_t g = groups.size();
    const int n = g > 2 ? groups[1] : std::max(groups.front(), groups.back());
    for (std::size_t k = 1; k + 1 < g; k++)
        if (groups[k] != n) return "mixed";
    if (groups.front() > n || groups.back() > n) return "mixed";
    return std::to_string(n) + " " + kind;
}
