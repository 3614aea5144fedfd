// uno-mpu6050: an Arduino Uno with an InvenSense MPU-6050, or a register-compatible sibling or
// clone (MPU-6500, MPU-9250, MPU-9255 and the chips many GY-521 boards carry), on I2C at
// 0x68 or 0x69 (AD0 high), computes its orientation from the raw gyroscope and accelerometer
// with a Mahony filter (corvane_mahony.h) and streams it to corvane-control, 100 packets a
// second at 115200 8N1.
//
// Wiring: SDA to A4, SCL to A5, VCC to 5 V (GY-521 boards carry a regulator), GND to GND.
// Keep the board still for the first second after reset: the gyroscope's bias is measured
// then (over again while the board moves), and nothing is sent meanwhile; the LED meanwhile flashes (a quarter second each) the
// number of the chip found, in the order of CHIP_IDS below. The heading starts at zero and
// drifts slowly (there is no magnetometer). Nothing but packets goes out on the line; a
// fault shows on the LED (corvane_wire.h) and the sketch tries again.
#include <Wire.h>

#include "corvane_mahony.h"
#include "corvane_packet.h"
#include "corvane_wire.h"

const uint8_t ADDRESSES[2] = {0x68, 0x69};  // AD0 low, high
// WHO_AM_I of the family: MPU-6050, MPU-6500, MPU-9250, MPU-6555, MPU-9255, and the clone
// that many cheap boards carry.
const uint8_t CHIP_IDS[] = {0x68, 0x70, 0x71, 0x72, 0x73, 0x98};
const uint8_t SMPLRT_DIV = 0x19;
const uint8_t CONFIG = 0x1A;
const uint8_t GYRO_CONFIG = 0x1B;
const uint8_t ACCEL_CONFIG = 0x1C;
const uint8_t INT_PIN_CFG = 0x37;
const uint8_t INT_ENABLE = 0x38;
const uint8_t INT_STATUS = 0x3A;    // bit 0: DATA_RDY_INT, cleared by reading it
const uint8_t ACCEL_XOUT_H = 0x3B;  // accelerometer, temperature, gyroscope: 14 bytes, MSB first
const uint8_t PWR_MGMT_1 = 0x6B;    // wakes up asleep (0x40)
const uint8_t WHO_AM_I = 0x75;

// +-2000 deg/s: a flick of the wrist passes 250 deg/s, and a clipped turn stays lost.
const uint8_t GYRO_2000DPS = 0x18;
const float GYRO_LSB_PER_DPS = 16.4f;
const float RAD_PER_DEG = 0.017453293f;
const unsigned long SETTLE_MS = 50;    // the gyroscope's zero-rate output settles in 30 ms
const unsigned long EARLY_US = 9000;   // samples come each 10 ms by the chip's clock: poll from 9 ms
const uint8_t BIAS_SAMPLES = 80;       // 0.8 s, still
const float STILL_DPS = 2.0f;          // the most a still gyroscope's reading wanders meanwhile
const float MAX_BIAS_DPS = 25.0f;      // the datasheet's zero-rate tolerance is +-20 deg/s

struct Sample {
    float ax, ay, az;  // g
    float gx, gy, gz;  // deg/s
};

static uint8_t address;

static int16_t be16(const uint8_t *p) { return (int16_t)(((uint16_t)p[0] << 8) | p[1]); }

static bool readSample(Sample &s)
{
    uint8_t raw[14];
    if (!wireReadRegisters(address, ACCEL_XOUT_H, raw, sizeof raw)) return false;
    // +-2 g: 16384 per g; the filter needs only the direction
    s.ax = be16(raw + 0);
    s.ay = be16(raw + 2);
    s.az = be16(raw + 4);
    s.gx = be16(raw + 8) / GYRO_LSB_PER_DPS;
    s.gy = be16(raw + 10) / GYRO_LSB_PER_DPS;
    s.gz = be16(raw + 12) / GYRO_LSB_PER_DPS;
    return true;
}

