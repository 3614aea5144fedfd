// The simulated I2C bus between the MCU's TWI (simavr's) and one chip: the chip's address, the
// register pointer a write sets and reads and writes move on, and the line's faults (no
// chip, missed addresses, SDA held low by a chip caught mid-byte or for good, which keeps the
// TWI from sending a START; the chip's power lost for a while, or the chip unplugged and
// plugged back holding SDA). SDA and SCL have the breakout's pull-ups. While TWEN is set the
// TWI owns both pins (ATmega328P datasheet, "TWI ... Overview": the port's settings reach
// neither line), so only a port with the TWI off can clock a stuck chip free; the times the
// port drives a line high rather than letting it go are counted.
#pragma once

#include <cstdint>
#include <memory>

#include "chip.h"
#include "mcu.h"

struct I2cBus {
    std::unique_ptr<Chip> chip;
    std::uint8_t address = 0;  // 7-bit
    const SimOptions *options = nullptr;
    SimResult *result = nullptr;
    const Clock *clock = nullptr;
    avr_irq_t *irq = nullptr;  // ours, wired to the TWI's
    avr_irq_t *sda = nullptr;
    std::uint8_t pointer = 0;
    bool selected = false, pointerSet = false, reading = false;
    long addressed = 0;   // address bytes seen, for the NACK fault
    int stuckClocks = 0;  // SDA held low until this many SCL falls; -1: for good
    bool sclHigh = true;
    bool resetDue = false;  // --reset-at's reset waits for a read under way
    bool resetAtDone = false;
    bool powered = true;
    avr_io_write_t twcrWrite = nullptr;
    void *twcrParam = nullptr;
    struct Chained {
        avr_io_write_t write;
        void *param;
        I2cBus *bus;
    } ddrc = {}, portc = {};
    std::uint8_t drivenHigh = 0;  // the pins the port drives high now
};

// The chip the options name, on the bus of avr.
void attachBus(I2cBus &bus, avr_t *avr, const SimOptions &options, SimResult &result, const Clock &clock);

// The outside levels of SDA and SCL on the MCU's pins, after anything changed them.
void driveSda(I2cBus &bus);

// The MCU was reset: a chip caught sending holds SDA for the rest of its byte.
void busMcuReset(I2cBus &bus);

// The timed faults: the chip's power going and coming back, at the simulated time now.
void busStep(I2cBus &bus, double now);
