// uno-bno055: an Arduino Uno with a Bosch BNO055 on I2C (address 0x28, or 0x29 with the ADR
// pin high) streams the chip's own fused orientation to corvane-control, 100 packets a second
// at 115200 8N1, with the chip's calibration status in each packet's free byte
// (corvane_calibration_tag in corvane_packet.h).
//
// Wiring: SDA to A4, SCL to A5, VIN to 5 V (breakout boards carry their own regulator and
// level shifting), GND to GND. Nothing but packets goes out on the line: no greeting, no
// debug prints. The LED is lit until the chip is fully calibrated; a fault shows on the LED
// (corvane_wire.h) while the sketch looks for the chip again, and a chip that stops giving
// readings (its power lost, unplugged) is started again from its power-on state.
#include <Wire.h>

#include "corvane_packet.h"
#include "corvane_wire.h"

// Set to false if your breakout has no 32.768 kHz crystal next to the chip (most have one);
// the chip's own oscillator is less accurate.
const bool EXTERNAL_CRYSTAL = true;

const uint8_t ADDRESSES[2] = {0x28, 0x29};  // ADR (COM3) low, high
const uint8_t CHIP_ID = 0x00;           // reads 0xA0
const uint8_t PAGE_ID = 0x07;           // on both register pages
const uint8_t QUA_DATA_W_LSB = 0x20;    // w, x, y, z: 16-bit signed, LSB first, 1 = 2^14
const uint8_t CALIB_STAT = 0x35;        // 22 bytes from 0x20 take it in the same read
const uint8_t SYS_CLK_STATUS = 0x38;    // bit 0, ST_MAIN_CLK: 1 while the clock is being set up
const uint8_t OPR_MODE = 0x3D;
const uint8_t PWR_MODE = 0x3E;
const uint8_t SYS_TRIGGER = 0x3F;       // bit 7: CLK_SEL, the external crystal; write-only
const uint8_t CLK_SEL = 0x80;
const uint8_t MODE_CONFIG = 0x00;
const uint8_t MODE_NDOF = 0x0C;         // fusion of accelerometer, gyroscope and magnetometer
const uint8_t BNO055_ID = 0xA0;

const unsigned long PERIOD_US = 10000;  // 100 readings a second
const unsigned long LOST_MS = 200;      // no reading that long: the chip is lost
// A unit quaternion is 2^28 in squared register units; the chip's rounding stays far within
// 1/16 of it, the zeros and half-made results after a mode switch far outside.
const int32_t UNIT2 = 1L << 28, UNIT2_SLACK = 1L << 24;

static uint8_t address;
static bool streaming;
static WireSearch search;
static unsigned long next_us, reading_ms;
static uint8_t counter;

// A mode switch takes 19 ms into CONFIG, 7 ms out of it, and the chip drops any write
// meanwhile: wait it out, then check the mode took.
static bool setMode(uint8_t mode)
{
    for (uint8_t i = 0; i < 3; i++) {
        uint8_t now;
        wireWriteRegister(address, OPR_MODE, mode);
        delay(mode == MODE_CONFIG ? 20 : 8);
        if (wireReadRegisters(address, OPR_MODE, &now, 1) && (now & 0x0F) == mode) return true;
    }
    return false;
}

// Wait until the chip may take a clock setting, or has taken one (ST_MAIN_CLK 0).
static bool clockSettled()
{
    for (uint8_t i = 0; i < 20; i++) {
        uint8_t status;
        if (wireReadRegisters(address, SYS_CLK_STATUS, &status, 1) && !(status & 1)) return true;
        delay(5);
    }
    return false;
}

// The board's crystal. SYS_TRIGGER is write-only (some chips read it back as 0), so the write
// is confirmed by SYS_CLK_STATUS instead; a chip that never confirms runs on its own clock.
static void useCrystal()
{
    if (!clockSettled()) return;
    for (uint8_t i = 0; i < 3 && !wireWriteRegister(address, SYS_TRIGGER, CLK_SEL); i++) {
    }
    delay(10);  // ST_MAIN_CLK rises only some time after the write
    clockSettled();
}

// 0 when the chip is found and fusing, else the LED pattern of the fault.
static uint8_t startChip()
{
    if (!wireStart()) return LED_BUS_STUCK;
    // Page 0 first: other firmware may have left the chip on page 1, where CHIP_ID is not.
    uint8_t id = 0;
    const uint8_t fault = wireProbe(ADDRESSES, 2, CHIP_ID, address, id, PAGE_ID);
    if (fault) return fault;
    if (id != BNO055_ID) return LED_UNKNOWN_CHIP;
    // The chip keeps its mode across the Uno's reset: back to CONFIG before anything else.
    if (!setMode(MODE_CONFIG) || !wireSetRegister(address, PWR_MODE, 0x00)) return LED_NO_SENSOR;  // normal power
    if (EXTERNAL_CRYSTAL) useCrystal();
    return setMode(MODE_NDOF) ? 0 : LED_NO_SENSOR;
}

void setup()
{
    Serial.begin(115200);
}

void loop()
{
    if (!streaming) {
        if (!wireSearchDue(search)) return;
        const uint8_t fault = startChip();
        if (fault) {
            wireSearchFailed(search, fault);
            return;
        }
        streaming = true;
        ledSet(true);
        reading_ms = millis();
        next_us = micros();
    }
    if ((long)(micros() - next_us) < 0) return;
    next_us += PERIOD_US;
    if (millis() - reading_ms > LOST_MS) {
        streaming = false;
        wireSearchLost(search);
        return;
    }

    uint8_t raw[CALIB_STAT - QUA_DATA_W_LSB + 1];
    if (!wireReadRegisters(address, QUA_DATA_W_LSB, raw, sizeof raw)) return;  // a bus error costs one reading
    int16_t v[4];
    int32_t norm2 = 0;
    for (uint8_t i = 0; i < 4; i++) {
        v[i] = (int16_t)((uint16_t)raw[2 * i] | ((uint16_t)raw[2 * i + 1] << 8));
        norm2 += (int32_t)v[i] * v[i];
    }
    // Entering fusion mode zeroes the output until the first fused result, and a chip that
    // lost its power reads zeros in CONFIG mode: send no reading that is not a rotation.
    if (norm2 < UNIT2 - UNIT2_SLACK || norm2 > UNIT2 + UNIT2_SLACK) return;
    reading_ms = millis();
    uint8_t calib = raw[CALIB_STAT - QUA_DATA_W_LSB];
    ledSet(calib != 0xFF);
    const float k = 1.0f / 16384.0f;
    uint8_t packet[CORVANE_PACKET_SIZE];
    corvane_encode(packet, v[0] * k, v[1] * k, v[2] * k, v[3] * k, corvane_calibration_tag(calib, counter++));
    Serial.write(packet, sizeof packet);
}
