// A sketch's image run on a simulated ATmega328P at 16 MHz (Debian's simavr), with a simulated
// I2C sensor moved through a scripted motion, and the UART's bytes handed to a callback.
//
// The sensors follow their datasheets' register maps as far as the sketches and a careful
// driver need them:
//   BNO055 at 0x28: CHIP_ID (0xA0) and the other id registers, PAGE_ID, OPR_MODE, PWR_MODE,
//     SYS_TRIGGER, UNIT_SEL; the quaternion registers 0x20..0x27 (signed, LSB first,
//     1 = 2^14) hold the fusion output, refreshed at 100 Hz, only in a fusion mode and from
//     7 ms after the switch into it. The chip does not answer during its 650 ms boot.
//   MPU-6050 at 0x68: WHO_AM_I (0x68), PWR_MGMT_1 (0x40 at reset: asleep, data registers
//     frozen), SMPLRT_DIV, CONFIG, GYRO_CONFIG and ACCEL_CONFIG (full-scale ranges honoured),
//     ACCEL_XOUT_H..GYRO_ZOUT_L (signed, MSB first), latched at the start of each read so a
//     burst read is one sampling instant. The gyroscope carries a constant bias and a small
//     deterministic noise.
// Not simulated: the other registers (they read as written, or 0), interrupts, the FIFO,
// the DMP, calibration status, clock stretching.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "motion.h"

enum SensorKind { SENSOR_BNO055, SENSOR_MPU6050 };

// The gyroscope bias the simulated MPU-6050 reports, in deg/s.
constexpr double MPU_GYRO_BIAS[3] = {1.8, -1.1, 0.7};
constexpr double BNO055_BOOT_SECONDS = 0.65;

// One burst read of the sensor's data registers by the sketch, as the registers held them:
// the BNO055's quaternion (from 0x20) or the MPU-6050's accelerometer, temperature and
// gyroscope (from 0x3B).
struct ServedSample {
    double time;          // the instant the data stand for, simulated seconds
    long index;           // BNO055: fusion output number since the switch into fusion mode
    std::int16_t raw[7];  // w, x, y, z; or ax, ay, az, temperature, gx, gy, gz
};

struct SimOptions {
    std::string elf;
    SensorKind sensor = SENSOR_BNO055;
    Motion motion = scriptedMotion();
    double seconds = 0;  // simulated time to run
    bool paced = false;  // at the speed of the wall clock instead of as fast as possible
    std::function<void(std::uint8_t byte, double time)> onByte;  // each byte the UART sent
    std::function<bool()> stop;  // polled now and then; true ends the run early
};

struct SimResult {
    std::string error;
    double simulated = 0;  // seconds
    double wall = 0;       // seconds
    std::vector<ServedSample> served;  // every burst read of the data registers
    long i2cNacks = 0;     // addresses the sensor did not acknowledge
};

// False with result.error when the image cannot be loaded.
bool simRun(const SimOptions &options, SimResult &result);

// The BNO055's registers for an orientation: each component times 2^14, rounded.
void bno055Quantize(Quatd q, std::int16_t raw[4]);
