// USART0 of the simulated MCU, and the line to the host on both sides of it. Its receiver is
// the datasheet's, in place of simavr's 64-byte one: a two-frame FIFO with each frame's error
// flags (FE0, DOR0, UPE0 in UCSR0A), the shift register as a third place until the next start
// bit comes, which loses that frame and sets DOR0 on the one after; RXC0 and its interrupt
// while a frame waits; switched off, it empties. Its transmitter stays simavr's, paced by the
// frame's true length, each byte sent on the line in the frame its registers set.
#pragma once

#include <cstdint>

#include "avrsim.h"
#include "mcu.h"
#include "serial_line.h"

extern "C" {
#include <simavr/avr_uart.h>
}

struct Usart {
    avr_t *avr = nullptr;
    avr_uart_t *port = nullptr;
    const Clock *clock = nullptr;
    SimResult *result = nullptr;
    struct Entry {
        std::uint8_t data;
        bool fe, pe, dor;
    };
    Entry fifo[2] = {};
    int held = 0;
    bool shiftFull = false;
    Entry shift = {};
    bool lost = false;      // a frame was lost: the next one carries DOR
    SerialWire fromHost;    // what the host sends
    SerialWire toHost;      // what the MCU (or its bootloader) sends
    SerialReceiver rx;      // the MCU's receiver on fromHost
    SerialReceiver hostRx;  // the host's on toHost
    avr_io_write_t ucsrbWrite = nullptr;
    void *ucsrbParam = nullptr;
};

void attachUsart(Usart &u, avr_t *avr, const Clock &clock, SimResult &result);
// Takes every frame done by now and sets the timer for the next one on the line.
void usartReceive(Usart &u);
// Empty, as after a reset.
void usartFlush(Usart &u);
