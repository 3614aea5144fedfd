/* What both Uno sketches do over Arduino's Wire and with the board's LED: free a bus that a
 * sensor holds, start Wire with a timeout, write one register of an I2C sensor, read
 * consecutive ones, and show a fault or a state on the LED. Unlike the other headers here it
 * needs the Arduino core. */
#pragma once

#include <Arduino.h>
#include <Wire.h>

/* The LED's patterns. A fault is a group of long flashes (0.6 s on, 0.4 s off) then 1.5 s
 * dark, repeated while the sketch tries again; the bootloader's three flashes at reset are
 * ten times shorter. */
const uint8_t LED_NO_SENSOR = 1;     /* nothing answers at either address */
const uint8_t LED_UNKNOWN_CHIP = 2;  /* something answers, but with an id we do not know */
const uint8_t LED_BUS_STUCK = 3;     /* SDA stays low after 9 clocks on SCL */

/* A sensor caught mid-byte by a reset (opening the port resets the Uno, not the sensor)
 * holds SDA low until it has clocked its byte out: up to 9 clocks on SCL free it, then a
 * STOP tells it the transfer is over. False when SDA stays low. */
static inline bool wireRecover()
{
    pinMode(SDA, INPUT_PULLUP);
    pinMode(SCL, INPUT_PULLUP);
    delayMicroseconds(10);
    for (uint8_t i = 0; i < 9 && !digitalRead(SDA); i++) {
        pinMode(SCL, OUTPUT); /* open drain: driven low, or let go to the pull-up */
        digitalWrite(SCL, LOW);
        delayMicroseconds(5);
        pinMode(SCL, INPUT_PULLUP);
        delayMicroseconds(5);
    }
    if (!digitalRead(SDA)) return false;
    /* STOP: SDA rises while SCL is high */
    pinMode(SDA, OUTPUT);
    digitalWrite(SDA, LOW);
    delayMicroseconds(5);
    pinMode(SDA, INPUT_PULLUP);
    delayMicroseconds(5);
    return digitalRead(SDA);
}

/* Wire at 400 kHz, and no transfer waits longer than 25 ms: the core's default is to wait
 * for ever, so a held bus would hang the sketch with the LED dark. */
static inline bool wireStart()
{
    if (!wireRecover()) return false;
    Wire.begin();
    Wire.setClock(400000);
    Wire.setWireTimeout(25000, true);
    return true;
}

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

/* Reads the id register at the first of the addresses that answers, trying for up to ms (a
 * chip answers only once it has started). 0 with address and id set, or the fault's LED
 * pattern. */
static inline uint8_t wireProbe(const uint8_t *addresses, uint8_t n, uint8_t reg, unsigned long ms, uint8_t &address,
                                uint8_t &id)
{
    for (unsigned long start = millis();;) {
        for (uint8_t i = 0; i < n; i++) {
            if (wireReadRegisters(addresses[i], reg, &id, 1)) {
                address = addresses[i];
                return 0;
            }
        }
        if (millis() - start >= ms) return Wire.getWireTimeoutFlag() ? LED_BUS_STUCK : LED_NO_SENSOR;
        delay(10);
    }
}

/* A write that a chip may miss (a NACK on a noisy bus), read back until it holds. */
static inline bool wireSetRegister(uint8_t address, uint8_t reg, uint8_t value)
{
    for (uint8_t i = 0; i < 3; i++) {
        uint8_t back;
        if (wireWriteRegister(address, reg, value) && wireReadRegisters(address, reg, &back, 1) && back == value)
            return true;
    }
    return false;
}

/* One round of a fault's pattern (about 2.5 to 4.5 s); the caller then tries again. */
static inline void ledFault(uint8_t flashes)
{
    pinMode(LED_BUILTIN, OUTPUT);
    for (uint8_t i = 0; i < flashes; i++) {
        digitalWrite(LED_BUILTIN, HIGH);
        delay(600);
        digitalWrite(LED_BUILTIN, LOW);
        delay(400);
    }
    delay(1500);
}

static inline void ledSet(bool on)
{
    pinMode(LED_BUILTIN, OUTPUT);
    digitalWrite(LED_BUILTIN, on ? HIGH : LOW);
}
