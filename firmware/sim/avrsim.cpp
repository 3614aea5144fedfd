#include "avrsim.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <thread>

extern "C" {
#include <simavr/avr_twi.h>
#include <simavr/avr_uart.h>
#include <simavr/sim_avr.h>
#include <simavr/sim_elf.h>
}

namespace {

constexpr std::uint32_t FREQUENCY = 16000000;

struct Sensor {
    SensorKind kind;
    const Motion *motion;
    std::uint8_t address;  // 7-bit
    std::uint8_t regs[256];
    std::uint8_t pointer = 0;
    bool selected = false, pointerSet = false;
    double modeSince = 0;  // BNO055: when OPR_MODE was last written
    std::uint32_t noise = 12345;
    avr_t *avr = nullptr;
    avr_irq_t *irq = nullptr;
    SimResult *result = nullptr;
};

double now(const Sensor &s) { return double(s.avr->cycle) / FREQUENCY; }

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

void resetRegisters(Sensor &s)
{
    std::memset(s.regs, 0, sizeof s.regs);
    if (s.kind == SENSOR_BNO055) {
        s.regs[0x00] = 0xA0;  // CHIP_ID
        s.regs[0x01] = 0xFB;  // ACC_ID
        s.regs[0x02] = 0x32;  // MAG_ID
        s.regs[0x03] = 0x0F;  // GYR_ID
        s.regs[0x3B] = 0x80;  // UNIT_SEL: Android orientation
    } else {
        s.regs[0x6B] = 0x40;  // PWR_MGMT_1: asleep
        s.regs[0x75] = 0x68;  // WHO_AM_I
    }
}

bool bnoFusing(const Sensor &s)
{
    const std::uint8_t mode = s.regs[0x3D] & 0x0F;
    return mode >= 0x08;  // IMU, COMPASS, M4G, NDOF_FMC_OFF, NDOF
}

// What a read starting now sees.
void latch(Sensor &s)
{
    const double t = now(s);
    if (s.kind == SENSOR_BNO055) {
        const double first = s.modeSince + 0.007;
        if (!bnoFusing(s) || t < first) return;
        const long k = long(std::floor((t - first) / 0.01));
        const double at = first + k * 0.01;
        std::int16_t raw[4];
        bno055Quantize(motionOrientation(*s.motion, at), raw);
        for (int i = 0; i < 4; i++) {
            s.regs[0x20 + 2 * i] = std::uint8_t(std::uint16_t(raw[i]));
            s.regs[0x21 + 2 * i] = std::uint8_t(std::uint16_t(raw[i]) >> 8);
        }
        if (s.pointer == 0x20) s.result->served.push_back({at, k, {raw[0], raw[1], raw[2], raw[3], 0, 0, 0}});
        return;
    }
    if (s.regs[0x6B] & 0x40) return;  // asleep: the data registers keep what they had
    const double at = std::floor(t * 1000.0) / 1000.0;  // 1 kHz internal rate
    const Quatd q = motionOrientation(*s.motion, at);
    const double up[3] = {0, 0, 1};
    double g[3];
    quatRotateInverse(q, up, g);  // at rest the accelerometer reads +1 g along the world's up
    double rate[3];
    motionRate(*s.motion, at, rate);
    const double accelLsb = 16384.0 / double(1 << ((s.regs[0x1C] >> 3) & 3));
    const double gyroLsb = 131.0 / double(1 << ((s.regs[0x1B] >> 3) & 3));
    for (int i = 0; i < 3; i++) {
        put16be(s.regs + 0x3B + 2 * i, clamp16((g[i] + 0.002 * noise(s)) * accelLsb));
        const double dps = rate[i] * 180.0 / M_PI + MPU_GYRO_BIAS[i] + 0.05 * noise(s);
        put16be(s.regs + 0x43 + 2 * i, clamp16(dps * gyroLsb));
    }
    put16be(s.regs + 0x41, clamp16((25.0 - 36.53) * 340.0));  // 25 degrees C
    if (s.pointer == 0x3B) {
        ServedSample served = {at, 0, {}};
        for (int i = 0; i < 7; i++) served.raw[i] = std::int16_t((s.regs[0x3B + 2 * i] << 8) | s.regs[0x3C + 2 * i]);
        s.result->served.push_back(served);
    }
}

bool writable(const Sensor &s, std::uint8_t reg)
{
    if (s.kind == SENSOR_BNO055) {
        if (reg == 0x3D || reg == 0x07) return true;
        // the rest of the configuration only in config mode
        return (reg == 0x3B || reg == 0x3E || reg == 0x3F || reg == 0x40 || reg == 0x41 || reg == 0x42) &&
               !bnoFusing(s);
    }
    return !(reg >= 0x3B && reg <= 0x60) && reg != 0x75;
}

void writeRegister(Sensor &s, std::uint8_t reg, std::uint8_t value)
{
    if (!writable(s, reg)) return;
    if (s.kind == SENSOR_MPU6050 && reg == 0x6B && (value & 0x80)) {  // DEVICE_RESET
        resetRegisters(s);
        return;
    }
    s.regs[reg] = value;
    if (s.kind == SENSOR_BNO055 && reg == 0x3D) s.modeSince = now(s);
}

void answer(Sensor &s, std::uint8_t msg, std::uint8_t data)
{
    avr_raise_irq(s.irq + TWI_IRQ_INPUT, avr_twi_irq_msg(msg, std::uint8_t(s.address << 1), data));
}

void onTwi(struct avr_irq_t *, uint32_t value, void *param)
{
    Sensor &s = *static_cast<Sensor *>(param);
    avr_twi_msg_irq_t v;
    v.u.v = value;
    const std::uint8_t msg = v.u.twi.msg;
    if (msg & TWI_COND_STOP) s.selected = false;
    // simavr's master sends the address with the (repeated) start condition.
    if (msg & (TWI_COND_START | TWI_COND_ADDR)) {
        s.selected = false;
        if ((v.u.twi.addr >> 1) != s.address) return;
        if (s.kind == SENSOR_BNO055 && now(s) < BNO055_BOOT_SECONDS) {
            s.result->i2cNacks++;
            return;
        }
        s.selected = true;
        s.pointerSet = false;
        answer(s, TWI_COND_ACK, 1);
        if (v.u.twi.addr & 1) latch(s);
        return;
    }
    if (!s.selected) return;
    if (msg & TWI_COND_WRITE) {
        answer(s, TWI_COND_ACK, 1);
        if (!s.pointerSet) {
            s.pointer = v.u.twi.data;
            s.pointerSet = true;
        } else {
            writeRegister(s, s.pointer++, v.u.twi.data);
        }
    } else if (msg & TWI_COND_READ) {
        answer(s, TWI_COND_READ, s.regs[s.pointer++]);
    }
}

struct Uart {
    const SimOptions *options;
    avr_t *avr;
};

void onUart(struct avr_irq_t *, uint32_t value, void *param)
{
    Uart &u = *static_cast<Uart *>(param);
    if (u.options->onByte) u.options->onByte(std::uint8_t(value), double(u.avr->cycle) / FREQUENCY);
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

    // The UART's bytes come to us rather than to simavr's own standard output.
    std::uint32_t flags = 0;
    avr_ioctl(avr, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
    flags &= ~AVR_UART_FLAG_STDIO;
    avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
    Uart uart = {&options, avr};
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT), onUart, &uart);

