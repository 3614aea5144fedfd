// A sketch's image run on a simulated ATmega328P at 16 MHz (Debian's simavr), with a simulated
// I2C sensor moved through a scripted motion, and the UART's bytes and the LED (PB5) handed
// back.
//
// The board is avrsim.cpp (reset, bootloader, the run), usart.cpp and serial_line.cpp (the line
// to the host), i2c_bus.cpp (the bus and its faults); each chip a file of its own (chip.h).
// The sensors follow their datasheets where a sketch can get them wrong, and are as unkind:
//   BNO055 at 0x28 (0x29 with COM3/ADR high): CHIP_ID 0xA0 and the other id registers,
//     PAGE_ID (page 1 holds the sensors' configuration and hides page 0's registers: CHIP_ID
//     reads 0 there and OPR_MODE cannot be written), OPR_MODE, PWR_MODE, SYS_TRIGGER
//     (write-only, as the public register tables mark it: it reads 0; RST_SYS reboots,
//     CLK_SEL takes the board's crystal in CONFIG mode only), SYS_CLK_STATUS (ST_MAIN_CLK 1
//     for 10 ms after a clock change), UNIT_SEL, SYS_STATUS, CALIB_STAT; the quaternion
//     registers 0x20..0x27 (signed, LSB first, 1 = 2^14). It does not answer during its
//     650 ms boot, after power-on or a power cycle. A mode switch takes 19 ms into CONFIG
//     and 7 ms out of it, and any write during a switch is lost; configuration registers
//     take writes only in CONFIG mode, and CONFIG resets all output data to zero. Entering a
//     fusion mode zeroes the quaternion, which stays zero until the first fused result, one
//     magnetometer period (20 Hz in the fusion modes) after the switch; then it is refreshed
//     at 100 Hz. CALIB_STAT rises with the motion while fusing: the gyroscope once the board
//     has lain still (a level each 0.5 s), the accelerometer with each new still pose (a
//     level per two poses held 0.5 s, 40 degrees apart), the magnetometer with the earth's
//     field seen from new directions, 25 degrees apart, while turning at 10 to 200 deg/s
//     (level 1 from 4, 2 from 8 and 3 from 12 of them, the last two only when they spread
//     about more than one axis: a turn about one axis, or shaking, never gets past 1), the
//     system with the lower of the gyroscope and the magnetometer. Until the magnetometer is
//     calibrated the fused heading is off by 12 degrees per missing level. The chip keeps
//     its mode, page and calibration across an MCU reset.
//   MPU-6050 family at 0x68 (0x69 with AD0 high): WHO_AM_I (0x68, or any chosen value),
//     PWR_MGMT_1 (0x40 at reset: asleep, DEVICE_RESET), SMPLRT_DIV and CONFIG (DLPF_CFG:
//     a 1 kHz internal rate, 8 kHz with the filter off, and the filter's delay from the
//     datasheet's table: the gyroscope through a first-order filter of that time constant,
//     the accelerometer delayed by it), GYRO_CONFIG and ACCEL_CONFIG (full scales, readings clip there),
//     INT_PIN_CFG (INT_RD_CLEAR), INT_ENABLE (DATA_RDY_EN), INT_STATUS (DATA_RDY_INT, set by
//     each new sample when enabled, cleared by reading it), ACCEL_XOUT_H..GYRO_ZOUT_L
//     (signed, MSB first, a burst read is one sample), TEMP_OUT. A sample clock 1% fast;
//     offsets and scale errors within the datasheet's tolerances (zero-rate output +-20
//     deg/s, sensitivity +-3%, zero-g +-50 mg on X and Y and +-80 mg on Z); the zero-rate
//     output wanders by about 0.8 deg/s over a quarter of an hour as the die's temperature
//     (TEMP_OUT) swings by 4 degrees; after waking, the gyroscope's zero-rate output settles
//     to 1 deg/s of final in 30 ms. It answers from 100 ms after power-on or a power cycle,
//     asleep.
//   Both feel where the sensor sits: off the point the board turns about (a motion file's
//     lever), the accelerometer reads the centripetal and tangential acceleration too, as
//     its own low-pass filter passes them; the BNO055's linear acceleration shows them.
//   Bus faults: no sensor, a sensor that now and then does not acknowledge its address,
//     SDA held low: by a sensor caught mid-byte (it lets go after 7 clocks on SCL, as when
//     an MCU reset cuts a read short; every simulated reset does) or for good; from a chosen
//     time, the sensor's power lost for a while, or the sensor unplugged and plugged back
//     holding SDA. While SDA is low the TWI cannot send a START; while TWEN is set the TWI
//     owns both pins, and pulses the port makes reach neither line. SDA and SCL have the
//     breakout's pull-ups.
//   The BNO055's other outputs as its register map lays them out, each signed and LSB first,
//     in the units UNIT_SEL picks: accelerometer (0x08), magnetometer (0x0E), gyroscope
//     (0x14), Euler angles heading, roll, pitch (0x1A; 16 a degree or 900 a radian), linear
//     acceleration (0x28), gravity (0x2E; 100 a m/s^2 or 1 a mg) and temperature (0x34; 1 a
//     degree C or 2 degrees F a count). The Euler angles come from the fused quaternion as
//     intrinsic turns about Z, then Y (roll, +-90), then X (pitch, +-180), heading growing
//     clockwise seen from above (0 to 360), pitch's sign turned in the Android format that
//     UNIT_SEL's reset value 0x80 selects (datasheet 3.6.2, table 3-13; Bosch Sensortec's
//     forum on the order). The raw sensors read in any mode that runs them, the fused
//     outputs in the fusion modes only.
//   The Uno around the MCU: at power-on the sketch starts after the 65 ms start-up time of
//     its fuses (CKSEL 1111, SUT 11); a rise of DTR (the host opening the port) resets it,
//     and its bootloader (optiboot, as Debian's arduino-core-avr carries it) starts 65 ms
//     later, flashes the LED three times (1/16 s on, 1/16 s off), then waits a second for an
//     upload before a watchdog reset starts the sketch, 65 ms on. Each byte the bootloader
//     receives without a framing error restarts that second; the second byte of a command
//     that is not its end (0x20) ends the wait within 16 ms; a command and its 0x20 get
//     0x14 0x10. The STK500 commands themselves are not served, and what the bootloader
//     receives never reaches the sketch. The line to the host is serial_line.h's; the
//     MCU's receiver keeps two frames in its FIFO and a third in its shift register, and
//     loses that one (DOR on the next) when yet another start bit comes (datasheet, USART
//     "Receive Error Flags"). An MCU reset keeps the sensor powered.
// Not simulated: the other registers (they read as written, or 0), the FIFO, the DMP,
// clock stretching, the accelerometer filter's smoothing (only its delay, and the lever's
// acceleration through it), the MPU-6500's separate accelerometer filter, magnetic
// disturbances, the crystal's effect on accuracy, the BNO055's page-1 settings' effects, a
// board that moves without turning.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "motion.h"
#include "serial_line.h"

