// The Bosch BNO055 (datasheet BST-BNO055-DS000): what avrsim.h lists for it.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "chip.h"

namespace {

// Page 0 of the register map.
enum : std::uint8_t {
    CHIP_ID = 0x00,  // reads 0xA0
    ACC_ID = 0x01,
    MAG_ID = 0x02,
    GYR_ID = 0x03,
    PAGE_ID = 0x07,
    ACC_DATA_X_LSB = 0x08,
    MAG_DATA_X_LSB = 0x0E,
    GYR_DATA_X_LSB = 0x14,
    EUL_HEADING_LSB = 0x1A,  // heading, roll, pitch
    QUA_DATA_W_LSB = 0x20,   // w, x, y, z
    LIA_DATA_X_LSB = 0x28,
    GRV_DATA_X_LSB = 0x2E,
    TEMP = 0x34,
    CALIB_STAT = 0x35,
    SYS_CLK_STATUS = 0x38,  // bit 0 ST_MAIN_CLK: 1 while the clock is being set up
    SYS_STATUS = 0x39,
    UNIT_SEL = 0x3B,
    OPR_MODE = 0x3D,
    PWR_MODE = 0x3E,
    SYS_TRIGGER = 0x3F,
    TEMP_SOURCE = 0x40,
    AXIS_MAP_CONFIG = 0x41,
    AXIS_MAP_SIGN = 0x42,
};
constexpr std::uint8_t RST_SYS = 0x20, CLK_SEL = 0x80;  // SYS_TRIGGER
constexpr std::uint8_t ACC_UNIT_MG = 0x01, GYR_UNIT_RPS = 0x02, EUL_UNIT_RAD = 0x04, TEMP_UNIT_F = 0x10,
                       ORI_ANDROID = 0x80;                   // UNIT_SEL
constexpr std::uint8_t MODE_CONFIG = 0x00, MODE_IMU = 0x08;  // OPR_MODE, the fusion modes from IMU on
constexpr std::uint8_t SYS_STATUS_IDLE = 0x00, SYS_STATUS_FUSING = 0x05;
constexpr double CLOCK_SWITCH_SECONDS = 0.010;  // ST_MAIN_CLK stays 1 that long after CLK_SEL is written

// Page 1: the sensors' configuration and interrupts, its own values at reset (table 4-3); the
// addresses not listed are reserved and read 0. PAGE_ID is at 0x07 on both pages.
enum : std::uint8_t {
    ACC_CONFIG = 0x08,
    MAG_CONFIG = 0x09,
    GYR_CONFIG_0 = 0x0A,
    GYR_CONFIG_1 = 0x0B,
    ACC_SLEEP_CONFIG = 0x0C,
    GYR_SLEEP_CONFIG = 0x0D,
    INT_MSK = 0x0F,
    GYR_AM_SET = 0x1F,  // the last of the interrupt settings from INT_MSK on
    UNIQUE_ID = 0x50,   // 16 bytes
};

// The simulated chip's world: gravity, the earth's field (north along the start frame's +Y,
// dipping down) and the chip's temperature.
constexpr double GRAVITY = 9.80665;   // m/s^2
constexpr double FIELD_NORTH = 20.0;  // uT
constexpr double FIELD_DOWN = -44.0;
constexpr double TEMPERATURE = 25.0;                         // degrees C
constexpr double ACCELEROMETER_TAU = 1 / (2 * M_PI * 62.5);  // its 62.5 Hz bandwidth (table 3-4)

bool fusionMode(std::uint8_t mode)
{
    return (mode & 0x0F) >= MODE_IMU;
}  // IMU, COMPASS, M4G, NDOF_FMC_OFF, NDOF

// Which sensors an operating mode runs: ACCONLY 1, MAGONLY 2, GYROONLY 3, ACCMAG 4, ACCGYRO 5,
// MAGGYRO 6, AMG 7, IMU 8, COMPASS 9, M4G 10, NDOF_FMC_OFF 11, NDOF 12.
bool runsAccelerometer(std::uint8_t mode)
{
    return (0x1FB2 >> (mode & 0x0F)) & 1;
}
bool runsMagnetometer(std::uint8_t mode)
{
    return (0x1ED4 >> (mode & 0x0F)) & 1;
}
bool runsGyroscope(std::uint8_t mode)
{
    return (0x19E8 >> (mode & 0x0F)) & 1;
}

void put16le(std::uint8_t *p, double v)
{
    const std::uint16_t u = std::uint16_t(clamp16(v));
    p[0] = std::uint8_t(u);
    p[1] = std::uint8_t(u >> 8);
}

// The fused orientation as the chip's Euler registers give it: heading, roll, pitch in degrees.
void euler(Quatd q, bool android, double out[3])
{
    const double r00 = 1 - 2 * (q.y * q.y + q.z * q.z), r10 = 2 * (q.x * q.y + q.w * q.z);
    const double r20 = 2 * (q.x * q.z - q.w * q.y), r21 = 2 * (q.y * q.z + q.w * q.x);
    const double r22 = 1 - 2 * (q.x * q.x + q.y * q.y);
    const double deg = 180.0 / M_PI;
    double heading = std::fmod(360.0 - std::atan2(r10, r00) * deg, 360.0);
    if (heading < 0) heading += 360.0;
    out[0] = heading;
    out[1] = std::asin(std::max(-1.0, std::min(1.0, -r20))) * deg;
    out[2] = (android ? -1 : 1) * std::atan2(r21, r22) * deg;
}

// The smallest spread of a set of unit vectors about their mean, over all directions: 0 for
// vectors on a circle about one axis (one axis of rotation), 1/3 for a sphere evenly covered.
double thinnestSpread(const std::vector<std::array<double, 3>> &v)
{
    if (v.size() < 2) return 0;
    double mean[3] = {0, 0, 0}, c[3][3] = {};
    for (const auto &d : v)
        for (int i = 0; i < 3; i++) mean[i] += d[i] / double(v.size());
    for (const auto &d : v)
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) c[i][j] += (d[i] - mean[i]) * (d[j] - mean[j]) / double(v.size());
    // The smallest eigenvalue of the symmetric 3x3 covariance, in closed form.
    const double p1 = c[0][1] * c[0][1] + c[0][2] * c[0][2] + c[1][2] * c[1][2];
    const double q = (c[0][0] + c[1][1] + c[2][2]) / 3;
    const double p2 =
        (c[0][0] - q) * (c[0][0] - q) + (c[1][1] - q) * (c[1][1] - q) + (c[2][2] - q) * (c[2][2] - q) + 2 * p1;
    const double p = std::sqrt(p2 / 6);
    if (p < 1e-12) return q;
    double b[3][3];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) b[i][j] = (c[i][j] - (i == j ? q : 0)) / p;
    const double det = b[0][0] * (b[1][1] * b[2][2] - b[1][2] * b[2][1]) -
                       b[0][1] * (b[1][0] * b[2][2] - b[1][2] * b[2][0]) +
                       b[0][2] * (b[1][0] * b[2][1] - b[1][1] * b[2][0]);
    const double phi = std::acos(std::max(-1.0, std::min(1.0, det / 2))) / 3;
    return q + 2 * p * std::cos(phi + 2 * M_PI / 3);
}