    Sensor sensor;
    sensor.kind = options.sensor;
    sensor.motion = &options.motion;
    sensor.address = options.sensor == SENSOR_BNO055 ? 0x28 : 0x68;
    sensor.avr = avr;
    sensor.result = &result;
    resetRegisters(sensor);
    static const char *names[2] = {"twi.in", "twi.out"};
    sensor.irq = avr_alloc_irq(&avr->irq_pool, 0, 2, names);
    avr_connect_irq(sensor.irq + TWI_IRQ_INPUT, avr_io_getirq(avr, AVR_IOCTL_TWI_GETIRQ(0), TWI_IRQ_INPUT));
    avr_connect_irq(avr_io_getirq(avr, AVR_IOCTL_TWI_GETIRQ(0), TWI_IRQ_OUTPUT), sensor.irq + TWI_IRQ_OUTPUT);
    avr_irq_register_notify(sensor.irq + TWI_IRQ_OUTPUT, onTwi, &sensor);

    const auto start = std::chrono::steady_clock::now();
    const avr_cycle_count_t end = avr_cycle_count_t(options.seconds * FREQUENCY);
    avr_cycle_count_t nextCheck = 0;
    while (avr->cycle < end) {
        const int state = avr_run(avr);
        if (state == cpu_Done || state == cpu_Crashed) {
            result.error = state == cpu_Crashed ? "the simulated MCU crashed" : "the simulated MCU stopped";
            break;
        }
        if (avr->cycle < nextCheck) continue;
        nextCheck = avr->cycle + FREQUENCY / 1000;  // every simulated millisecond
        if (options.stop && options.stop()) break;
        if (options.paced) {
            const auto due = start + std::chrono::nanoseconds(std::int64_t(double(avr->cycle) * 1e9 / FREQUENCY));
            std::this_thread::sleep_until(due);
        }
    }
    result.simulated = double(avr->cycle) / FREQUENCY;
    result.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    avr_terminate(avr);
    return result.error.empty();
}
