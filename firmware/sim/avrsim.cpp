#include "avrsim.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

extern "C" {
#include <simavr/avr_ioport.h>
#include <simavr/avr_twi.h>
#include <simavr/sim_cycle_timers.h>
#include <simavr/sim_interrupts.h>
#include <simavr/avr_uart.h>
#include <simavr/sim_avr.h>
#include <simavr/sim_elf.h>
}

namespace {

constexpr std::uint32_t FREQUENCY = 16000000;
constexpr std::uint16_t TWCR = 0xBC;
constexpr std::uint8_t TWEN = 1 << 2, TWSTA = 1 << 5, TWINT = 1 << 7;
constexpr int SDA_PIN = 4, SCL_PIN = 5;  // PC4, PC5 (A4, A5)
constexpr std::uint16_t PINC = 0x26;
constexpr int LED_PIN = 5;               // PB5 (pin 13)
constexpr int STUCK_CLOCKS = 7;          // what a sensor caught mid-byte still wants
// The simulated BNO055's world: gravity, the earth's field (north along the start frame's +Y,
// dipping down) and the chip's temperature.
constexpr double BNO055_GRAVITY = 9.80665;   // m/s^2
constexpr double BNO055_FIELD_NORTH = 20.0;  // uT
constexpr double BNO055_FIELD_DOWN = -44.0;
constexpr double BNO055_TEMPERATURE = 25.0;  // degrees C

// The time that runs on across MCU resets (simavr may count cycles from 0 after each) and while
// the MCU is held in reset, in its cycles.
struct Clock {
    avr_t *avr = nullptr;
    std::int64_t base = 0;
    std::int64_t cycles() const { return base + std::int64_t(avr->cycle); }
    double now() const { return double(cycles()) / FREQUENCY; }
};

std::int64_t toCycles(double seconds) { return std::llround(seconds * FREQUENCY); }

// BNO055 calibration, stepped at the fusion's 100 Hz while the chip fuses.
struct Calibration {
    double t = 0, still = 0, turned = 0;
    std::vector<std::array<double, 3>> poses;
    bool poseTaken = false;
    int gyr = 0, acc = 0, mag = 0;
    std::uint8_t stat() const
    {
        const int sys = std::min(gyr, mag);
        return std::uint8_t(sys << 6 | gyr << 4 | acc << 2 | mag);
    }
};

struct Sensor {
    SensorKind kind;
    const SimOptions *options;
    Clock *clock;
    std::uint8_t address;  // 7-bit
    std::uint8_t regs[256];
    std::uint8_t pointer = 0;
    bool selected = false, pointerSet = false, reading = false;
    long addressed = 0;  // address bytes seen, for the NACK fault
    std::uint32_t noise = 12345;
    SimResult *result = nullptr;
    // BNO055
    double bootUntil = BNO055_BOOT_SECONDS;
    double switchUntil = 0;        // a mode switch is under way until then
    double firstResult = 1e30;     // the first fused output after entering fusion mode
    bool fusing = false;
    Calibration calibration;
    // MPU-6050
    double wokeAt = -1;            // below 0: asleep
    long clearedSample = -1;       // the sample DATA_RDY was last cleared at
    long latchedSample = -1;       // the sample the read under way sees
    // the bus
    int stuckClocks = 0;           // SDA held low until this many SCL falls; -1: for good
    bool sclHigh = true;
    avr_irq_t *sda = nullptr;
};

double now(const Sensor &s) { return s.clock->now(); }

std::int16_t clamp16(double v) { return std::int16_t(std::lround(std::max(-32768.0, std::min(32767.0, v)))); }

// Uniform in [-1, 1), the same sequence on every run.
double noise(Sensor &s)
{
    s.noise = s.noise * 1664525u + 1013904223u;
    return double(s.noise >> 8) / double(1u << 23) - 1.0;
}

void put16be(std::uint8_t *p, std::int16_t v)
{
    p[0] = std::uint8_t(std::uint16_t(v) >> 8);
    p[1] = std::uint8_t(v);
}

bool sdaLow(const Sensor &s) { return s.stuckClocks != 0; }

void driveSda(Sensor &s)
{
    avr_ioport_external_t pulls = {'C', (1 << SDA_PIN) | (1 << SCL_PIN), std::uint8_t((sdaLow(s) ? 0 : 1 << SDA_PIN) | 1 << SCL_PIN)};
    avr_ioctl(s.clock->avr, AVR_IOCTL_IOPORT_SET_EXTERNAL('C'), &pulls);
    avr_raise_irq(s.sda, sdaLow(s) ? 0 : 1);
    // The pin register too: a reset cleared it, and an unchanged level raises no interrupt.
    std::uint8_t &pinc = s.clock->avr->data[PINC];
    pinc = std::uint8_t((pinc & ~(1 << SDA_PIN)) | (sdaLow(s) ? 0 : 1 << SDA_PIN) | 1 << SCL_PIN);
}

void resetRegisters(Sensor &s)
{
    std::memset(s.regs, 0, sizeof s.regs);
    if (s.kind == SENSOR_BNO055) {
        s.regs[0x00] = 0xA0;  // CHIP_ID
        s.regs[0x01] = 0xFB;  // ACC_ID
        s.regs[0x02] = 0x32;  // MAG_ID
        s.regs[0x03] = 0x0F;  // GYR_ID
        s.regs[0x3B] = 0x80;  // UNIT_SEL: Android orientation
        s.fusing = false;
        s.calibration = Calibration();
    } else {
        s.regs[0x6B] = 0x40;  // PWR_MGMT_1: asleep
        s.regs[0x75] = std::uint8_t(s.options->whoAmI);
        s.wokeAt = -1;
    }
}

// ---- BNO055 ----------------------------------------------------------------------------------

bool fusionMode(std::uint8_t mode) { return (mode & 0x0F) >= 0x08; }  // IMU, COMPASS, M4G, NDOF_FMC_OFF, NDOF

void calibrate(Sensor &s, double until)
{
    Calibration &c = s.calibration;
    const Motion &motion = s.options->motion;
    for (; c.t + 0.01 <= until; c.t += 0.01) {
        if (!s.fusing) continue;
        double rate[3];
        motionRate(motion, c.t, rate);
        const double dps = std::sqrt(rate[0] * rate[0] + rate[1] * rate[1] + rate[2] * rate[2]) * 180.0 / M_PI;
        if (dps < 1.0) {
            c.still += 0.01;
        } else {
            c.still = 0;
            c.poseTaken = false;
        }
        if (dps >= 10.0 && dps <= 200.0) c.turned += dps * 0.01;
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
        c.mag = std::max(c.mag, std::min(3, int(c.turned / 120.0)));
    }
}

void put16le(std::uint8_t *p, double v)
{
    const std::uint16_t u = std::uint16_t(clamp16(v));
    p[0] = std::uint8_t(u);
    p[1] = std::uint8_t(u >> 8);
}

// Which sensors an operating mode runs: ACCONLY 1, MAGONLY 2, GYROONLY 3, ACCMAG 4, ACCGYRO 5,
// MAGGYRO 6, AMG 7, IMU 8, COMPASS 9, M4G 10, NDOF_FMC_OFF 11, NDOF 12.
bool runsAccelerometer(std::uint8_t mode) { return (0x1FB2 >> (mode & 0x0F)) & 1; }
bool runsMagnetometer(std::uint8_t mode) { return (0x1ED4 >> (mode & 0x0F)) & 1; }
bool runsGyroscope(std::uint8_t mode) { return (0x19E8 >> (mode & 0x0F)) & 1; }

// The fused orientation as the chip's Euler registers give it: heading, roll, pitch in degrees.
void bnoEuler(Quatd q, bool android, double out[3])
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

// The data registers as the chip holds them at t: its outputs in the units UNIT_SEL picks.
void bnoOutputs(Sensor &s, double at, Quatd fused)
{
    const Motion &motion = s.options->motion;
    const std::uint8_t mode = s.regs[0x3D], units = s.regs[0x3B];
    const Quatd truth = motionOrientation(motion, at);
    const double up[3] = {0, 0, BNO055_GRAVITY}, field[3] = {0, BNO055_FIELD_NORTH, BNO055_FIELD_DOWN};
    double gravity[3], magnetic[3], rate[3];
    quatRotateInverse(truth, up, gravity);
    quatRotateInverse(truth, field, magnetic);
    motionRate(motion, at, rate);
    const double perAcceleration = units & 0x01 ? 1000.0 / BNO055_GRAVITY : 100.0;  // mg, or m/s^2
    const double perRate = units & 0x02 ? 900.0 : 16.0 * 180.0 / M_PI;             // rps, or dps
    for (int i = 0; i < 3; i++) {
        if (runsAccelerometer(mode)) put16le(s.regs + 0x08 + 2 * i, (gravity[i] + 0.02 * noise(s)) * perAcceleration);
        if (runsMagnetometer(mode)) put16le(s.regs + 0x0E + 2 * i, (magnetic[i] + 0.3 * noise(s)) * 16.0);
        if (runsGyroscope(mode)) put16le(s.regs + 0x14 + 2 * i, rate[i] * perRate);
    }
    s.regs[0x34] = std::uint8_t(std::int8_t(units & 0x10 ? (BNO055_TEMPERATURE * 9 / 5 + 32) / 2 : BNO055_TEMPERATURE));
    if (!fusionMode(mode)) return;
    double euler[3], fusedGravity[3];
    bnoEuler(fused, units & 0x80, euler);
    const double perAngle = units & 0x04 ? 900.0 * M_PI / 180.0 : 16.0;  // radians, or degrees
    quatRotateInverse(fused, up, fusedGravity);
    std::int16_t quaternion[4];
    bno055Quantize(fused, quaternion);
    for (int i = 0; i < 3; i++) {
        put16le(s.regs + 0x1A + 2 * i, euler[i] * perAngle);
        put16le(s.regs + 0x28 + 2 * i, 0.0);  // linear acceleration: the board only turns about its sensor
        put16le(s.regs + 0x2E + 2 * i, fusedGravity[i] * perAcceleration);
    }
    for (int i = 0; i < 4; i++) put16le(s.regs + 0x20 + 2 * i, quaternion[i]);
}

void bnoLatch(Sensor &s, double t)
{
    calibrate(s, t);
    s.regs[0x35] = s.calibration.stat();
    s.regs[0x39] = s.fusing && t >= s.switchUntil ? 0x05 : 0x00;  // SYS_STATUS: fusion running, or idle
    const std::uint8_t mode = s.regs[0x3D] & 0x0F;
    if (mode == 0 || t < s.switchUntil) return;  // CONFIG: the outputs stand still
    if (s.fusing && t < s.firstResult) {
        bnoOutputs(s, t, {1, 0, 0, 0});
        std::memset(s.regs + 0x1A, 0, 0x34 - 0x1A);  // no fused result yet
        return;
    }
    const double start = s.fusing ? s.firstResult : 0;
    const long k = long(std::floor((t - start) / 0.01));
    const double at = start + k * 0.01;
    const double vertical[3] = {0, 0, 1};
    const Quatd heading = quatAxisAngle(vertical, (3 - s.calibration.mag) * 12.0 * M_PI / 180.0);
    const Quatd fused = quatMultiply(heading, motionOrientation(s.options->motion, at));
    bnoOutputs(s, at, fused);
    if (s.fusing && s.pointer == 0x20) {
        std::int16_t raw[4];
        bno055Quantize(fused, raw);
        s.result->served.push_back({at, k, {raw[0], raw[1], raw[2], raw[3], 0, 0, 0}, s.regs[0x35]});
    }
}

void bnoWrite(Sensor &s, std::uint8_t reg, std::uint8_t value)
{
    const double t = now(s);
    if (t < s.switchUntil) return;  // busy switching: the write is lost
    const bool config = !fusionMode(s.regs[0x3D]) && (s.regs[0x3D] & 0x0F) == 0;
    if (reg == 0x3D) {
        calibrate(s, t);
        const bool toConfig = (value & 0x0F) == 0;
        s.switchUntil = t + (toConfig ? 0.019 : 0.007);
        s.regs[0x3D] = value;
        s.fusing = fusionMode(value);
        if (s.fusing) {
            std::memset(s.regs + 0x20, 0, 8);
            s.firstResult = s.switchUntil + 0.05;
        }
    } else if (reg == 0x07) {
        s.regs[reg] = value;
    } else if (reg == 0x3F) {  // SYS_TRIGGER
        if (value & 0x20) {    // RST_SYS: a reboot
            resetRegisters(s);
            s.bootUntil = t + BNO055_BOOT_SECONDS;
            return;
        }
        if (config) s.regs[reg] = value & 0x80;  // CLK_SEL
    } else if (config && (reg == 0x3B || reg == 0x3E || (reg >= 0x40 && reg <= 0x42))) {
        s.regs[reg] = value;
    }
}

// ---- MPU-6050 --------------------------------------------------------------------------------

// The sample period, by the chip's own clock (1% fast), and the low-pass filter's delay (the
// gyroscope's taken as a first-order filter's time constant).
double mpuPeriod(const Sensor &s)
{
    const int dlpf = s.regs[0x1A] & 7;
    const double internal = (dlpf == 0 || dlpf == 7) ? 8000.0 : 1000.0;
    return (1 + s.regs[0x19]) / internal / 1.01;
}

void mpuDelays(const Sensor &s, double &accel, double &gyro)
{
    static const double ACCEL[8] = {0, 2.0, 3.0, 4.9, 8.5, 13.8, 19.0, 0};
    static const double GYRO[8] = {0.98, 1.9, 2.8, 4.8, 8.3, 13.4, 18.6, 0.17};
    const int dlpf = s.regs[0x1A] & 7;
    accel = ACCEL[dlpf] / 1000.0;
    gyro = GYRO[dlpf] / 1000.0;
}

long mpuSample(const Sensor &s, double t) { return long(std::floor(t / mpuPeriod(s))); }

void mpuLatch(Sensor &s, double t)
{
    if (s.wokeAt < 0) return;  // asleep: the data registers keep what they had
    const long k = mpuSample(s, t);
    const double at = k * mpuPeriod(s);
    if (at < s.wokeAt) return;  // no sample since waking
    s.latchedSample = k;
    if ((s.regs[0x38] & 1) && k > s.clearedSample) s.regs[0x3A] |= 1;  // DATA_RDY_INT
    if (s.pointer != 0x3B) return;
    double accelDelay, gyroDelay;
    mpuDelays(s, accelDelay, gyroDelay);
    const Motion &motion = s.options->motion;
    const double up[3] = {0, 0, 1};
    double g[3], rate[3];
    quatRotateInverse(motionOrientation(motion, at - accelDelay), up, g);  // at rest: +1 g along the world's up
    motionRateLowPass(motion, at, gyroDelay, rate);
    static const double ACCEL_LSB[4] = {16384, 8192, 4096, 2048};
    static const double GYRO_LSB[4] = {131, 65.5, 32.8, 16.4};
    const double accelLsb = ACCEL_LSB[(s.regs[0x1C] >> 3) & 3], gyroLsb = GYRO_LSB[(s.regs[0x1B] >> 3) & 3];
    static const double WAKE[3] = {25, -18, 12};  // deg/s, decaying as the gyroscope settles
    const double settle = std::exp(-(at - s.wokeAt) / 0.008);
    for (int i = 0; i < 3; i++) {
        const double a = g[i] * MPU_ACCEL_SCALE[i] + MPU_ACCEL_OFFSET[i] + 0.002 * noise(s);
        put16be(s.regs + 0x3B + 2 * i, clamp16(a * accelLsb));
        const double dps = rate[i] * 180.0 / M_PI * MPU_GYRO_SCALE[i] + MPU_GYRO_BIAS[i] + WAKE[i] * settle + 0.05 * noise(s);
        put16be(s.regs + 0x43 + 2 * i, clamp16(dps * gyroLsb));
    }
    // 25 degrees C, by each family's formula
    put16be(s.regs + 0x41, s.options->whoAmI == 0x68 ? clamp16((25.0 - 36.53) * 340.0) : clamp16((25.0 - 21.0) * 333.87));
    ServedSample served = {at, k, {}, 0};
    for (int i = 0; i < 7; i++) served.raw[i] = std::int16_t((s.regs[0x3B + 2 * i] << 8) | s.regs[0x3C + 2 * i]);
    s.result->served.push_back(served);
}

void mpuWrite(Sensor &s, std::uint8_t reg, std::uint8_t value)
{
    if ((reg >= 0x3B && reg <= 0x60) || reg == 0x75 || reg == 0x3A) return;  // read only
    if (reg == 0x6B) {
        if (value & 0x80) {  // DEVICE_RESET
            resetRegisters(s);
            return;
        }
        const bool asleep = value & 0x40;
        if (asleep) s.wokeAt = -1;
        else if (s.wokeAt < 0) s.wokeAt = now(s);
    }
    s.regs[reg] = value;
}

// ---- the bus ---------------------------------------------------------------------------------

void latch(Sensor &s)
{
    if (s.kind == SENSOR_BNO055) bnoLatch(s, now(s));
    else mpuLatch(s, now(s));
}

void answer(Sensor &s, avr_irq_t *irq, std::uint8_t msg, std::uint8_t data)
{
    avr_raise_irq(irq + TWI_IRQ_INPUT, avr_twi_irq_msg(msg, std::uint8_t(s.address << 1), data));
}

struct Bus {
    Sensor *sensor;
    avr_irq_t *irq;
    bool resetDue = false;     // --reset-at's reset waits for a read under way
    bool resetAtDone = false;
};

bool answers(Sensor &s)
{
    const SimOptions &o = *s.options;
    if (o.fault == FAULT_ABSENT) return false;
    if (o.fault == FAULT_NACK && ++s.addressed % 37 == 0) return false;
    if (s.kind == SENSOR_BNO055) return now(s) >= s.bootUntil;
    return now(s) >= 0.1;  // the MPU-6050's start-up time for register access
}

void onTwi(struct avr_irq_t *, uint32_t value, void *param)
{
    Bus &bus = *static_cast<Bus *>(param);
    Sensor &s = *bus.sensor;
    avr_twi_msg_irq_t v;
    v.u.v = value;
    const std::uint8_t msg = v.u.twi.msg;
    if (msg & TWI_COND_STOP) s.selected = false;
    // simavr's master sends the address with the (repeated) start condition.
    if (msg & (TWI_COND_START | TWI_COND_ADDR)) {
        s.selected = false;
        s.reading = false;
        if ((v.u.twi.addr >> 1) != s.address) return;
        if (!answers(s)) {
            s.result->i2cNacks++;
            return;
        }
        s.selected = true;
        s.pointerSet = false;
        answer(s, bus.irq, TWI_COND_ACK, 1);
        if (v.u.twi.addr & 1) {
            s.reading = true;
            latch(s);
        }
        return;
    }
    if (!s.selected) return;
    if (msg & TWI_COND_WRITE) {
        answer(s, bus.irq, TWI_COND_ACK, 1);
        if (!s.pointerSet) {
            s.pointer = v.u.twi.data;
            s.pointerSet = true;
        } else {
            const std::uint8_t reg = s.pointer++;
            if (s.kind == SENSOR_BNO055) bnoWrite(s, reg, v.u.twi.data);
            else mpuWrite(s, reg, v.u.twi.data);
        }
    } else if (msg & TWI_COND_READ) {
        const std::uint8_t reg = s.pointer++;
        answer(s, bus.irq, TWI_COND_READ, s.regs[reg]);
        // Reading INT_STATUS clears it; with INT_RD_CLEAR any read does.
        if (s.kind == SENSOR_MPU6050 && (reg == 0x3A || (s.regs[0x37] & 0x10))) {
            s.regs[0x3A] &= ~1;
            s.clearedSample = std::max(s.clearedSample, s.latchedSample);
        }
        if (s.options->resetAt >= 0 && now(s) >= s.options->resetAt && !bus.resetAtDone) bus.resetDue = true;
    }
}

// While SDA is held low the TWI cannot take the bus: a START it is asked for never comes.
struct Gate {
    avr_io_write_t write;
    void *param;
    Sensor *sensor;
};

void gatedTwcr(avr_t *avr, avr_io_addr_t addr, uint8_t v, void *param)
{
    Gate &g = *static_cast<Gate *>(param);
    if (sdaLow(*g.sensor) && (v & TWEN) && (v & TWSTA) && !(avr->data[addr] & TWSTA)) {
        avr->data[addr] = std::uint8_t(v & ~TWINT);
        return;
    }
    g.write(avr, addr, v, g.param);
}

// The recovery clocks: each fall of SCL takes the stuck sensor one bit on.
void onScl(struct avr_irq_t *, uint32_t value, void *param)
{
    Sensor &s = *static_cast<Sensor *>(param);
    const bool high = value & 1;
    if (s.sclHigh && !high && s.stuckClocks > 0 && --s.stuckClocks == 0) driveSda(s);
    s.sclHigh = high;
}

// ---- the Uno's serial line ------------------------------------------------------------------

constexpr std::uint16_t UCSR0A = 0xC0, UCSR0B = 0xC1, UDR0 = 0xC6;
constexpr std::uint8_t FE0 = 1 << 4, DOR0 = 1 << 3, UPE0 = 1 << 2, RXEN0 = 1 << 4, RXCIE0 = 1 << 7;

// USART0's receiver as the datasheet gives it, in place of simavr's 64-byte one: a two-frame
// FIFO with each frame's error flags, and the shift register as a third place until the next
// start bit. Its transmitter stays simavr's, paced by the frame's true length.
struct Usart {
    avr_t *avr = nullptr;
    avr_uart_t *port = nullptr;
    const Clock *clock = nullptr;
    SimResult *result = nullptr;
    struct Entry {
        std::uint8_t data;
        bool fe, pe, dor;
    };
    Entry fifo[2] = {};
    int held = 0;
    bool shiftFull = false;
    Entry shift = {};
    bool lost = false;  // a frame was lost: the next one carries DOR
    SerialWire fromHost, toHost;
    SerialReceiver rx, hostRx;
    avr_io_write_t ucsrbWrite = nullptr;
    void *ucsrbParam = nullptr;
};

avr_uart_t *uartOf(avr_t *avr)
{
    for (avr_io_t *port = avr->io_port; port; port = port->next)
        if (std::strcmp(port->kind, "uart") == 0) return reinterpret_cast<avr_uart_t *>(port);
    return nullptr;
}

// UCSR0A's error flags are the first frame's; RXC0 stands while a frame waits.
void showHead(Usart &u)
{
    std::uint8_t &a = u.avr->data[UCSR0A];
    a &= std::uint8_t(~(FE0 | DOR0 | UPE0));
    avr_int_vector_t *rxc = &u.port->rxc;
    if (u.held) {
        const Usart::Entry &e = u.fifo[0];
        a |= std::uint8_t((e.fe ? FE0 : 0) | (e.dor ? DOR0 : 0) | (e.pe ? UPE0 : 0));
        avr_raise_interrupt(u.avr, rxc);
    } else if (avr_regbit_get(u.avr, rxc->raised)) {
        avr_clear_interrupt_if(u.avr, rxc, 0);
        avr_regbit_clear(u.avr, rxc->raised);
    }
}

void flushReceiver(Usart &u)
{
    u.held = 0;
    u.shiftFull = u.lost = false;
    showHead(u);
}

// A frame whose stop bit was just sampled. A frame still in the shift register when its start
// bit came is gone.
void takeFrame(Usart &u, const Received &r)
{
    if (!(u.avr->data[UCSR0B] & RXEN0)) return;
    if (u.shiftFull) {
        u.shiftFull = false;
        u.lost = true;
        u.result->overruns++;
    }
    const Usart::Entry e = {r.data, r.framingError, r.parityError, u.lost};
    u.lost = false;
    if (u.held < 2) {
        u.fifo[u.held++] = e;
        showHead(u);
    } else {
        u.shift = e;
        u.shiftFull = true;
    }
}

avr_cycle_count_t receiverDue(avr_t *avr, avr_cycle_count_t when, void *param);

// Takes every frame done by now and sets the timer for the next one on the line.
void receive(Usart &u)
{
    const std::int64_t now = u.clock->cycles();
    const SerialFormat format = usartFormat(u.avr->data);
    for (Received r; receiveNext(u.rx, u.fromHost, format, now, r);) takeFrame(u, r);
    wirePrune(u.fromHost, u.rx.lookFrom);
    std::int64_t confirmed, done;
    if (nextStart(u.rx, u.fromHost, format, INT64_MAX, confirmed, done))
        avr_cycle_timer_register(u.avr, avr_cycle_count_t(std::max<std::int64_t>(1, done - now)), receiverDue, &u);
}

avr_cycle_count_t receiverDue(avr_t *, avr_cycle_count_t, void *param)
{
    receive(*static_cast<Usart *>(param));
    return 0;
}

// Reading UDR0 takes the first frame; the shift register's moves up unless a start bit has
// come since, which was overwriting it.
uint8_t readUdr(avr_t *avr, avr_io_addr_t addr, void *param)
{
    Usart &u = *static_cast<Usart *>(param);
    if (!u.held) return avr->data[addr];
    const std::uint8_t data = u.fifo[0].data;
    u.fifo[0] = u.fifo[1];
    u.held--;
    if (u.shiftFull) {
        u.shiftFull = false;
        std::int64_t confirmed, done;
        if (nextStart(u.rx, u.fromHost, usartFormat(avr->data), u.clock->cycles(), confirmed, done)) {
            u.lost = true;
            u.result->overruns++;
        } else {
            u.fifo[u.held++] = u.shift;
        }
    }
    showHead(u);
    avr->data[addr] = data;
    return data;
}

// Switching the receiver off empties it; switched on, it looks for a start bit from now on.
void writeUcsrb(avr_t *avr, avr_io_addr_t addr, uint8_t v, void *param)
{
    Usart &u = *static_cast<Usart *>(param);
    const bool was = avr->data[addr] & RXEN0, interrupts = avr->data[addr] & RXCIE0;
    u.ucsrbWrite(avr, addr, v, u.ucsrbParam);
    // UDRE0 stands while the transmit buffer is empty, whatever TXEN0 is; simavr clears it when
    // the transmitter is switched off and never sets it again.
    if (u.port->tx_cnt == 0) avr_raise_interrupt(avr, &u.port->udrc);
    const bool is = v & RXEN0;
    if (was && !is) flushReceiver(u);
    if (!was && is) u.rx.lookFrom = u.clock->cycles();
    if (!interrupts && (v & RXCIE0)) showHead(u);  // a frame already waiting interrupts now
}

// The transmitter: each byte goes out on the line in the frame the registers set.
void onUart(struct avr_irq_t *, uint32_t value, void *param)
{
    Usart &u = *static_cast<Usart *>(param);
    const SerialFormat format = usartFormat(u.avr->data);
    wireSend(u.toHost, format, std::uint8_t(value), u.clock->cycles());
    // simavr paces the transmitter at a frame it counts with a parity bit always
    u.port->cycles_per_byte = avr_cycle_count_t(format.bitCycles() * format.frameBits());
}

void attachUsart(Usart &u, avr_t *avr)
{
    u.avr = avr;
    u.port = uartOf(avr);
    // The bytes come to us rather than to simavr's standard output, and no polling of the
    // status register sleeps: the pacing is ours.
    std::uint32_t flags = 0;
    avr_ioctl(avr, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
    flags &= ~(AVR_UART_FLAG_STDIO | AVR_UART_FLAG_POLL_SLEEP);
    avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT), onUart, &u);
    auto &udr = avr->io[AVR_DATA_TO_IO(UDR0)].r;
    udr.c = readUdr;
    udr.param = &u;
    auto &ucsrb = avr->io[AVR_DATA_TO_IO(UCSR0B)].w;
    u.ucsrbWrite = ucsrb.c;
    u.ucsrbParam = ucsrb.param;
    ucsrb.c = writeUcsrb;
    ucsrb.param = &u;
}

