// Readings in test output: raylib's Vector4 holds a quaternion as x, y, z, w; it is printed and
// compared here in the console's order, w first.
#pragma once

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "raylib.h"

inline std::string quaternionText(float w, float x, float y, float z)
{
    char text[128];
    std::snprintf(text, sizeof text, "(w %.9g, x %.9g, y %.9g, z %.9g)", w, x, y, z);
    return text;
}

inline void PrintTo(const Vector4 &q, std::ostream *out)
{
    *out << quaternionText(q.w, q.x, q.y, q.z);
}

// The angle in degrees of the turn from a to b (w, x, y, z each), whatever their signs: from the
// relative turn's vector part and scalar, which keeps its precision for turns near 0.
inline double degreesApart(const double a[4], const double b[4])
{
    // conj(a) * b
    const double w = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
    const double x = a[0] * b[1] - a[1] * b[0] - a[2] * b[3] + a[3] * b[2];
    const double y = a[0] * b[2] + a[1] * b[3] - a[2] * b[0] - a[3] * b[1];
    const double z = a[0] * b[3] - a[1] * b[2] + a[2] * b[1] - a[3] * b[0];
    return 2 * std::atan2(std::sqrt(x * x + y * y + z * z), std::fabs(w)) * 180 / 3.14159265358979323846;
}

// Exact equality, component by component, as EXPECT_EQ on each would check.
inline testing::AssertionResult isQuaternion(const Vector4 &q, float w, float x, float y, float z)
{
    if (q.w == w && q.x == x && q.y == y && q.z == z) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the quaternion is " << quaternionText(q.w, q.x, q.y, q.z) << ", not "
                                       << quaternionText(w, x, y, z);
}
