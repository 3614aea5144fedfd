// The MPU-6050 sketch's orientation filter (corvane_mahony.h), compiled for the host and fed
// synthetic sensor data: gravity's direction from a still tilt, a turn that grows at its rate,
// and a gyroscope bias that leaves no drift once taken off.
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "corvane_mahony.h"

namespace {

constexpr double DEG = M_PI / 180.0;
constexpr float DT = 0.01f;

struct Q {
    double w, x, y, z;
};

Q mul(Q a, Q b)
{
    return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

Q axisAngle(double ax, double ay, double az, double degrees)
{
    const double n = std::sqrt(ax * ax + ay * ay + az * az), s = std::sin(degrees * DEG / 2);
    return {std::cos(degrees * DEG / 2), ax / n * s, ay / n * s, az / n * s};
}

Q of(const corvane_mahony &f)
{
    return {f.q0, f.q1, f.q2, f.q3};
}

double angleBetween(Q a, Q b)
{
    const double dot = std::fabs(a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z);
    return 2 * std::acos(std::min(1.0, dot)) / DEG;
}

// The world's up, (0, 0, 1), in the frame of a sensor turned by q: what its accelerometer reads.
void upInSensor(Q q, float &ax, float &ay, float &az)
{
    const Q r = mul(mul({q.w, -q.x, -q.y, -q.z}, {0, 0, 0, 1}), q);
    ax = float(r.x);
    ay = float(r.y);
    az = float(r.z);
}

// The angle between the up the filter predicts and the up the accelerometer gives.
double tiltError(const corvane_mahony &f, Q truth)
{
    float ax, ay, az, bx, by, bz;
    upInSensor(of(f), ax, ay, az);
    upInSensor(truth, bx, by, bz);
    return std::acos(std::min(1.0, double(ax * bx + ay * by + az * bz))) / DEG;
}

// Uniform in [-1, 1), the same every run.
struct Noise {
    std::uint32_t state = 7;
    float next()
    {
        state = state * 1664525u + 1013904223u;
        return float(state >> 8) / float(1u << 23) - 1.0f;
    }
};

struct Tilt {
    const char *name;
    double ax, ay, az, degrees;
};
void PrintTo(const Tilt &t, std::ostream *out)
{
    *out << t.name;
}

class StaticTilt : public ::testing::TestWithParam<Tilt> {};

TEST_P(StaticTilt, GivesGravitysDirection)
{
    const Tilt t = GetParam();
    const Q truth = axisAngle(t.ax, t.ay, t.az, t.degrees);
    float ax, ay, az;
    upInSensor(truth, ax, ay, az);

    // From level, the feedback alone must bring the prediction onto the measurement within
    // 20 s, the integral's slow settling included (but for exactly upside down, where the
    // error has no direction).
    if (t.degrees < 180) {
        corvane_mahony f;
        corvane_mahony_init(&f, 2.0f, 0.2f);
        for (int i = 0; i < 2000; i++) corvane_mahony_update(&f, 0, 0, 0, ax * 16384, ay * 16384, az * 16384, DT);
        EXPECT_LT(tiltError(f, truth), 0.1);
    }

    // Levelled from the accelerometer: right at once, and it stays.
    corvane_mahony g;
    corvane_mahony_init(&g, 2.0f, 0.2f);
    corvane_mahony_level(&g, ax, ay, az);
    EXPECT_LT(tiltError(g, truth), 0.1);
    for (int i = 0; i < 200; i++) corvane_mahony_update(&g, 0, 0, 0, ax, ay, az, DT);
    EXPECT_LT(tiltError(g, truth), 0.1);
    // A still reading says nothing about the heading: levelling leaves it at zero.
    EXPECT_NEAR(g.q3, 0.0, 1e-6);
}

const Tilt TILTS[] = {
    {"level", 1, 0, 0, 0},   {"x30", 1, 0, 0, 30},         {"y_minus50", 0, 1, 0, -50},
    {"xy120", 1, 1, 0, 120}, {"on_its_side", 0, 1, 0, 90}, {"upside_down", 1, 0, 0, 180},
};
INSTANTIATE_TEST_SUITE_P(Tilts, StaticTilt, ::testing::ValuesIn(TILTS),
                         [](const ::testing::TestParamInfo<Tilt> &info) { return std::string(info.param.name); });

struct Turn {
    const char *name;
    double ax, ay, az, degreesPerSecond;
};
void PrintTo(const Turn &t, std::ostream *out)
{
    *out << t.name;
}

class ConstantTurn : public ::testing::TestWithParam<Turn> {};

TEST_P(ConstantTurn, GrowsTheAngleAtItsRate)
{
    const Turn t = GetParam();
    const double n = std::sqrt(t.ax * t.ax + t.ay * t.ay + t.az * t.az);
    const float rate = float(t.degreesPerSecond * DEG);
    corvane_mahony f;
    corvane_mahony_init(&f, 2.0f, 0.2f);
    for (int i = 1; i <= 400; i++) {
        // The sample taken at the start of the step; the update carries it to the end.
        const Q truth = axisAngle(t.ax, t.ay, t.az, t.degreesPerSecond * i * double(DT));
        float ax, ay, az;
        upInSensor(axisAngle(t.ax, t.ay, t.az, t.degreesPerSecond * (i - 1) * double(DT)), ax, ay, az);
        corvane_mahony_update(&f, float(t.ax / n) * rate, float(t.ay / n) * rate, float(t.az / n) * rate, ax, ay, az,
                              DT);
        if (i % 100 == 0) {
            SCOPED_TRACE("after " + std::to_string(i) + " steps");
            EXPECT_LT(angleBetween(of(f), truth), 0.3);
            const double angle = std::fmod(std::fabs(t.degreesPerSecond) * i * double(DT), 360.0);
            EXPECT_NEAR(angleBetween(of(f), {1, 0, 0, 0}), angle > 180 ? 360 - angle : angle, 0.3);
        }
    }
}

const Turn TURNS[] = {
    {"about_up", 0, 0, 1, 30},  // the accelerometer cannot help: gyroscope alone
    {"about_x", 1, 0, 0, 45},
    {"about_y_backwards", 0, 1, 0, -90},
    {"slanted", 1, -2, 0.5, 120},
};
INSTANTIATE_TEST_SUITE_P(Turns, ConstantTurn, ::testing::ValuesIn(TURNS),
                         [](const ::testing::TestParamInfo<Turn> &info) { return std::string(info.param.name); });

// A still, level sensor whose gyroscope reads a bias and noise, in rad/s.
constexpr float BIAS[3] = {float(1.8 * DEG), float(-1.1 * DEG), float(0.7 * DEG)};

TEST(GyroBias, IsRemoved)
{
    Noise noise;
    auto gyro = [&](int axis) { return BIAS[axis] + float(0.05 * DEG) * noise.next(); };

    corvane_bias bias;
    corvane_bias_init(&bias);
    for (int i = 0; i < 100; i++) corvane_bias_add(&bias, gyro(0), gyro(1), gyro(2));
    float bx, by, bz;
    corvane_bias_mean(&bias, &bx, &by, &bz);
    EXPECT_NEAR(bx, BIAS[0], 0.01 * DEG);
    EXPECT_NEAR(by, BIAS[1], 0.01 * DEG);
    EXPECT_NEAR(bz, BIAS[2], 0.01 * DEG);

    // Taken off, the bias leaves no drift over half a minute, heading included.
    corvane_mahony corrected, raw;
    corvane_mahony_init(&corrected, 2.0f, 0.2f);
    corvane_mahony_init(&raw, 2.0f, 0.0f);
    for (int i = 0; i < 3000; i++) {
        const float gx = gyro(0), gy = gyro(1), gz = gyro(2);
        corvane_mahony_update(&corrected, gx - bx, gy - by, gz - bz, 0, 0, 1, DT);
        corvane_mahony_update(&raw, gx, gy, gz, 0, 0, 1, DT);
    }
    EXPECT_LT(angleBetween(of(corrected), {1, 0, 0, 0}), 0.5);
    // Left on, it turns the heading at its rate (0.7 deg/s for 30 s): the case the start-up
    // estimate exists for.
    EXPECT_GT(angleBetween(of(raw), {1, 0, 0, 0}), 15.0);
}

TEST(GyroBias, AboutTheTiltAxesIsAbsorbedByTheIntegral)
{
    // No start-up estimate: with the integral the tilt comes back to level within a minute,
    // without it the bias holds a steady tilt of about bias / kp.
    corvane_mahony withIntegral, without;
    corvane_mahony_init(&withIntegral, 2.0f, 0.2f);
    corvane_mahony_init(&without, 2.0f, 0.0f);
    for (int i = 0; i < 6000; i++) {
        corvane_mahony_update(&withIntegral, BIAS[0], BIAS[1], 0, 0, 0, 1, DT);
        corvane_mahony_update(&without, BIAS[0], BIAS[1], 0, 0, 0, 1, DT);
    }
    EXPECT_LT(tiltError(withIntegral, {1, 0, 0, 0}), 0.1);
    EXPECT_GT(tiltError(without, {1, 0, 0, 0}), 0.5);
    EXPECT_NEAR(withIntegral.ix, -BIAS[0], 0.05 * DEG);
    EXPECT_NEAR(withIntegral.iy, -BIAS[1], 0.05 * DEG);
}

// Taking back a turn: about the sensor's own axes, composed after the estimate, any size.
TEST(Filter, TurnsAboutTheSensorsOwnAxes)
{
    const struct {
        double ax, ay, az, degrees;
    } turns[] = {{0, 0, 1, 30}, {0, 0, 1, -150}, {1, 2, -1, 70}, {0, 1, 0, 0}};
    for (const auto &t : turns) {
        corvane_mahony f;
        corvane_mahony_init(&f, 2.0f, 0.2f);
        const Q start = axisAngle(1, 0, 0, 90);  // lying on its side
        f.q0 = float(start.w), f.q1 = float(start.x), f.q2 = float(start.y), f.q3 = float(start.z);
        const double n = std::sqrt(t.ax * t.ax + t.ay * t.ay + t.az * t.az), r = t.degrees * DEG / n;
        corvane_mahony_turn(&f, float(t.ax * r), float(t.ay * r), float(t.az * r));
        EXPECT_LT(angleBetween(of(f), mul(start, axisAngle(t.ax, t.ay, t.az, t.degrees))), 0.1) << t.degrees;  // float
    }
}

TEST(Filter, StaysAUnitQuaternionAndToleratesAZeroAccelerometer)
{
    corvane_mahony f;
    corvane_mahony_init(&f, 2.0f, 0.2f);
    for (int i = 0; i < 500; i++) corvane_mahony_update(&f, 3.0f, -2.0f, 1.0f, 0, 0, 0, DT);  // free fall
    const double n = std::sqrt(f.q0 * f.q0 + f.q1 * f.q1 + f.q2 * f.q2 + f.q3 * f.q3);
    EXPECT_NEAR(n, 1.0, 1e-5);
    EXPECT_FALSE(std::isnan(f.q0));
    corvane_mahony_level(&f, 0, 0, 0);  // no reading: left as it was
    EXPECT_FALSE(std::isnan(f.q0));
}

}  // namespace