// ---- the bootloader -------------------------------------------------------------------------

// optiboot's own settings: 115200 baud with U2X (UBRR0 16), 8N1.
const SerialFormat BOOTLOADER_FORMAT = {};
constexpr std::uint8_t CRC_EOP = 0x20, STK_INSYNC = 0x14, STK_OK = 0x10;

// The MCU held in reset or running its bootloader; the sketch starts at sketchAt.
struct Hold {
    std::int64_t until = 0;      // held in reset (the start-up time) until then
    bool bootloader = false;     // then optiboot runs, until its watchdog fires
    std::int64_t flashesEnd = 0, watchdog = 0;
    bool command = false;        // a command byte came; the next must be CRC_EOP
    bool ending = false;         // the watchdog is set to 16 ms: nothing more is taken
    std::vector<Received> early; // taken during the flashes, read after them
    std::int64_t sketchAt() const { return bootloader ? watchdog + toCycles(START_UP_SECONDS) : until; }
};

void bootloaderByte(Hold &h, Usart &u, const Received &r, std::int64_t at)
{
    if (h.ending) return;
    if (!r.framingError) h.watchdog = at + toCycles(1.0);  // getch() resets the watchdog
    if (!h.command) {
        h.command = true;
        return;
    }
    h.command = false;
    if (r.data != CRC_EOP) {
        h.watchdog = at + toCycles(0.016);
        h.ending = true;
        return;
    }
    wireSend(u.toHost, BOOTLOADER_FORMAT, STK_INSYNC, at);
    wireSend(u.toHost, BOOTLOADER_FORMAT, STK_OK, at);
}

