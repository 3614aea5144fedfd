/* What both Uno sketches do over Arduino's Wire and with the board's LED: free a bus that a
 * sensor holds, start Wire with a timeout, write one register of an I2C sensor, read
 * consecutive ones, find the sensor, and show a fault or a state on the LED without stopping
 * the sketch. Unlike the other headers here it needs the Arduino core. */
#pragma once

#include <Arduino.h>
#include <Wire.h>

/* The LED's patterns. A fault is a group of long flashes (0.6 s on, 0.4 s off) then 1.5 s
 * dark, repeated while the sketch tries again; the bootloader's three flashes at reset are
 * ten times shorter. A sensor that streamed and stopped is shown by quick blinking. */
const uint8_t LED_NO_SENSOR = 1;    /* nothing answers at either address */
const uint8_t LED_UNKNOWN_CHIP = 2; /* something answers, but with an id we do not know */
const uint8_t LED_BUS_STUCK = 3;    /* SDA stays low after 9 clocks on SCL */
const uint8_t LED_SENSOR_LOST = 4;  /* the readings stopped: the sensor is being looked for */

/* A line pulled low, or let go to the pull-up: open drain, never driven high. The port bit is
 * cleared before the pin becomes an output, and INPUT_PULLUP clears the output before it sets
 * the pull-up. */
static inline void wirePullLow(uint8_t pin)
{
    digitalWrite(pin, LOW);
    pinMode(pin, OUTPUT);
}

static inline void wireLetGo(uint8_t pin)
{
    pinMode(pin, INPUT_PULLUP);
}

/* A sensor caught mid-byte by a reset (opening the port resets the Uno, not the sensor) or
 * plugged in while the bus was busy holds SDA low until it has clocked its byte out: up to 9
 * clocks on SCL free it, then a STOP tells it the transfer is over. The TWI is switched off
 * first: while TWEN is set it owns both pins and the port drives neither. False when SDA
 * stays low. */
static inline bool wireRecover()
{
    Wire.end();
    wireLetGo(SDA);
    wireLetGo(SCL);
    delayMicroseconds(10);
    for (uint8_t i = 0; i < 9 && !digitalRead(SDA); i++) {
        wirePullLow(SCL);
        delayMicroseconds(5);
        wireLetGo(SCL);
        delayMicroseconds(5);
    }
    if (!digitalRead(SDA)) return false;
    /* STOP: SDA rises while SCL is high */
    wirePullLow(SDA);
    delayMicroseconds(5);
    wireLetGo(SDA);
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
    if (Wire.endTransmission(false) != 0) return false; /* repeated start: the chip keeps the address */
    if (Wire.requestFrom(address, n) != n) return false;
    for (uint8_t i = 0; i < n; i++) out[i] = Wire.read();
    return true;
}

const uint8_t WIRE_NO_PAGE = 0xFF;

/* Reads the id register at the first of the addresses that answers, once each; with pageReg,
 * writes 0 there first (a chip left on another register page by other firmware shows its id
 * only on page 0). 0 with address and id set, or the fault's LED pattern. */
static inline uint8_t wireProbe(const uint8_t *addresses, uint8_t n, uint8_t reg, uint8_t &address, uint8_t &id,
                                uint8_t pageReg = WIRE_NO_PAGE)
{
    for (uint8_t i = 0; i < n; i++) {
        if (pageReg != WIRE_NO_PAGE && !wireWriteRegister(addresses[i], pageReg, 0)) continue;
        if (wireReadRegisters(addresses[i], reg, &id, 1)) {
            address = addresses[i];
            return 0;
        }
    }
    return Wire.getWireTimeoutFlag() ? LED_BUS_STUCK : LED_NO_SENSOR;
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

static inline void ledSet(bool on)
{
    pinMode(LED_BUILTIN, OUTPUT);
    digitalWrite(LED_BUILTIN, on ? HIGH : LOW);
}

/* The LED in a pattern, ms into it; called as often as the sketch goes round its loop. */
static inline void ledShow(uint8_t pattern, unsigned long ms)
{
    if (pattern == LED_SENSOR_LOST) {
        ledSet(ms % 300 < 150);
        return;
    }
    const unsigned long t = ms % (pattern * 1000UL + 1500UL);
    ledSet(t < pattern * 1000UL && t % 1000 < 600);
}

/* The search for the sensor, tried every RETRY_MS while it is not streaming, and the LED
 * meanwhile: a fault's pattern once it has lasted a second (a sensor still starting up is no
 * fault), quick blinking at once for a sensor that streamed and stopped. */
struct WireSearch {
    uint8_t fault; /* the pattern shown, 0: none yet */
    bool streamed; /* since reset */
    unsigned long since, tried;
};

const unsigned long WIRE_RETRY_MS = 100;

/* True when it is time to try again; shows the LED meanwhile. */
static inline bool wireSearchDue(WireSearch &s)
{
    const unsigned long now = millis(), ms = now - s.since;
    if (s.fault == LED_SENSOR_LOST || ms >= 1000) ledShow(s.fault, s.fault == LED_SENSOR_LOST ? ms : ms - 1000);
    else ledSet(false);
    if (s.fault && now - s.tried < WIRE_RETRY_MS) return false; /* the first try at once */
    s.tried = now;
    return true;
}

/* What the last try found; a sensor that does not answer after it streamed is lost. */
static inline void wireSearchFailed(WireSearch &s, uint8_t fault)
{
    if (fault == LED_NO_SENSOR && s.streamed) fault = LED_SENSOR_LOST;
    if (fault == s.fault) return;
    s.fault = fault;
    s.since = millis();
}

/* The readings stopped: look for the sensor again. */
static inline void wireSearchLost(WireSearch &s)
{
    s.streamed = true;
    s.fault = LED_SENSOR_LOST;
    s.since = s.tried = millis();
}
