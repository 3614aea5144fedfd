// The serial line between an Uno's USB-serial chip and its MCU, bit by bit: frames sent at one
// rate are sampled by a receiver at its own, as an AVR USART samples them (ATmega328P
// datasheet, "Asynchronous Data Reception": 16 samples a bit, or 8 with U2X; the start bit
// found at the first low sample after a high one and checked by the middle three; each bit
// the majority of its middle three samples; only the first stop bit checked, a framing error
// when it reads 0; the search for the next start bit from the last of those samples). A
// wrong speed on either side gives the bytes and framing errors a real board gives.
//
// The Uno's USB side is an ATmega16U2 running Arduino-usbserial (LUFA 100807): it turns the
// host's line coding into UBRR1 = F_CPU / 8 / baud - 1 with U2X1, or F_CPU / 16 / baud - 1
// without it at 57600 (both truncated, as LUFA 100807's SERIAL_2X_UBBRVAL and SERIAL_UBBRVAL
// compute them), and passes on every byte its receiver takes, framing error or not (its
// receive interrupt reads UDR1 and never looks at FE1). Both chips run at 16 MHz, so times
// here are in their cycles.
// Not modelled: the clocks' tolerances (both exact), noise, 9-bit frames (taken as 8).
#pragma once

#include <cstdint>
#include <deque>

constexpr std::int64_t LINE_HZ = 16000000;

struct SerialFormat {
    std::int64_t ubrr = 16;   // the baud rate register
    bool doubleSpeed = true;  // U2X: 8 samples a bit instead of 16
    int dataBits = 8;         // 5 to 8
    char parity = 'N';        // 'N', 'E' or 'O'
    int stopBits = 1;
    int samplesPerBit() const { return doubleSpeed ? 8 : 16; }
    std::int64_t sampleCycles() const { return ubrr + 1; }
    std::int64_t bitCycles() const { return sampleCycles() * samplesPerBit(); }
    int frameBits() const { return 1 + dataBits + (parity != 'N' ? 1 : 0) + stopBits; }
};

// What a program set on the host's end of the line, and the port's control lines.
struct HostLine {
    bool known = false;  // false: the host takes the bytes as they were sent
    long baud = 115200;  // 0: B0, the line hung up
    int dataBits = 8;
    char parity = 'N';
    int stopBits = 1;
    bool open = true;  // a program has the port open: only then do bytes reach it
    bool dtr = false;  // DTR asserted; its rise resets the Uno
};

// The 16U2's USART for the host's line coding.
SerialFormat usbSerialFormat(const HostLine &line);

// The ATmega328P's USART0 as its registers set it (data space, as simavr keeps it).
SerialFormat usartFormat(const std::uint8_t *data);

struct LineFrame {
    std::int64_t start, bitCycles;
    int bits;
    std::uint16_t levels;  // bit k's level, from the start bit on
    std::uint8_t data;     // the byte sent
};

// One direction of the line: the frames sent, back to back once the transmitter is busy.
struct SerialWire {
    std::deque<LineFrame> frames;
    std::int64_t freeFrom = 0;  // the transmitter's shift register is free from then on
};

// Sends byte from `at` on, or once the frame before it has gone out; when it starts.
std::int64_t wireSend(SerialWire &wire, const SerialFormat &format, std::uint8_t byte, std::int64_t at);
// The line's level at t: 1 idle or a 1 bit, 0 a 0 bit.
int wireLevel(const SerialWire &wire, std::int64_t t);
// Forgets the frames that ended before t.
void wirePrune(SerialWire &wire, std::int64_t t);

struct Received {
    std::uint8_t data;
    bool framingError = false, parityError = false;
    std::int64_t start = 0;  // the start bit's first low sample
    std::int64_t done = 0;   // the stop bit's last sample: the byte is in the receive buffer
};

struct SerialReceiver {
    std::int64_t lookFrom = 0;  // the search for the next start bit begins here
};

// The next frame the receiver takes, once its stop bit has been sampled by `until`: the wire is
// final up to then (frames are only ever sent from the present on).
bool receiveNext(SerialReceiver &rx, const SerialWire &wire, const SerialFormat &format, std::int64_t until,
                 Received &out);
// When the next frame's start bit is confirmed, if by `until`; and when that frame will be done.
bool nextStart(const SerialReceiver &rx, const SerialWire &wire, const SerialFormat &format, std::int64_t until,
               std::int64_t &confirmed, std::int64_t &done);
// The first frame as it was sent, once its last bit is on the line by `until` (a receiver with
// the sender's own settings): for a host that set nothing.
bool receiveAsSent(SerialWire &wire, std::int64_t until, Received &out);
