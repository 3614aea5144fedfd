// uno-bno055: an Arduino Uno with a Bosch BNO055 on I2C (address 0x28, ADR pin low) streams
// the chip's own fused orientation to corvane-control, 100 packets a second at 115200 8N1.
//
// Wiring: SDA to A4, SCL to A5, VIN to 5 V (breakout boards carry their own regulator and
// level shifting), GND to GND. Nothing but packets goes out on the line: no greeting, no
// debug prints. If the chip does not answer, the LED blinks and nothing is sent.
#include <Wire.h>

#include "corvane_packet.h"
#include "corvane_wire.h"

const uint8_t BNO055_ADDRESS = 0x28;
const uint8_t CHIP_ID = 0x00;           // reads 0xA0
const uint8_t PAGE_ID = 0x07;
const uint8_t QUA_DATA_W_LSB = 0x20;    // w, x, y, z: 16-bit signed, LSB first, 1 = 2^14
const uint8_t OPR_MODE = 0x3D;
const uint8_t PWR_MODE = 0x3E;
const uint8_t MODE_CONFIG = 0x00;
const uint8_t MODE_NDOF = 0x0C;         // fusion of accelerometer, gyroscope and magnetometer
const uint8_t BNO055_ID = 0xA0;

const unsigned long PERIOD_US = 10000;  // 100 readings a second

static unsigned long next_us;
static uint8_t counter;

void setup()
{
    Serial.begin(115200);
    Wire.begin();
    Wire.setClock(400000);

    // The chip needs about 650 ms after power-up before it answers.
    uint8_t id = 0;
    unsigned long start = millis();
    while (!(wireReadRegisters(BNO055_ADDRESS, CHIP_ID, &id, 1) && id == BNO055_ID)) {
        if (millis() - start > 2000) blinkForever();
        delay(10);
    }
    // Registers are writable only in config mode; switching modes takes up to 19 ms.
    wireWriteRegister(BNO055_ADDRESS, OPR_MODE, MODE_CONFIG);
    delay(25);
    wireWriteRegister(BNO055_ADDRESS, PAGE_ID, 0);
    wireWriteRegister(BNO055_ADDRESS, PWR_MODE, 0x00);  // normal power
    wireWriteRegister(BNO055_ADDRESS, OPR_MODE, MODE_NDOF);
    delay(20);
    next_us = micros();
}

void loop()
{
    if ((long)(micros() - next_us) < 0) return;
    next_us += PERIOD_US;

    uint8_t raw[8];
    if (!wireReadRegisters(BNO055_ADDRESS, QUA_DATA_W_LSB, raw, 8)) return;  // a bus error costs one reading
    float q[4];
    for (uint8_t i = 0; i < 4; i++) {
        int16_t v = (int16_t)((uint16_t)raw[2 * i] | ((uint16_t)raw[2 * i + 1] << 8));
        q[i] = v * (1.0f / 16384.0f);
    }
    uint8_t packet[CORVANE_PACKET_SIZE];
    corvane_encode(packet, q[0], q[1], q[2], q[3], counter++);
    Serial.write(packet, sizeof packet);
}
