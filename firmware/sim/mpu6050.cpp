// The InvenSense MPU-6050 and its register-compatible siblings (MPU-6000/6050 register map
// RM-MPU-6000A, product specification PS-MPU-6000A): what avrsim.h lists for them.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "chip.h"

namespace {

enum : std::uint8_t {
    SMPLRT_DIV = 0x19,
    CONFIG = 0x1A,  // DLPF_CFG in bits 2:0
    GYRO_CONFIG = 0x1B,
    ACCEL_CONFIG = 0x1C,
    INT_PIN_CFG = 0x37,
    INT_ENABLE = 0x38,
    INT_STATUS = 0x3A,
    ACCEL_XOUT_H = 0x3B,  // then the temperature and the gyroscope: 14 bytes, MSB first
    TEMP_OUT_H = 0x41,
    GYRO_XOUT_H = 0x43,
    LAST_DATA = 0x60,  // the external sensors' data end the read-only block
    PWR_MGMT_1 = 0x6B,
    WHO_AM_I = 0x75,
};
constexpr std::uint8_t DEVICE_RESET = 0x80, SLEEP = 0x40;  // PWR_MGMT_1
constexpr std::uint8_t INT_RD_CLEAR = 0x10;                // INT_PIN_CFG
constexpr std::uint8_t DATA_RDY = 0x01;                    // INT_ENABLE, INT_STATUS
constexpr double POWER_UP_SECONDS = 0.1;                   // to register access after power-on
constexpr int MPU6050_ID = 0x68;

// The zero-rate output wanders with the die's temperature, which drifts by a few degrees over
// a quarter of an hour on a desk: 0.12 to 0.16 deg/s per degree (the datasheet allows +-20
// deg/s over -40 to +85 C), and a little more of its own.
constexpr double ZRO_PER_DEGREE[3] = {0.15, -0.12, 0.16};  // deg/s per degree C
constexpr double ZRO_OWN[3] = {0.2, -0.25, 0.2};           // deg/s
constexpr double ZRO_OWN_PERIOD[3] = {700, 1100, 900};     // s
constexpr double DIE_SWING = 4.0, DIE_PERIOD = 1200;       // degrees C, s

double dieTemperature(double t)
{
    return 25.0 + DIE_SWING * std::sin(2 * M_PI * t / DIE_PERIOD);
}

}  // namespace

double mpuZeroRate(int axis, double t, double pace)
{
    t *= pace;
    return MPU_GYRO_BIAS[axis] + ZRO_PER_DEGREE[axis] * (dieTemperature(t) - 25.0) +
           ZRO_OWN[axis] * std::sin(2 * M_PI * t / ZRO_OWN_PERIOD[axis] + axis);
}

namespace {

void put16be(std::uint8_t *p, std::int16_t v)
{
    p[0] = std::uint8_t(std::uint16_t(v) >> 8);
    p[1] = std::uint8_t(v);
}

struct Mpu6050 : Chip {
    const SimOptions &options;
    SimResult &result;
    std::uint8_t regs[256];
    double startedAt = 0;     // power came then
    double wokeAt = -1;       // below 0: asleep
    long clearedSample = -1;  // the sample DATA_RDY was last cleared at
    long latchedSample = -1;  // the sample the read under way sees
    Noise noise;

    Mpu6050(const SimOptions &o, SimResult &r) : options(o), result(r) { resetRegisters(); }

    void resetRegisters()
    {
        std::memset(regs, 0, sizeof regs);
        regs[PWR_MGMT_1] = SLEEP;
        regs[WHO_AM_I] = std::uint8_t(options.whoAmI);
        wokeAt = -1;
    }

    // The sample period, by the chip's own clock (1% fast), and the low-pass filter's delay
    // (the gyroscope's taken as a first-order filter's time constant).
    double period() const
    {
        const int dlpf = regs[CONFIG] & 7;
        const double internal = (dlpf == 0 || dlpf == 7) ? 8000.0 : 1000.0;
        return (1 + regs[SMPLRT_DIV]) / internal / 1.01;
    }

    void delays(double &accel, double &gyro) const
    {
        static const double ACCEL[8] = {0, 2.0, 3.0, 4.9, 8.5, 13.8, 19.0, 0};
        static const double GYRO[8] = {0.98, 1.9, 2.8, 4.8, 8.3, 13.4, 18.6, 0.17};
        const int dlpf = regs[CONFIG] & 7;
        accel = ACCEL[dlpf] / 1000.0;
        gyro = GYRO[dlpf] / 1000.0;
    }

