/* What both Uno sketches do over Arduino's Wire and with the board's LED: write one register of
 * an I2C sensor, read consecutive ones, and blink for ever when the sensor does not answer.
 * Unlike the other headers here it needs the Arduino core. */
#pragma once

#include <Arduino.h>
#include <Wire.h>

static inline bool wireWriteRegister(uint8_t address, uint8_t reg, uint8_t value)
{
    Wire.beginTransmission(address);
    Wire.write(reg);
    Wire.write(value);
    return Wire.endTransmission() == 0;
}

static inline bool wireReadRegisters(uint8_t address, uint8_t reg, uint8_t *out, uint8_t n)
{
    Wire.beginTransmission(address);
    Wire.write(reg);
    if (Wire.endTransmission(false) != 0) return false;  /* repeated start: the chip keeps the address */
    if (Wire.requestFrom(address, n) != n) return false;
    for (uint8_t i = 0; i < n; i++) out[i] = Wire.read();
    return true;
}

static inline void blinkForever()
{
    pinMode(LED_BUILTIN, OUTPUT);
    for (;;) {
        digitalWrite(LED_BUILTIN, !digitalRead(LED_BUILTIN));
        delay(100);
    }
}