// What the bootloader's USART takes from the host meanwhile; before it runs, nothing listens.
void bootloaderStep(Hold &h, Usart &u, std::int64_t now)
{
    if (!h.bootloader || now < h.until) {
        u.rx.lookFrom = std::max(u.rx.lookFrom, now);
        return;
    }
    u.rx.lookFrom = std::max(u.rx.lookFrom, h.until);
    for (Received r; receiveNext(u.rx, u.fromHost, BOOTLOADER_FORMAT, now, r);) {
        if (r.done >= h.watchdog) break;  // reset by then: nobody reads the USART
        if (r.done < h.flashesEnd) {
            if (h.early.size() < 3) h.early.push_back(r);  // two in the FIFO, one in the shift register
        } else {
            bootloaderByte(h, u, r, r.done);
        }
    }
    if (now >= h.flashesEnd && !h.early.empty()) {
        for (const Received &r : h.early) bootloaderByte(h, u, r, h.flashesEnd);
        h.early.clear();
    }
    wirePrune(u.fromHost, u.rx.lookFrom);
}

// ---- the board ------------------------------------------------------------------------------

struct Board {
    const SimOptions *options;
    SimResult *result;
    Clock *clock;
};

void onLed(struct avr_irq_t *, uint32_t value, void *param)
{
    Board &b = *static_cast<Board *>(param);
    const bool on = value & 1;
    if (b.result->led.empty() ? on : b.result->led.back().on != on) b.result->led.push_back({b.clock->now(), on});
}