enum SensorKind { SENSOR_BNO055, SENSOR_MPU6050 };
enum BusFault {
    FAULT_NONE,
    FAULT_ABSENT,
    FAULT_NACK,
    FAULT_STUCK_SDA,
    FAULT_HELD_SDA,
    FAULT_POWER_CYCLE,  // at faultAt the sensor loses its power for faultFor
    FAULT_HOT_PLUG,     // at faultAt it is unplugged for faultFor, and plugged back holding SDA
    FAULT_PAGE_1,       // the BNO055 left on register page 1 by other firmware
};

// The simulated MPU-6050's errors, per axis.
constexpr double MPU_GYRO_BIAS[3] = {4.2, -3.1, 1.6};  // deg/s
constexpr double MPU_GYRO_SCALE[3] = {1.012, 0.985, 1.02};
constexpr double MPU_ACCEL_OFFSET[3] = {0.025, -0.018, 0.04};  // g
constexpr double MPU_ACCEL_SCALE[3] = {1.015, 0.98, 1.01};
constexpr double BNO055_BOOT_SECONDS = 0.65;
constexpr double START_UP_SECONDS = 0.065;  // the fuses' delay after any reset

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
    double faultAt = 3, faultFor = 0.5;  // seconds: when a power cycle or a hot-plug comes, how long it lasts
    double wanderPace = 1;               // how fast the MPU-6050's zero-rate output wanders: 1 is a desk's
    double resetAt = -1;                 // an MCU reset then (the sensor keeps its power); below 0: none
    bool crystal = false;                // the BNO055's board carries a 32.768 kHz crystal
    // Each byte the host's end of the line received (at its speed, see HostLine), when its
    // stop bit was sampled. Without pollHost the host takes every byte as it was sent.
    std::function<void(std::uint8_t byte, double time)> onByte;
    // Asked each simulated millisecond for the host's end of the line and the bytes it wrote
    // since (they go out at its speed from then on).
    std::function<void(double now, HostLine &line, std::vector<std::uint8_t> &written)> pollHost;
    std::function<bool()> stop;  // polled now and then; true ends the run early
};

struct SimResult {
    std::string error;
    double simulated = 0;              // seconds
    double wall = 0;                   // seconds
    std::vector<ServedSample> served;  // every burst read of the data registers
    std::vector<LedEdge> led;          // every change of the LED
    std::vector<double> resets;        // when the MCU was reset (DTR, --reset-at)
    long overruns = 0;                 // frames the MCU's receiver lost
    long pushPullHigh = 0;             // times the MCU drove SDA or SCL high, not open-drain
    long busClocks = 0;                // falls of SCL the port (not the TWI) put on the line
    long i2cNacks = 0;                 // addresses the sensor did not acknowledge
    bool externalClock = false;        // BNO055: running on the board's crystal at the end
};

// False with result.error when the image cannot be loaded.
bool simRun(const SimOptions &options, SimResult &result);

// The MPU-6050's zero-rate output on an axis at t, deg/s: it wanders (at pace 1, a desk's).
double mpuZeroRate(int axis, double t, double pace = 1);

// The BNO055's registers for an orientation: each component times 2^14, rounded.
void bno055Quantize(Quatd q, std::int16_t raw[4]);
