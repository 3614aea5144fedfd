#include "motion.h"

#include <algorithm>
#include <cmath>

Motion scriptedMotion()
{
    Motion m;
    m.segments = {
        {1.5, {0, 0, 1}, 0.0},    // still: the MPU-6050 sketch measures its gyroscope's bias
        {1.5, {1, 0, 0}, 60.0},   // a quarter turn about +X
        {0.3, {0, 0, 1}, 0.0},
        {1.0, {0, 1, 0}, 45.0},
        {1.0, {0, 0, -1}, 90.0},  // about the sensor's own Z, now lying sideways
        {1.2, {0, 0, 1}, 0.0},
    };
    return m;
}

double motionSeconds(const Motion &motion)
{
    double total = 0;
    for (const MotionSegment &s : motion.segments) total += s.seconds;
    return total;
}

Quatd quatMultiply(Quatd a, Quatd b)
{
    return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

Quatd quatAxisAngle(const double axis[3], double radians)
{
    const double s = std::sin(radians / 2);
    return {std::cos(radians / 2), axis[0] * s, axis[1] * s, axis[2] * s};
}

double quatAngleDegrees(Quatd a, Quatd b)
{
    const double na = std::sqrt(a.w * a.w + a.x * a.x + a.y * a.y + a.z * a.z);
    const double nb = std::sqrt(b.w * b.w + b.x * b.x + b.y * b.y + b.z * b.z);
    const double dot = std::fabs(a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z) / (na * nb);
    return 2.0 * std::acos(std::min(1.0, dot)) * 180.0 / M_PI;
}

void quatRotateInverse(Quatd q, const double v[3], double out[3])
{
    const Quatd c = {q.w, -q.x, -q.y, -q.z};
    const Quatd r = quatMultiply(quatMultiply(c, {0, v[0], v[1], v[2]}), q);
    out[0] = r.x;
    out[1] = r.y;
    out[2] = r.z;
}

// Turns about the sensor's own axes compose on the right.
Quatd motionOrientation(const Motion &motion, double t)
{
    Quatd q = {1, 0, 0, 0};
    for (const MotionSegment &s : motion.segments) {
        const double dt = std::min(std::max(t, 0.0), s.seconds);
        q = quatMultiply(q, quatAxisAngle(s.axis, s.degreesPerSecond * M_PI / 180.0 * dt));
        t -= s.seconds;
        if (t <= 0) break;
    }
    return q;
}

void motionRate(const Motion &motion, double t, double rate[3])
{
    rate[0] = rate[1] = rate[2] = 0;
    for (const MotionSegment &s : motion.segments) {
        if (t >= 0 && t < s.seconds) {
            for (int i = 0; i < 3; i++) rate[i] = s.axis[i] * s.degreesPerSecond * M_PI / 180.0;
            return;
        }
        t -= s.seconds;
    }
}