// Calibration, stepped at the fusion's 100 Hz while the chip fuses.
struct Calibration {
    double t = 0, still = 0;
    std::vector<std::array<double, 3>> poses;
    std::vector<std::array<double, 3>> fields;  // the earth's field as the board saw it, 25 degrees apart
    bool poseTaken = false;
    int gyr = 0, acc = 0, mag = 0;
    std::uint8_t stat() const
    {
        const int sys = std::min(gyr, mag);
        return std::uint8_t(sys << 6 | gyr << 4 | acc << 2 | mag);
    }
};

struct Bno055 : Chip {
    const SimOptions &options;
    SimResult &result;
    std::uint8_t regs[256];  // page 0
    std::uint8_t page1[256];
    double bootUntil = BNO055_BOOT_SECONDS;
    double clockBusyUntil = 0;  // ST_MAIN_CLK reads 1 until then
    bool externalClock = false;
    double switchUntil = 0;     // a mode switch is under way until then
    double firstResult = 1e30;  // the first fused output after entering fusion mode
    bool fusing = false;
    Calibration calibration;
    Noise noise;

    Bno055(const SimOptions &o, SimResult &r) : options(o), result(r)
    {
        resetRegisters();
        if (o.fault == FAULT_PAGE_1) regs[PAGE_ID] = 1;  // as other firmware left it
    }

    void resetRegisters()
    {
        std::memset(regs, 0, sizeof regs);
        std::memset(page1, 0, sizeof page1);
        page1[ACC_CONFIG] = 0x0D;
        page1[MAG_CONFIG] = 0x0B;
        page1[GYR_CONFIG_0] = 0x38;
        for (int i = 0; i < 16; i++) page1[UNIQUE_ID + i] = std::uint8_t(0x5A ^ (i * 37));
        externalClock = false;
        regs[CHIP_ID] = 0xA0;
        regs[ACC_ID] = 0xFB;
        regs[MAG_ID] = 0x32;
        regs[GYR_ID] = 0x0F;
        regs[UNIT_SEL] = ORI_ANDROID;
        fusing = false;
        calibration = Calibration();
    }

    bool configMode() const { return (regs[OPR_MODE] & 0x0F) == MODE_CONFIG; }

