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
#include <simavr/avr_uart.h>
#include <simavr/sim_avr.h>
#include <simavr/sim_elf.h>
}

namespace {

constexpr std::uint32_t FREQUENCY = 16000000;
constexpr std::uint16_t TWCR = 0xBC;
constexpr std::uint8_t TWEN = 1 << 2, TWSTA = 1 << 5, TWINT = 1 << 7;
constexpr int SDA_PIN = 4, SCL_PIN = 5;  // PC4, PC5 (A4, A5)
constexpr int LED_PIN = 5;               // PB5 (pin 13)
constexpr int STUCK_CLOCKS = 7;          // what a sensor caught mid-byte still wants

// The time that runs on across MCU resets (simavr may count cycles from 0 after each).
struct Clock {
    avr_t *avr = nullptr;
    double base = 0;
    double now() const { return base + double(avr->cycle) / FREQUENCY; }
};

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

void bnoLatch(Sensor &s, double t)
{
    calibrate(s, t);
    s.regs[0x35] = s.calibration.stat();
    s.regs[0x39] = s.fusing && t >= s.switchUntil ? 0x05 : 0x00;  // SYS_STATUS: fusion running, or idle
    if (!s.fusing || t < s.firstResult) return;
    const long k = long(std::floor((t - s.firstResult) / 0.01));
    const double at = s.firstResult + k * 0.01;
    const double vertical[3] = {0, 0, 1};
    const Quatd heading = quatAxisAngle(vertical, (3 - s.calibration.mag) * 12.0 * M_PI / 180.0);
    std::int16_t raw[4];
    bno055Quantize(quatMultiply(heading, motionOrientation(s.options->motion, at)), raw);
    for (int i = 0; i < 4; i++) {
        s.regs[0x20 + 2 * i] = std::uint8_t(std::uint16_t(raw[i]));
        s.regs[0x21 + 2 * i] = std::uint8_t(std::uint16_t(raw[i]) >> 8);
    }
    if (s.pointer == 0x20)
        s.result->served.push_back({at, k, {raw[0], raw[1], raw[2], raw[3], 0, 0, 0}, s.regs[0x35]});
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
    bool resetDue = false;  // an MCU reset waits for a read under way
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
        if (s.options->resetAt >= 0 && now(s) >= s.options->resetAt && s.result->resets.empty()) bus.resetDue = true;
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

struct Board {
    const SimOptions *options;
    SimResult *result;
    Clock *clock;
};

void onUart(struct avr_irq_t *, uint32_t value, void *param)
{
    Board &b = *static_cast<Board *>(param);
    if (b.options->onByte) b.options->onByte(std::uint8_t(value), b.clock->now());
}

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

// The UART's bytes come to us rather than to simavr's own standard output.
void takeUart(avr_t *avr)
{
    std::uint32_t flags = 0;
    avr_ioctl(avr, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
    flags &= ~AVR_UART_FLAG_STDIO;
    avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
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
    takeUart(avr);
    Clock clock;
    clock.avr = avr;
    Board board = {&options, &result, &clock};
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT), onUart, &board);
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

    const auto start = std::chrono::steady_clock::now();
    double nextCheck = 0, hold = 0;  // hold: the bootloader runs until then
    while (clock.now() < options.seconds) {
        if (clock.now() < hold) {
            clock.base += 0.001;
        } else {
            const int state = avr_run(avr);
            if (state == cpu_Done || state == cpu_Crashed) {
                result.error = state == cpu_Crashed ? "the simulated MCU crashed" : "the simulated MCU stopped";
                break;
            }
        }
        const bool late = options.resetAt >= 0 && result.resets.empty() && clock.now() >= options.resetAt + 0.1;
        if (bus.resetDue || late) {
            // Mid-read the sensor was sending a byte: it holds SDA low for the rest of it.
            if (bus.resetDue && sensor.stuckClocks == 0) sensor.stuckClocks = STUCK_CLOCKS;
            bus.resetDue = false;
            const double at = clock.now();
            result.resets.push_back(at);
            avr_reset(avr);
            clock.base = at - double(avr->cycle) / FREQUENCY;  // some simavr versions count on
            avr_raise_irq(led, 0);  // the reset cleared PORTB without a word
            takeUart(avr);
            driveSda(sensor);
            sensor.selected = false;
            hold = at + BOOTLOADER_SECONDS;
            for (int i = 0; i < 3; i++) {
                result.led.push_back({at + i * 0.125, true});
                result.led.push_back({at + i * 0.125 + 0.0625, false});
            }
        }
        if (clock.now() < nextCheck) continue;
        nextCheck = clock.now() + 0.001;  // every simulated millisecond
        if (options.stop && options.stop()) break;
        if (options.paced) std::this_thread::sleep_until(start + std::chrono::nanoseconds(std::int64_t(clock.now() * 1e9)));
    }
    result.simulated = clock.now();
    result.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.externalClock = options.sensor == SENSOR_BNO055 && options.crystal && (sensor.regs[0x3F] & 0x80);
    avr_terminate(avr);
    return result.error.empty();
}