void noSleep(avr_t *, avr_cycle_count_t) {}

void quietLogger(avr_t *, const int level, const char *format, va_list ap)
{
    if (level <= LOG_ERROR) std::vfprintf(stderr, format, ap);
}

}  // namespace

void bno055Quantize(Quatd q, std::int16_t raw[4])
{
    const double v[4] = {q.w, q.x, q.y, q.z};
    for (int i = 0; i < 4; i++) raw[i] = clamp16(v[i] * 16384.0);
}

bool simRun(const SimOptions &options, SimResult &result)
{
    // simavr's notes ("Loaded ... .text") would land on the standard output we share with the
    // program under test; its errors still go to standard error.
    avr_global_logger_set(quietLogger);
    elf_firmware_t firmware;
    std::memset(&firmware, 0, sizeof firmware);
    if (elf_read_firmware(options.elf.c_str(), &firmware) != 0) {
        result.error = "cannot read " + options.elf;
        return false;
    }
    std::strcpy(firmware.mmcu, "atmega328p");
    firmware.frequency = FREQUENCY;
    avr_t *avr = avr_make_mcu_by_name(firmware.mmcu);
    if (!avr) {
        result.error = "simavr knows no atmega328p";
        return false;
    }
    avr_init(avr);
    avr_load_firmware(avr, &firmware);
    avr->sleep = noSleep;  // SLEEP only fast-forwards; pacing is ours
    Clock clock;
    clock.avr = avr;
    Board board = {&options, &result, &clock};
    Usart usart;
    usart.clock = &clock;
    usart.result = &result;
    attachUsart(usart, avr);
    avr_irq_t *led = avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ('B'), LED_PIN);
    avr_irq_register_notify(led, onLed, &board);

    Sensor sensor;
    sensor.kind = options.sensor;
    sensor.options = &options;
    sensor.clock = &clock;
    sensor.address = std::uint8_t((options.sensor == SENSOR_BNO055 ? 0x28 : 0x68) + (options.addressPinHigh ? 1 : 0));
    sensor.result = &result;
    sensor.stuckClocks = options.fault == FAULT_STUCK_SDA ? STUCK_CLOCKS : options.fault == FAULT_HELD_SDA ? -1 : 0;
    resetRegisters(sensor);
    sensor.sda = avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ('C'), SDA_PIN);
    driveSda(sensor);
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ('C'), SCL_PIN), onScl, &sensor);

    static const char *names[2] = {"twi.in", "twi.out"};
    Bus bus = {&sensor, avr_alloc_irq(&avr->irq_pool, 0, 2, names)};
    avr_connect_irq(bus.irq + TWI_IRQ_INPUT, avr_io_getirq(avr, AVR_IOCTL_TWI_GETIRQ(0), TWI_IRQ_INPUT));
    avr_connect_irq(avr_io_getirq(avr, AVR_IOCTL_TWI_GETIRQ(0), TWI_IRQ_OUTPUT), bus.irq + TWI_IRQ_OUTPUT);
    avr_irq_register_notify(bus.irq + TWI_IRQ_OUTPUT, onTwi, &bus);
    auto &twcr = avr->io[AVR_DATA_TO_IO(TWCR)].w;
    Gate gate = {twcr.c, twcr.param, &sensor};
    twcr.c = gatedTwcr;
    twcr.param = &gate;

    // The MCU's registers back to their reset values, the sketch's time running on.
    const auto restartMcu = [&] {
        const std::int64_t at = clock.cycles();
        avr_reset(avr);
        clock.base = at - std::int64_t(avr->cycle);  // some simavr versions count from 0 again
        avr_raise_irq(led, 0);                       // the reset cleared PORTB without a word
        flushReceiver(usart);
        driveSda(sensor);                            // and the pins' outside levels
    };
    // A reset by the pin (DTR, or --reset-at): the sensor keeps its power and, caught sending,
    // holds SDA; the bootloader runs after the start-up time.
    const auto resetMcu = [&](Hold &hold) {
        result.resets.push_back(clock.now());
        if (sensor.selected && sensor.reading && sensor.stuckClocks == 0) sensor.stuckClocks = STUCK_CLOCKS;
        restartMcu();
        sensor.selected = false;
        hold = Hold();
        hold.until = clock.cycles() + toCycles(START_UP_SECONDS);
        hold.bootloader = true;
        const std::int64_t flash = toCycles(1.0 / 16);
        hold.flashesEnd = hold.until + 6 * flash;
        hold.watchdog = hold.flashesEnd + toCycles(1.0);
        for (int i = 0; i < 3; i++) {
            result.led.push_back({double(hold.until + 2 * i * flash) / FREQUENCY, true});
            result.led.push_back({double(hold.until + (2 * i + 1) * flash) / FREQUENCY, false});
        }
    };

    // At power-on the bootloader starts the sketch at once: only a reset by its pin waits.
    Hold hold;
    hold.until = toCycles(START_UP_SECONDS);
    HostLine host;
    std::vector<std::uint8_t> written;
    const auto start = std::chrono::steady_clock::now();
    double nextCheck = 0;
    while (clock.now() < options.seconds) {
        const std::int64_t cycles = clock.cycles();
        if (cycles < hold.sketchAt()) {
            clock.base += toCycles(0.001);
            bootloaderStep(hold, usart, clock.cycles());
            if (clock.cycles() >= hold.sketchAt()) {
                restartMcu();  // the start-up after power-on or the watchdog's reset: the sketch runs
                hold = Hold();
            }
        } else {
            const int state = avr_run(avr);
            if (state == cpu_Done || state == cpu_Crashed) {
                result.error = state == cpu_Crashed ? "the simulated MCU crashed" : "the simulated MCU stopped";
                break;
            }
        }
        const bool late = options.resetAt >= 0 && !bus.resetAtDone && clock.now() >= options.resetAt + 0.1;
        if (bus.resetDue || late) {
            bus.resetDue = false;
            bus.resetAtDone = true;
            resetMcu(hold);
        }
        if (clock.now() < nextCheck) continue;
        nextCheck = clock.now() + 0.001;  // every simulated millisecond
        const std::int64_t now = clock.cycles();
        if (options.pollHost) {
            const bool dtr = host.dtr;
            written.clear();
            options.pollHost(clock.now(), host, written);
            if (host.dtr && !dtr) resetMcu(hold);
            const SerialFormat format = host.known ? usbSerialFormat(host) : usartFormat(avr->data);
            for (std::uint8_t b : written) wireSend(usart.fromHost, format, b, now);
            if (!written.empty() && now >= hold.sketchAt()) receive(usart);
        }
        const SerialFormat hostFormat = usbSerialFormat(host);
        for (Received r; host.known ? receiveNext(usart.hostRx, usart.toHost, hostFormat, now, r)
                                    : receiveAsSent(usart.toHost, now, r);) {
            if (host.open && options.onByte) options.onByte(r.data, double(r.done) / FREQUENCY);
            if (!host.known) usart.hostRx.lookFrom = r.done;
        }
        if (host.known) wirePrune(usart.toHost, usart.hostRx.lookFrom);
        if (options.stop && options.stop()) break;
        if (options.paced) std::this_thread::sleep_until(start + std::chrono::nanoseconds(std::int64_t(clock.now() * 1e9)));
    }
    result.simulated = clock.now();
    result.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.externalClock = options.sensor == SENSOR_BNO055 && options.crystal && (sensor.regs[0x3F] & 0x80);
    avr_terminate(avr);
    return result.error.empty();
}