    void calibrate(double until)
    {
        Calibration &c = calibration;
        const Motion &motion = options.motion;
        for (; c.t + 0.01 <= until; c.t += 0.01) {
            if (!fusing) continue;
            double rate[3];
            motionRate(motion, c.t, rate);
            const double dps = std::sqrt(rate[0] * rate[0] + rate[1] * rate[1] + rate[2] * rate[2]) * 180.0 / M_PI;
            if (dps < 1.0) {
                c.still += 0.01;
            } else {
                c.still = 0;
                c.poseTaken = false;
            }
            if (dps >= 10.0 && dps <= 200.0) seeField(c.t);
            c.gyr = std::max(c.gyr, std::min(3, int(c.still / 0.5)));
            if (c.still >= 0.5 && !c.poseTaken) {
                c.poseTaken = true;
                const double up[3] = {0, 0, 1};
                std::array<double, 3> g;
                quatRotateInverse(motionOrientation(motion, c.t), up, g.data());
                bool fresh = true;
                for (const auto &p : c.poses)
                    if (p[0] * g[0] + p[1] * g[1] + p[2] * g[2] > std::cos(40.0 * M_PI / 180.0)) fresh = false;
                if (fresh) c.poses.push_back(g);
                c.acc = std::min(3, int(c.poses.size() / 2));
            }
        }
    }

    // The data registers as the chip holds them at `at`: its outputs in the units UNIT_SEL picks.
    void outputs(double at, Quatd fused)
    {
        const Motion &motion = options.motion;
        const std::uint8_t mode = regs[OPR_MODE], units = regs[UNIT_SEL];
        const Quatd truth = motionOrientation(motion, at);
        const double up[3] = {0, 0, GRAVITY}, field[3] = {0, FIELD_NORTH, FIELD_DOWN};
        double gravity[3], magnetic[3], rate[3], lever[3];
        quatRotateInverse(truth, up, gravity);
        quatRotateInverse(truth, field, magnetic);
        motionRate(motion, at, rate);
        motionLeverAcceleration(motion, at, ACCELEROMETER_TAU, lever);
        const double perAcceleration = units & ACC_UNIT_MG ? 1000.0 / GRAVITY : 100.0;  // mg, or m/s^2
        const double perRate = units & GYR_UNIT_RPS ? 900.0 : 16.0 * 180.0 / M_PI;      // rps, or dps
        for (int i = 0; i < 3; i++) {
            if (runsAccelerometer(mode))
                put16le(regs + ACC_DATA_X_LSB + 2 * i,
                        (gravity[i] + lever[i] * GRAVITY + 0.02 * noise.next()) * perAcceleration);
            if (runsMagnetometer(mode))
                put16le(regs + MAG_DATA_X_LSB + 2 * i, (magnetic[i] + 0.3 * noise.next()) * 16.0);
            if (runsGyroscope(mode)) put16le(regs + GYR_DATA_X_LSB + 2 * i, rate[i] * perRate);
        }
        regs[TEMP] = std::uint8_t(std::int8_t(units & TEMP_UNIT_F ? (TEMPERATURE * 9 / 5 + 32) / 2 : TEMPERATURE));
        if (!fusionMode(mode)) return;
        double angles[3], fusedGravity[3];
        euler(fused, units & ORI_ANDROID, angles);
        const double perAngle = units & EUL_UNIT_RAD ? 900.0 * M_PI / 180.0 : 16.0;  // radians, or degrees
        quatRotateInverse(fused, up, fusedGravity);
        std::int16_t quaternion[4];
        bno055Quantize(fused, quaternion);
        for (int i = 0; i < 3; i++) {
            put16le(regs + EUL_HEADING_LSB + 2 * i, angles[i] * perAngle);
            put16le(regs + LIA_DATA_X_LSB + 2 * i, lever[i] * GRAVITY * perAcceleration);
            put16le(regs + GRV_DATA_X_LSB + 2 * i, fusedGravity[i] * perAcceleration);
        }
        for (int i = 0; i < 4; i++) put16le(regs + QUA_DATA_W_LSB + 2 * i, quaternion[i]);
    }

    // The hard- and soft-iron fit wants the field from many directions about more than one
    // axis: turning about one axis only, or shaking, leaves it where it is.
    void seeField(double t)
    {
        const double field[3] = {0, FIELD_NORTH, FIELD_DOWN};
        std::array<double, 3> d;
        quatRotateInverse(motionOrientation(options.motion, t), field, d.data());
        const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (double &x : d) x /= n;
        for (const auto &e : calibration.fields)
            if (e[0] * d[0] + e[1] * d[1] + e[2] * d[2] > std::cos(25.0 * M_PI / 180.0)) return;
        if (calibration.fields.size() >= 64) return;
        calibration.fields.push_back(d);
        calibration.mag = std::max(calibration.mag, magnetometerLevel());  // it changes only with a new direction
    }

