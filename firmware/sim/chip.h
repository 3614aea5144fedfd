// A chip on the simulated I2C bus, as the bus (i2c_bus.h) sees it: the bus does the addressing,
// the register pointer and the line's faults; a chip its registers, their timing and what the
// motion makes them read. One file per chip (bno055.cpp, mpu6050.cpp) and its row in
// CHIP_MODELS (chip.cpp): that is all a new chip needs here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "avrsim.h"

struct Chip {
    virtual ~Chip() = default;
    // Power comes (back) at now: the power-on state, starting up from now.
    virtual void powerUp(double now) = 0;
    // Whether it takes its address now (it has started up).
    virtual bool acknowledges(double now) = 0;
    // A read begins at reg: the data registers stand still for the whole read.
    virtual void beginRead(std::uint8_t reg, double now) = 0;
    virtual std::uint8_t read(std::uint8_t reg, double now) = 0;
    virtual void write(std::uint8_t reg, std::uint8_t value, double now) = 0;
    // What the run's result tells of it at the end.
    virtual void finish(SimResult &) {}
};

struct ChipModel {
    const char *name;  // as firmware_sim's --sensor takes it
    SensorKind kind;
    std::uint8_t address;  // 7-bit, with its address pin low; high adds 1
    std::unique_ptr<Chip> (*make)(const SimOptions &options, SimResult &result);
};

extern const ChipModel CHIP_MODELS[2];
const ChipModel &chipModel(SensorKind kind);
// Null when no model has that name.
const ChipModel *chipNamed(const std::string &name);

std::unique_ptr<Chip> makeBno055(const SimOptions &options, SimResult &result);
std::unique_ptr<Chip> makeMpu6050(const SimOptions &options, SimResult &result);

// What the models share: noise uniform in [-1, 1), the same sequence on every run, and a
// reading rounded into a 16-bit register.
struct Noise {
    std::uint32_t state = 12345;
    double next()
    {
        state = state * 1664525u + 1013904223u;
        return double(state >> 8) / double(1u << 23) - 1.0;
    }
};

std::int16_t clamp16(double v);
