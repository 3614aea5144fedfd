// The scripted motion a simulated sensor is moved through: still, then turns about the
// sensor's own axes at known rates, one after another.
#pragma once

#include <vector>

struct Quatd {
    double w, x, y, z;
};

struct MotionSegment {
    double seconds;
    double axis[3];  // unit, in the sensor's frame
    double degreesPerSecond;
};

struct Motion {
    std::vector<MotionSegment> segments;  // still after the last one
};

// Still for 1.5 s, a quarter turn about +X, a pause, then turns about +Y and -Z, still again.
Motion scriptedMotion();
double motionSeconds(const Motion &motion);

// The orientation at t (sensor frame to world frame, world +Z up), and the turn rate in the
// sensor's frame in rad/s.
Quatd motionOrientation(const Motion &motion, double t);
void motionRate(const Motion &motion, double t, double rate[3]);

Quatd quatMultiply(Quatd a, Quatd b);
Quatd quatAxisAngle(const double axis[3], double radians);
// The angle in degrees of the turn from a to b (either sign of either quaternion).
double quatAngleDegrees(Quatd a, Quatd b);
// v in the world's frame, given in the sensor's frame by q's inverse.
void quatRotateInverse(Quatd q, const double v[3], double out[3]);
