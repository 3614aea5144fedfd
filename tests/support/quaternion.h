// Readings in test output: raylib's Vector4 holds a quaternion as x, y, z, w; it is printed and
// compared here in the console's order, w first.
#pragma once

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

inline void PrintTo(const Vector4 &q, std::ostream *out) { *out << quaternionText(q.w, q.x, q.y, q.z); }

// Exact equality, component by component, as EXPECT_EQ on each would check.
inline testing::AssertionResult isQuaternion(const Vector4 &q, float w, float x, float y, float z)
{
    if (q.w == w && q.x == x && q.y == y && q.z == z) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the quaternion is " << quaternionText(q.w, q.x, q.y, q.z) << ", not "
                                       << quaternionText(w, x, y, z);
}