    int magnetometerLevel() const
    {
        const std::size_t n = calibration.fields.size();
        const double spread = thinnestSpread(calibration.fields);
        if (n >= 12 && spread >= 0.03) return 3;
        if (n >= 8 && spread >= 0.01) return 2;
        return n >= 4 ? 1 : 0;
    }

    void powerUp(double now) override
    {
        resetRegisters();
        bootUntil = now + BNO055_BOOT_SECONDS;
        switchUntil = clockBusyUntil = 0;
        calibration.t = now;
    }

    bool acknowledges(double now) override { return now >= bootUntil; }

    void beginRead(std::uint8_t reg, double t) override
    {
        calibrate(t);
        regs[CALIB_STAT] = calibration.stat();
        regs[SYS_STATUS] = fusing && t >= switchUntil ? SYS_STATUS_FUSING : SYS_STATUS_IDLE;
        if (configMode() || t < switchUntil) return;  // the outputs stand still
        if (fusing && t < firstResult) {
            outputs(t, {1, 0, 0, 0});
            std::memset(regs + EUL_HEADING_LSB, 0, TEMP - EUL_HEADING_LSB);  // no fused result yet
            return;
        }
        const double start = fusing ? firstResult : 0;
        const long k = long(std::floor((t - start) / 0.01));
        const double at = start + k * 0.01;
        const double vertical[3] = {0, 0, 1};
        const Quatd heading = quatAxisAngle(vertical, (3 - calibration.mag) * 12.0 * M_PI / 180.0);
        const Quatd fused = quatMultiply(heading, motionOrientation(options.motion, at));
        outputs(at, fused);
        if (fusing && reg == QUA_DATA_W_LSB) {
            std::int16_t raw[4];
            bno055Quantize(fused, raw);
            result.served.push_back({at, k, {raw[0], raw[1], raw[2], raw[3], 0, 0, 0}, regs[CALIB_STAT]});
        }
    }

    bool onPage1() const { return regs[PAGE_ID] == 1; }

    std::uint8_t read(std::uint8_t reg, double t) override
    {
        if (reg == PAGE_ID) return regs[PAGE_ID];
        if (onPage1()) return page1[reg];
        if (reg == SYS_TRIGGER) return 0;  // write-only, as the public register tables mark it
        if (reg == SYS_CLK_STATUS) return t < clockBusyUntil ? 1 : 0;
        return regs[reg];
    }

    void write(std::uint8_t reg, std::uint8_t value, double t) override
    {
        if (t < switchUntil) return;  // busy switching: the write is lost
        const bool config = configMode();
        if (reg == PAGE_ID) {
            regs[PAGE_ID] = value & 1;
        } else if (onPage1()) {
            if (config && ((reg >= ACC_CONFIG && reg <= GYR_SLEEP_CONFIG) || (reg >= INT_MSK && reg <= GYR_AM_SET)))
                page1[reg] = value;
        } else if (reg == OPR_MODE) {
            calibrate(t);
            const bool toConfig = (value & 0x0F) == MODE_CONFIG;
            switchUntil = t + (toConfig ? 0.019 : 0.007);
            regs[OPR_MODE] = value;
            fusing = fusionMode(value);
            if (toConfig) std::memset(regs + ACC_DATA_X_LSB, 0, TEMP + 1 - ACC_DATA_X_LSB);  // all output data to zero
            if (fusing) {
                std::memset(regs + QUA_DATA_W_LSB, 0, 8);
                firstResult = switchUntil + 0.05;
            }
        } else if (reg == SYS_TRIGGER) {
            if (value & RST_SYS) {  // a reboot
                resetRegisters();
                bootUntil = t + BNO055_BOOT_SECONDS;
                return;
            }
            if (config && t >= clockBusyUntil) {
                const bool external = (value & CLK_SEL) && options.crystal;
                if (external != externalClock) clockBusyUntil = t + CLOCK_SWITCH_SECONDS;
                externalClock = external;
            }
        } else if (config && (reg == UNIT_SEL || reg == PWR_MODE || reg == TEMP_SOURCE || reg == AXIS_MAP_CONFIG ||
                              reg == AXIS_MAP_SIGN)) {
            regs[reg] = value;
        }
    }

    void finish(SimResult &r) override { r.externalClock = externalClock; }
};

}  // namespace

void bno055Quantize(Quatd q, std::int16_t raw[4])
{
    const double v[4] = {q.w, q.x, q.y, q.z};
    for (int i = 0; i < 4; i++) raw[i] = clamp16(v[i] * 16384.0);
}

std::unique_ptr<Chip> makeBno055(const SimOptions &options, SimResult &result)
{
    return std::make_unique<Bno055>(options, result);
}
