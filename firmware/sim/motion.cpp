#include "motion.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

Motion scriptedMotion()
{
    Motion m;
    m.segments = {
        {1.5, {0, 0, 1}, 0.0},   // still: the MPU-6050 sketch measures its gyroscope's bias
        {1.5, {1, 0, 0}, 60.0},  // a quarter turn about +X
        {0.3, {0, 0, 1}, 0.0},  {1.0, {0, 1, 0}, 45.0}, {1.0, {0, 0, -1}, 90.0},  // about the vertical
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

// Turns about axes fixed in the start frame compose on the left.
Quatd motionOrientation(const Motion &motion, double t)
{
    Quatd q = {1, 0, 0, 0};
    for (const MotionSegment &s : motion.segments) {
        const double dt = std::min(std::max(t, 0.0), s.seconds);
        q = quatMultiply(quatAxisAngle(s.axis, s.degreesPerSecond * M_PI / 180.0 * dt), q);
        t -= s.seconds;
        if (t <= 0) break;
    }
    return q;
}

void motionRate(const Motion &motion, double t, double rate[3])
{
    rate[0] = rate[1] = rate[2] = 0;
    double at = t;
    for (const MotionSegment &s : motion.segments) {
        if (at >= 0 && at < s.seconds) {
            double w[3];
            for (int i = 0; i < 3; i++) w[i] = s.axis[i] * s.degreesPerSecond * M_PI / 180.0;
            quatRotateInverse(motionOrientation(motion, t), w, rate);
            return;
        }
        at -= s.seconds;
    }
}

// Within a segment the board turns about an axis fixed in the start frame, so the rate in
// its own frame is constant: the filter's answer to each step is exact.
void motionRateLowPass(const Motion &motion, double t, double tau, double rate[3])
{
    rate[0] = rate[1] = rate[2] = 0;
    double start = 0;
    Quatd q = {1, 0, 0, 0};
    for (const MotionSegment &s : motion.segments) {
        if (start >= t) break;
        const double end = start + s.seconds;
        if (s.degreesPerSecond != 0) {
            double w[3], body[3];
            for (int i = 0; i < 3; i++) w[i] = s.axis[i] * s.degreesPerSecond * M_PI / 180.0;
            quatRotateInverse(q, w, body);
            const double on = 1 - std::exp(-(t - start) / tau), off = t > end ? 1 - std::exp(-(t - end) / tau) : 0;
            for (int i = 0; i < 3; i++) rate[i] += body[i] * (on - off);
        }
        q = quatMultiply(quatAxisAngle(s.axis, s.degreesPerSecond * M_PI / 180.0 * s.seconds), q);
        start = end;
    }
}

void motionLeverAcceleration(const Motion &motion, double t, double tau, double out[3])
{
    const double *r = motion.lever;
    out[0] = out[1] = out[2] = 0;
    if (r[0] == 0 && r[1] == 0 && r[2] == 0) return;
    double w[3], now[3];
    motionRateLowPass(motion, t, std::max(tau, 1e-4), w);
    motionRate(motion, t, now);
    double a[3];  // d/dt of the filtered rate
    for (int i = 0; i < 3; i++) a[i] = (now[i] - w[i]) / std::max(tau, 1e-4);
    const auto cross = [](const double x[3], const double y[3], double z[3]) {
        z[0] = x[1] * y[2] - x[2] * y[1];
        z[1] = x[2] * y[0] - x[0] * y[2];
        z[2] = x[0] * y[1] - x[1] * y[0];
    };
    double wr[3], centripetal[3], tangential[3];
    cross(w, r, wr);
    cross(w, wr, centripetal);
    cross(a, r, tangential);
    for (int i = 0; i < 3; i++) out[i] = (centripetal[i] + tangential[i]) / 9.80665;
}

static bool number(std::istringstream &in, double &v)
{
    std::string word;
    if (!(in >> word)) return false;
    char *end = nullptr;
    errno = 0;
    v = std::strtod(word.c_str(), &end);
    return errno == 0 && *end == 0 && std::isfinite(v);
}

bool motionRead(const std::string &path, Motion &motion, std::string &why)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        why = path + ": not a readable file";
        return false;
    }
    std::ifstream file(path);
    if (!file) {
        why = path + ": cannot be read";
        return false;
    }
    motion = Motion();
    std::string line;
    for (long n = 1; std::getline(file, line); n++) {
        const std::string where = path + ":" + std::to_string(n) + ": ";
        if (line.size() > 1000) {
            why = where + "line too long";
            return false;
        }
        line = line.substr(0, line.find('#'));
        std::istringstream in(line);
        std::string word;
        if (!(in >> word)) continue;  // blank or only a comment
        if (word == "lever") {
            double *r = motion.lever;
            if (!number(in, r[0]) || !number(in, r[1]) || !number(in, r[2]) || (in >> word) ||
                std::fabs(r[0]) > MOTION_MAX_LEVER || std::fabs(r[1]) > MOTION_MAX_LEVER ||
                std::fabs(r[2]) > MOTION_MAX_LEVER) {
                why = where + "want lever X Y Z, metres within +-1";
                return false;
            }
            continue;
        }
        in.seekg(0);
        MotionSegment s;
        if (!number(in, s.seconds) || !number(in, s.axis[0]) || !number(in, s.axis[1]) || !number(in, s.axis[2]) ||
            !number(in, s.degreesPerSecond) || (in >> word)) {
            why = where + "want SECONDS AXIS_X AXIS_Y AXIS_Z DEG_PER_S";
            return false;
        }
        const double norm = std::sqrt(s.axis[0] * s.axis[0] + s.axis[1] * s.axis[1] + s.axis[2] * s.axis[2]);
        if (!(s.seconds > 0 && s.seconds <= MOTION_MAX_SECONDS)) {
            why = where + "SECONDS must be above 0 and at most " + std::to_string(int(MOTION_MAX_SECONDS));
            return false;
        }
        if (std::fabs(s.degreesPerSecond) > MOTION_MAX_RATE) {
            why = where + "DEG_PER_S must be within +-" + std::to_string(int(MOTION_MAX_RATE));
            return false;
        }
        if (norm < 1e-6 && s.degreesPerSecond != 0) {
            why = where + "a turn needs an axis";
            return false;
        }
        for (double &a : s.axis) a = norm < 1e-6 ? 0 : a / norm;
        if (motion.segments.size() == MOTION_MAX_SEGMENTS) {
            why = where + "more than " + std::to_string(MOTION_MAX_SEGMENTS) + " segments";
            return false;
        }
        motion.segments.push_back(s);
    }
    if (file.bad()) {
        why = path + ": read error";
        return false;
    }
    if (motion.segments.empty()) {
        why = path + ": no segment";
        return false;
    }
    return true;
}
