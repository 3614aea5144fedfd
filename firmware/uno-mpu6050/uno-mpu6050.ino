// uno-mpu6050: an Arduino Uno with an InvenSense MPU-6050 on I2C (address 0x68, AD0 low)
// computes its orientation from the raw gyroscope and accelerometer with a Mahony filter
// (corvane_mahony.h) and streams it to corvane-control, 100 packets a second at 115200 8N1.
//
// Wiring: SDA to A4, SCL to A5, VCC to 5 V (GY-521 boards carry a regulator), GND to GND.
// Keep the board still for the first second after reset: the gyroscope's bias is measured
// then, and nothing is sent meanwhile. The heading starts at zero and drifts slowly (there
// is no magnetometer). Nothing but packets goes out on the line; if the chip does not
// answer, the LED blinks and nothing is sent.
#include <Wire.h>

#include "corvane_mahony.h"
#include "corvane_packet.h"
#include "corvane_wire.h"

const uint8_t MPU_ADDRESS = 0x68;
const uint8_t SMPLRT_DIV = 0x19;
const uint8_t CONFIG = 0x1A;
const uint8_t GYRO_CONFIG = 0x1B;
const uint8_t ACCEL_CONFIG = 0x1C;
const uint8_t ACCEL_XOUT_H = 0x3B;  // accelerometer, temperature, gyroscope: 14 bytes, MSB first
const uint8_t PWR_MGMT_1 = 0x6B;    // wakes up asleep (0x40)
const uint8_t WHO_AM_I = 0x75;      // reads 0x68

const float GYRO_LSB_PER_DPS = 131.0f;  // +-250 deg/s
const float RAD_PER_DEG = 0.017453293f;
const unsigned long PERIOD_US = 10000;  // 100 readings a second
const float DT = PERIOD_US * 1e-6f;
const uint8_t BIAS_SAMPLES = 100;       // one second, still

struct Sample {
    float ax, ay, az;  // g
    float gx, gy, gz;  // deg/s
};

static int16_t be16(const uint8_t *p) { return (int16_t)(((uint16_t)p[0] << 8) | p[1]); }

static bool readSample(Sample &s)
{
    uint8_t raw[14];
    if (!wireReadRegisters(MPU_ADDRESS, ACCEL_XOUT_H, raw, sizeof raw)) return false;
    // +-2 g: 16384 per g; the filter needs only the direction
    s.ax = be16(raw + 0);
    s.ay = be16(raw + 2);
    s.az = be16(raw + 4);
    s.gx = be16(raw + 8) / GYRO_LSB_PER_DPS;
    s.gy = be16(raw + 10) / GYRO_LSB_PER_DPS;
    s.gz = be16(raw + 12) / GYRO_LSB_PER_DPS;
    return true;
}

static corvane_mahony filter;
static corvane_bias bias;
static float bx, by, bz;  // deg/s
static bool calibrated;
static unsigned long next_us;
static uint8_t counter;

void setup()
{
    Serial.begin(115200);
    Wire.begin();
    Wire.setClock(400000);

    delay(100);  // the chip's start-up after power-on
    uint8_t id = 0;
    if (!wireReadRegisters(MPU_ADDRESS, WHO_AM_I, &id, 1) || id != 0x68) blinkForever();
    wireWriteRegister(MPU_ADDRESS, PWR_MGMT_1, 0x01);   // awake, clocked by the X gyroscope's PLL
    wireWriteRegister(MPU_ADDRESS, CONFIG, 0x03);       // 44 Hz low-pass: less noise, 1 kHz internal rate
    wireWriteRegister(MPU_ADDRESS, SMPLRT_DIV, 9);      // 1 kHz / (1 + 9) = 100 Hz
    wireWriteRegister(MPU_ADDRESS, GYRO_CONFIG, 0x00);  // +-250 deg/s
    wireWriteRegister(MPU_ADDRESS, ACCEL_CONFIG, 0x00); // +-2 g

    corvane_mahony_init(&filter, 2.0f, 0.2f);
    corvane_bias_init(&bias);
    next_us = micros();
}

void loop()
{
    if ((long)(micros() - next_us) < 0) return;
    next_us += PERIOD_US;

    Sample s;
    if (!readSample(s)) return;
    if (!calibrated) {
        corvane_bias_add(&bias, s.gx, s.gy, s.gz);
        if (bias.n < BIAS_SAMPLES) return;
        corvane_bias_mean(&bias, &bx, &by, &bz);
        corvane_mahony_level(&filter, s.ax, s.ay, s.az);
        calibrated = true;
    }
    corvane_mahony_update(&filter, (s.gx - bx) * RAD_PER_DEG, (s.gy - by) * RAD_PER_DEG, (s.gz - bz) * RAD_PER_DEG,
                          s.ax, s.ay, s.az, DT);

    uint8_t packet[CORVANE_PACKET_SIZE];
    corvane_encode(packet, filter.q0, filter.q1, filter.q2, filter.q3, counter++);
    Serial.write(packet, sizeof packet);
}