// 0 when the chip is found and set up, else the LED pattern of the fault. chip: its number,
// from 1, in CHIP_IDS.
static uint8_t startChip(uint8_t &chip)
{
    if (!wireStart()) return LED_BUS_STUCK;
    // The chip takes up to 100 ms after power-on before it answers.
    uint8_t id = 0;
    const uint8_t fault = wireProbe(ADDRESSES, 2, WHO_AM_I, 300, address, id);
    if (fault) return fault;
    chip = 0;
    for (uint8_t i = 0; i < sizeof CHIP_IDS; i++)
        if (id == CHIP_IDS[i]) chip = i + 1;
    if (!chip) return LED_UNKNOWN_CHIP;
    // Every setting written and read back: the chip keeps its registers across the Uno's reset.
    bool ok = wireSetRegister(address, PWR_MGMT_1, 0x01) &&  // awake, clocked by the X gyroscope's PLL
              wireSetRegister(address, CONFIG, 0x03) &&      // 42 Hz low-pass, 4.8 ms delay, 1 kHz internal rate
              wireSetRegister(address, SMPLRT_DIV, 9) &&     // 1 kHz / (1 + 9) = 100 Hz
              wireSetRegister(address, GYRO_CONFIG, GYRO_2000DPS) &&
              wireSetRegister(address, ACCEL_CONFIG, 0x00) &&  // +-2 g
              wireSetRegister(address, INT_PIN_CFG, 0x00) &&   // INT_STATUS clears when read
              wireSetRegister(address, INT_ENABLE, 0x01);      // DATA_RDY
    return ok ? 0 : LED_NO_SENSOR;
}

static corvane_mahony filter;
static corvane_bias bias;
static float bx, by, bz;  // deg/s
static Sample first;       // of the bias window
static bool calibrated;
static unsigned long poll_us, step_us, settled_ms, led_ms;
static uint8_t counter, chip;

void setup()
{
    Serial.begin(115200);
    for (uint8_t fault; (fault = startChip(chip)) != 0;) ledFault(fault);
    corvane_mahony_init(&filter, 2.0f, 0.2f);
    corvane_bias_init(&bias);
    settled_ms = millis() + SETTLE_MS;
    led_ms = millis();
    poll_us = step_us = micros();
}

// The chip's number, told once in quarter-second flashes while the bias is measured.
static void tellChip()
{
    unsigned long t = millis() - led_ms;
    if (t < chip * 500UL) ledSet(t % 500 < 250);
    else if (chip) {
        ledSet(false);
        chip = 0;
    }
}

void loop()
{
    tellChip();
    unsigned long now_us = micros();
    if (now_us - poll_us < EARLY_US) return;
    uint8_t status;
    if (!wireReadRegisters(address, INT_STATUS, &status, 1) || !(status & 0x01)) return;
    poll_us = now_us;
    Sample s;
    if (!readSample(s)) return;  // a bus error costs one reading; the next step is longer
    float dt = (now_us - step_us) * 1e-6f;  // the step the chip's clock actually took
    step_us = now_us;
    if (!calibrated) {
        if ((long)(millis() - settled_ms) < 0) return;
        // A board that moves meanwhile starts the window again: its turn is no bias.
        if (bias.n == 0) first = s;
        if (fabsf(s.gx - first.gx) > STILL_DPS || fabsf(s.gy - first.gy) > STILL_DPS ||
            fabsf(s.gz - first.gz) > STILL_DPS) {
            corvane_bias_init(&bias);
            return;
        }
        corvane_bias_add(&bias, s.gx, s.gy, s.gz);
        if (bias.n < BIAS_SAMPLES) return;
        corvane_bias_mean(&bias, &bx, &by, &bz);
        if (fabsf(bx) > MAX_BIAS_DPS || fabsf(by) > MAX_BIAS_DPS || fabsf(bz) > MAX_BIAS_DPS) {
            corvane_bias_init(&bias);  // turning steadily all the while
            return;
        }
        corvane_mahony_level(&filter, s.ax, s.ay, s.az);
        calibrated = true;
        return;
    }
    if (dt > 0.05f) dt = 0.05f;  // after a long stall, no jump on a stale rate
    corvane_mahony_update(&filter, (s.gx - bx) * RAD_PER_DEG, (s.gy - by) * RAD_PER_DEG, (s.gz - bz) * RAD_PER_DEG,
                          s.ax, s.ay, s.az, dt);

    uint8_t packet[CORVANE_PACKET_SIZE];
    corvane_encode(packet, filter.q0, filter.q1, filter.q2, filter.q3, counter++);
    Serial.write(packet, sizeof packet);
}
