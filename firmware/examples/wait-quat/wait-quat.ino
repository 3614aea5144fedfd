// wait-quat: written in the manner of the MPU-6050 examples many people start from, to try the
// bridge against such firmware (corvane-control itself takes packets, not this text). At
// 115200 baud it prints a few lines about the chip, then asks for a character and waits,
// with no line end after the question and anything already received thrown away. Once a
// character comes it measures the gyroscope's offsets (keep the board still) and prints
// its orientation a hundred times a second as "quat", a tab, then w, x, y and z with two
// decimals, tab-separated, each line ending in CR LF.
//
// Wiring: an MPU-6050 (GY-521) at 0x68, SDA to A4, SCL to A5, VCC to 5 V, GND to GND.
#include <Wire.h>

#include "corvane_mahony.h"

#define MPU_ADDRESS 0x68
#define REG_SMPLRT_DIV 0x19
#define REG_CONFIG 0x1A
#define REG_GYRO_CONFIG 0x1B
#define REG_ACCEL_XOUT_H 0x3B
#define REG_PWR_MGMT_1 0x6B
#define REG_WHO_AM_I 0x75
#define GYRO_LSB_PER_DPS 16.4f  // at +-2000 deg/s

static corvane_mahony orientation;
static float offset[3];
static unsigned long last_us;

static void writeRegister(uint8_t reg, uint8_t value)
{
    Wire.beginTransmission(MPU_ADDRESS);
    Wire.write(reg);
    Wire.write(value);
    Wire.endTransmission();
}

static bool readRegisters(uint8_t reg, uint8_t *out, uint8_t count)
{
    Wire.beginTransmission(MPU_ADDRESS);
    Wire.write(reg);
    if (Wire.endTransmission(false) != 0 || Wire.requestFrom((uint8_t)MPU_ADDRESS, count) != count) return false;
    for (uint8_t i = 0; i < count; i++) out[i] = Wire.read();
    return true;
}

// Accelerometer in counts (only its direction matters), gyroscope in deg/s.
static bool readMotion(float accel[3], float gyro[3])
{
    uint8_t raw[14];
    if (!readRegisters(REG_ACCEL_XOUT_H, raw, sizeof raw)) return false;
    for (uint8_t i = 0; i < 3; i++) {
        accel[i] = (int16_t)(raw[2 * i] << 8 | raw[2 * i + 1]);
        gyro[i] = (int16_t)(raw[8 + 2 * i] << 8 | raw[9 + 2 * i]) / GYRO_LSB_PER_DPS;
    }
    return true;
}

void setup()
{
    Wire.begin();
    Serial.begin(115200);
    Serial.println(F("Initializing I2C devices..."));
    delay(100);                           // the chip answers from 100 ms after power-on
    writeRegister(REG_PWR_MGMT_1, 0x01);  // awake, on the X gyroscope's clock
    writeRegister(REG_CONFIG, 0x03);      // 44 Hz low-pass, 1 kHz
    writeRegister(REG_SMPLRT_DIV, 9);     // 100 samples a second
    writeRegister(REG_GYRO_CONFIG, 0x18);
    Serial.println(F("Testing device connections..."));
    uint8_t id = 0;
    readRegisters(REG_WHO_AM_I, &id, 1);
    Serial.println(id == 0x68 ? F("MPU6050 connection successful") : F("MPU6050 connection failed"));

    Serial.print(F("Send any character to begin: "));
    while (Serial.available()) Serial.read();
    while (!Serial.available()) {
    }
    while (Serial.available()) Serial.read();
    Serial.println();

    Serial.println(F("Measuring gyro offsets, keep the board still..."));
    float accel[3], gyro[3];
    uint8_t n = 0;
    while (n < 100) {
        delay(10);
        if (!readMotion(accel, gyro)) continue;
        for (uint8_t i = 0; i < 3; i++) offset[i] += gyro[i];
        n++;
    }
    for (uint8_t i = 0; i < 3; i++) offset[i] /= n;
    corvane_mahony_init(&orientation, 2.0f, 0.2f);
    corvane_mahony_level(&orientation, accel[0], accel[1], accel[2]);
    Serial.println(F("Ready!"));
    last_us = micros();
}

void loop()
{
    const unsigned long now_us = micros();
    if (now_us - last_us < 10000) return;
    const float dt = (now_us - last_us) * 1e-6f;
    last_us = now_us;
    float accel[3], gyro[3];
    if (!readMotion(accel, gyro)) return;
    const float k = 0.017453293f;  // radians a degree
    corvane_mahony_update(&orientation, (gyro[0] - offset[0]) * k, (gyro[1] - offset[1]) * k,
                          (gyro[2] - offset[2]) * k, accel[0], accel[1], accel[2], dt);
    Serial.print("quat\t");
    Serial.print(orientation.q0);
    Serial.print("\t");
    Serial.print(orientation.q1);
    Serial.print("\t");
    Serial.print(orientation.q2);
    Serial.print("\t");
    Serial.println(orientation.q3);
}