    void powerUp(double now) override
    {
        resetRegisters();
        startedAt = now;
        clearedSample = latchedSample = -1;
    }

    bool acknowledges(double now) override { return now >= startedAt + POWER_UP_SECONDS; }

    void beginRead(std::uint8_t reg, double t) override
    {
        if (wokeAt < 0) return;  // asleep: the data registers keep what they had
        const long k = long(std::floor(t / period()));
        const double at = k * period();
        if (at < wokeAt) return;  // no sample since waking
        latchedSample = k;
        if ((regs[INT_ENABLE] & DATA_RDY) && k > clearedSample) regs[INT_STATUS] |= DATA_RDY;
        if (reg != ACCEL_XOUT_H) return;
        double accelDelay, gyroDelay;
        delays(accelDelay, gyroDelay);
        const Motion &motion = options.motion;
        const double up[3] = {0, 0, 1};
        double g[3], rate[3], lever[3];
        quatRotateInverse(motionOrientation(motion, at - accelDelay), up, g);  // at rest: +1 g along the world's up
        motionRateLowPass(motion, at, gyroDelay, rate);
        motionLeverAcceleration(motion, at, std::max(accelDelay, 0.0005), lever);
        static const double ACCEL_LSB[4] = {16384, 8192, 4096, 2048};
        static const double GYRO_LSB[4] = {131, 65.5, 32.8, 16.4};
        const double accelLsb = ACCEL_LSB[(regs[ACCEL_CONFIG] >> 3) & 3],
                     gyroLsb = GYRO_LSB[(regs[GYRO_CONFIG] >> 3) & 3];
        static const double WAKE[3] = {25, -18, 12};  // deg/s, decaying as the gyroscope settles
        const double settle = std::exp(-(at - wokeAt) / 0.008);
        for (int i = 0; i < 3; i++) {
            const double a = (g[i] + lever[i]) * MPU_ACCEL_SCALE[i] + MPU_ACCEL_OFFSET[i] + 0.002 * noise.next();
            put16be(regs + ACCEL_XOUT_H + 2 * i, clamp16(a * accelLsb));
            const double dps = rate[i] * 180.0 / M_PI * MPU_GYRO_SCALE[i] + mpuZeroRate(i, at, options.wanderPace) +
                               WAKE[i] * settle + 0.05 * noise.next();
            put16be(regs + GYRO_XOUT_H + 2 * i, clamp16(dps * gyroLsb));
        }
        // the die's temperature, by each family's formula
        const double celsius = dieTemperature(at * options.wanderPace);
        put16be(regs + TEMP_OUT_H,
                options.whoAmI == MPU6050_ID ? clamp16((celsius - 36.53) * 340.0) : clamp16((celsius - 21.0) * 333.87));
        ServedSample served = {at, k, {}, 0};
        for (int i = 0; i < 7; i++)
            served.raw[i] = std::int16_t((regs[ACCEL_XOUT_H + 2 * i] << 8) | regs[ACCEL_XOUT_H + 1 + 2 * i]);
        result.served.push_back(served);
    }

    std::uint8_t read(std::uint8_t reg, double) override
    {
        const std::uint8_t value = regs[reg];
        // Reading INT_STATUS clears it; with INT_RD_CLEAR any read does.
        if (reg == INT_STATUS || (regs[INT_PIN_CFG] & INT_RD_CLEAR)) {
            regs[INT_STATUS] &= ~DATA_RDY;
            clearedSample = std::max(clearedSample, latchedSample);
        }
        return value;
    }

    void write(std::uint8_t reg, std::uint8_t value, double t) override
    {
        if ((reg >= ACCEL_XOUT_H && reg <= LAST_DATA) || reg == WHO_AM_I || reg == INT_STATUS) return;  // read only
        if (reg == PWR_MGMT_1) {
            if (value & DEVICE_RESET) {
                resetRegisters();
                return;
            }
            if (value & SLEEP) wokeAt = -1;
            else if (wokeAt < 0) wokeAt = t;
        }
        regs[reg] = value;
    }
};

}  // namespace

std::unique_ptr<Chip> makeMpu6050(const SimOptions &options, SimResult &result)
{
    return std::make_unique<Mpu6050>(options, result);
}
