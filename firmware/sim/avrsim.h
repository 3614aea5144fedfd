// A sketch's image run on a simulated ATmega328P at 16 MHz (Debian's simavr), with a simulated
// I2C sensor moved through a scripted motion, and the UART's bytes and the LED (PB5) handed
// back.
//
// The sensors follow their datasheets where a sketch can get them wrong:
//   BNO055 at 0x28 (0x29 with COM3/ADR high): CHIP_ID 0xA0 and the other id registers,
//     PAGE_ID, OPR_MODE, PWR_MODE, SYS_TRIGGER (RST_SYS reboots, CLK_SEL in CONFIG mode only),
//     UNIT_SEL, SYS_STATUS, CALIB_STAT; the quaternion registers 0x20..0x27 (signed, LSB
//     first, 1 = 2^14). It does not answer during its 650 ms boot. A mode switch takes 19 ms
//     into CONFIG and 7 ms out of it, and any write during a switch is lost; configuration
//     registers take writes only in CONFIG mode. Entering a fusion mode zeroes the
//     quaternion, which stays zero until the first fused result, one magnetometer period
//     (20 Hz in the fusion modes) after the switch; then it is refreshed at 100 Hz.
//     CALIB_STAT rises with the motion while fusing: the gyroscope once the board has lain
//     still (a level each 0.5 s), the accelerometer with each new still pose (a level per
//     two poses held 0.5 s, 40 degrees apart), the magnetometer with turning at 10 to
//     200 deg/s (a level per 120 degrees turned), the system with the lower of the
//     gyroscope and the magnetometer. Until the magnetometer is calibrated the fused
//     heading is off by 12 degrees per missing level. The chip keeps its mode and its
//     calibration across an MCU reset.
//   MPU-6050 family at 0x68 (0x69 with AD0 high): WHO_AM_I (0x68, or any chosen value),
//     PWR_MGMT_1 (0x40 at reset: asleep, DEVICE_RESET), SMPLRT_DIV and CONFIG (DLPF_CFG:
//     a 1 kHz internal rate, 8 kHz with the filter off, and the filter's delay from the
//     datasheet's table: the gyroscope through a first-order filter of that time constant,
//     the accelerometer delayed by it), GYRO_CONFIG and ACCEL_CONFIG (full scales, readings clip there),
//     INT_PIN_CFG (INT_RD_CLEAR), INT_ENABLE (DATA_RDY_EN), INT_STATUS (DATA_RDY_INT, set by
//     each new sample when enabled, cleared by reading it), ACCEL_XOUT_H..GYRO_ZOUT_L
//     (signed, MSB first, a burst read is one sample). A sample clock 1% fast; offsets and
//     scale errors within the datasheet's tolerances (zero-rate output +-20 deg/s,
//     sensitivity +-3%, zero-g +-50 mg on X and Y and +-80 mg on Z); after waking, the
//     gyroscope's zero-rate output settles to 1 deg/s of final in 30 ms. It answers from
//     100 ms after power-on.
//   Bus faults: no sensor, a sensor that now and then does not acknowledge its address,
//     and SDA held low: by a sensor caught mid-byte (it lets go after 7 clocks on SCL, as
//     when an MCU reset cuts a read short; every simulated reset does) or for good. While
//     SDA is low the TWI cannot send a START. SDA and SCL have the breakout's pull-ups.
//   An MCU reset keeps the sensor powered; the Uno's bootloader then flashes the LED three
//     times and waits about a second before the sketch starts.
// Not simulated: the other registers (they read as written, or 0), the FIFO, the DMP,
// clock stretching, the accelerometer filter's smoothing (only its delay), the MPU-6500's
// separate accelerometer filter, magnetic disturbances, the crystal's effect on accuracy.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "motion.h"

enum SensorKind { SENSOR_BNO055, SENSOR_MPU6050 };
enum BusFault { FAULT_NONE, FAULT_ABSENT, FAULT_NACK, FAULT_STUCK_SDA, FAULT_HELD_SDA };

// The simulated MPU-6050's errors, per axis.
constexpr double MPU_GYRO_BIAS[3] = {4.2, -3.1, 1.6};          // deg/s
constexpr double MPU_GYRO_SCALE[3] = {1.012, 0.985, 1.02};
constexpr double MPU_ACCEL_OFFSET[3] = {0.025, -0.018, 0.04};  // g
constexpr double MPU_ACCEL_SCALE[3] = {1.015, 0.98, 1.01};
constexpr double BNO055_BOOT_SECONDS = 0.65;
constexpr double BOOTLOADER_SECONDS = 1.375;  // three flashes of 1/8 s, then 1 s for an upload

// One burst read of the sensor's data registers by the sketch, as the registers held them:
// the BNO055's quaternion (from 0x20) or the MPU-6050's accelerometer, temperature and
// gyroscope (from 0x3B).
struct ServedSample {
    double time;          // the instant the data stand for, simulated seconds
    long index;           // the output's number: BNO055 since the switch into fusion mode
    std::int16_t raw[7];  // w, x, y, z; or ax, ay, az, temperature, gx, gy, gz
    std::uint8_t calib;   // BNO055: CALIB_STAT then
};

struct LedEdge {
    double time;
    bool on;
};

struct SimOptions {
    std::string elf;
    SensorKind sensor = SENSOR_BNO055;
    Motion motion = scriptedMotion();
    double seconds = 0;  // simulated time to run
    bool paced = false;  // at the speed of the wall clock instead of as fast as possible
    int whoAmI = 0x68;   // MPU-6050 family: what WHO_AM_I reads
    bool addressPinHigh = false;
    BusFault fault = FAULT_NONE;
    double resetAt = -1;   // an MCU reset then (the sensor keeps its power); below 0: none
    bool crystal = false;  // the BNO055's board carries a 32.768 kHz crystal
    std::function<void(std::uint8_t byte, double time)> onByte;  // each byte the UART sent
    std::function<bool()> stop;  // polled now and then; true ends the run early
};

struct SimResult {
    std::string error;
    double simulated = 0;  // seconds
    double wall = 0;       // seconds
    std::vector<ServedSample> served;  // every burst read of the data registers
    std::vector<LedEdge> led;          // every change of the LED
    std::vector<double> resets;        // when the MCU was reset
    long i2cNacks = 0;     // addresses the sensor did not acknowledge
    bool externalClock = false;  // BNO055: running on the board's crystal at the end
};

// False with result.error when the image cannot be loaded.
bool simRun(const SimOptions &options, SimResult &result);

// The BNO055's registers for an orientation: each component times 2^14, rounded.
void bno055Quantize(Quatd q, std::int16_t raw[4]);
