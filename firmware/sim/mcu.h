// The ATmega328P as the simulation meets it: its clock, the time that runs on across its resets,
// and the I/O registers (data-space addresses) and pins the simulated board touches.
#pragma once

#include <cmath>
#include <cstdint>

extern "C" {
#include <simavr/sim_avr.h>
}

constexpr std::uint32_t FREQUENCY = 16000000;

// Simulated time in the MCU's cycles: it runs on across resets (simavr may count from 0 after
// one) and while the MCU is held in reset.
struct Clock {
    avr_t *avr = nullptr;
    std::int64_t base = 0;
    std::int64_t cycles() const { return base + std::int64_t(avr->cycle); }
    double now() const { return double(cycles()) / FREQUENCY; }
};

inline std::int64_t toCycles(double seconds)
{
    return std::llround(seconds * FREQUENCY);
}

namespace reg {
constexpr std::uint16_t PINC = 0x26, DDRC = 0x27, PORTC = 0x28;
constexpr std::uint16_t TWCR = 0xBC;
constexpr std::uint16_t UCSR0A = 0xC0, UCSR0B = 0xC1, UDR0 = 0xC6;
}  // namespace reg

constexpr std::uint8_t TWEN = 1 << 2, TWSTA = 1 << 5, TWINT = 1 << 7;  // TWCR
constexpr std::uint8_t FE0 = 1 << 4, DOR0 = 1 << 3, UPE0 = 1 << 2;     // UCSR0A
constexpr std::uint8_t RXEN0 = 1 << 4, RXCIE0 = 1 << 7;                // UCSR0B
constexpr int SDA_PIN = 4, SCL_PIN = 5;                                // PC4, PC5 (A4, A5)
constexpr int LED_PIN = 5;                                             // PB5 (pin 13)
