// The scripted motion a simulated sensor is moved through: turns at known rates about axes
// fixed in the frame the board had at the start (the world's: +Z up), one after another.
#pragma once

#include <string>
#include <vector>

struct Quatd {
    double w, x, y, z;
};

struct MotionSegment {
    double seconds;
    double axis[3];           // unit, in the start frame
    double degreesPerSecond;  // 0: still
};

struct Motion {
    std::vector<MotionSegment> segments;  // still after the last one
    double lever[3] = {0, 0, 0};          // m: where the sensor sits on the board, from the point it turns about
};

// The limits of a motion file's figures, which firmware_sim's --help states.
constexpr double MOTION_MAX_SECONDS = 3600;  // one segment
constexpr double MOTION_MAX_RATE = 5000;     // degrees a second, either sign
constexpr std::size_t MOTION_MAX_SEGMENTS = 10000;
constexpr double MOTION_MAX_LEVER = 1.0;  // metres, each coordinate

// Still for 1.5 s, a quarter turn about +X, a pause, then turns about +Y and -Z, still again.
Motion scriptedMotion();
double motionSeconds(const Motion &motion);

// A motion file: one segment a line, "SECONDS AXIS_X AXIS_Y AXIS_Z DEG_PER_S", and at most one
// line "lever X Y Z" (metres, within 1 m); '#' starts a comment. False with why (naming the
// line) for anything else.
bool motionRead(const std::string &path, Motion &motion, std::string &why);

// The orientation at t (the board's frame to the start frame), and the turn rate in the
// board's own frame in rad/s, as its gyroscope sees it.
Quatd motionOrientation(const Motion &motion, double t);
void motionRate(const Motion &motion, double t, double rate[3]);
// The same rate through a first-order low-pass filter of time constant tau, started at rest.
void motionRateLowPass(const Motion &motion, double t, double tau, double rate[3]);
// What the turning adds to an accelerometer at the lever's end, in g in the board's frame:
// the centripetal w x (w x r) and the tangential a x r, of the rate as a first-order low-pass
// filter of time constant tau (the accelerometer's own) passes it.
void motionLeverAcceleration(const Motion &motion, double t, double tau, double out[3]);

Quatd quatMultiply(Quatd a, Quatd b);
Quatd quatAxisAngle(const double axis[3], double radians);
// The angle in degrees of the turn from a to b (either sign of either quaternion).
double quatAngleDegrees(Quatd a, Quatd b);
// v in the world's frame, given in the sensor's frame by q's inverse.
void quatRotateInverse(Quatd q, const double v[3], double out[3]);
