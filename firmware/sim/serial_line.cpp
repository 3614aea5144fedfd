#include "serial_line.h"

#include <algorithm>

SerialFormat usbSerialFormat(const HostLine &line)
{
    SerialFormat f;
    const std::int64_t baud = std::max<long>(line.baud, 1);
    f.doubleSpeed = line.baud != 57600;
    // UBRR1 holds 12 bits: a speed under about 490 baud wraps round, as on the chip.
    f.ubrr = std::max<std::int64_t>(0, LINE_HZ / (f.doubleSpeed ? 8 : 16) / baud - 1) & 0x0FFF;
    f.dataBits = std::min(8, std::max(5, line.dataBits));
    f.parity = line.parity;
    f.stopBits = line.stopBits == 2 ? 2 : 1;
    return f;
}

SerialFormat usartFormat(const std::uint8_t *data)
{
    constexpr int UCSR0A = 0xC0, UCSR0B = 0xC1, UCSR0C = 0xC2, UBRR0L = 0xC4, UBRR0H = 0xC5;
    SerialFormat f;
    f.ubrr = (data[UBRR0H] & 0x0F) << 8 | data[UBRR0L];
    f.doubleSpeed = data[UCSR0A] & 0x02;                               // U2X0
    const int size = (data[UCSR0C] >> 1 & 3) | (data[UCSR0B] & 0x04);  // UCSZ02:0
    f.dataBits = size <= 3 ? 5 + size : 8;                             // 7: 9 bits, taken as 8
    const int parity = data[UCSR0C] >> 4 & 3;                          // UPM01:0
    f.parity = parity == 2 ? 'E' : parity == 3 ? 'O' : 'N';
    f.stopBits = data[UCSR0C] & 0x08 ? 2 : 1;  // USBS0
    return f;
}

static int ones(unsigned v)
{
    int n = 0;
    for (; v; v >>= 1) n += v & 1;
    return n;
}

std::int64_t wireSend(SerialWire &wire, const SerialFormat &format, std::uint8_t byte, std::int64_t at)
{
    LineFrame f;
    f.start = std::max(at, wire.freeFrom);
    f.bitCycles = format.bitCycles();
    f.bits = format.frameBits();
    f.data = byte;
    const unsigned data = byte & ((1u << format.dataBits) - 1);
    unsigned levels = data << 1;  // the start bit is 0
    int k = 1 + format.dataBits;
    if (format.parity != 'N') levels |= unsigned((ones(data) & 1) ^ (format.parity == 'O')) << k++;
    for (int s = 0; s < format.stopBits; s++) levels |= 1u << k++;
    f.levels = std::uint16_t(levels);
    wire.freeFrom = f.start + f.bits * f.bitCycles;
    wire.frames.push_back(f);
    return f.start;
}

static std::int64_t frameEnd(const LineFrame &f)
{
    return f.start + f.bits * f.bitCycles;
}

// The first frame that has not ended by t.
static std::size_t frameAt(const SerialWire &wire, std::int64_t t)
{
    const auto it = std::upper_bound(wire.frames.begin(), wire.frames.end(), t,
                                     [](std::int64_t v, const LineFrame &f) { return v < frameEnd(f); });
    return std::size_t(it - wire.frames.begin());
}

int wireLevel(const SerialWire &wire, std::int64_t t)
{
    const std::size_t i = frameAt(wire, t);
    if (i == wire.frames.size()) return 1;
    const LineFrame &f = wire.frames[i];
    if (t < f.start) return 1;
    return f.levels >> ((t - f.start) / f.bitCycles) & 1;
}

void wirePrune(SerialWire &wire, std::int64_t t)
{
    while (!wire.frames.empty() && frameEnd(wire.frames.front()) < t) wire.frames.pop_front();
}

static std::int64_t ceilTo(std::int64_t t, std::int64_t step)
{
    return (t + step - 1) / step * step;
}

// The majority of a bit's three middle samples; first is the bit's first sample.
static int bitValue(const SerialWire &wire, const SerialFormat &format, std::int64_t first)
{
    const std::int64_t tick = format.sampleCycles();
    const int middle = format.samplesPerBit() / 2 - 1;  // samples 8, 9, 10 of 16, or 4, 5, 6 of 8
    int high = 0;
    for (int c = 0; c < 3; c++) high += wireLevel(wire, first + (middle + c) * tick);
    return high >= 2;
}

// The start bit's first low sample, confirmed by its middle samples, from rx.lookFrom on: the
// first high-to-low fall on the line, or a later one when a fall proves a spike.
static bool findStart(const SerialReceiver &rx, const SerialWire &wire, const SerialFormat &format, std::int64_t &first)
{
    const std::int64_t tick = format.sampleCycles();
    std::int64_t from = rx.lookFrom;
    for (std::size_t i = frameAt(wire, from); i < wire.frames.size(); i++) {
        const LineFrame &f = wire.frames[i];
        for (int k = 0; k < f.bits; k++) {
            const int before = k == 0 ? 1 : f.levels >> (k - 1) & 1;
            const std::int64_t fall = f.start + k * f.bitCycles;
            if (before != 1 || (f.levels >> k & 1) != 0 || fall < from) continue;
            const std::int64_t s1 = ceilTo(fall, tick);
            if (wireLevel(wire, s1 - tick) != 1) continue;  // a high too short to be sampled
            if (bitValue(wire, format, s1) == 0) {
                first = s1;
                return true;
            }
            from = s1 + (format.samplesPerBit() / 2 + 1) * tick;  // a spike: look on from its samples
        }
    }
    return false;
}

static std::int64_t lastSampleOfBit(const SerialFormat &format, std::int64_t first, int bit)
{
    return first +
           (std::int64_t(bit) * format.samplesPerBit() + format.samplesPerBit() / 2 + 1) * format.sampleCycles();
}

bool nextStart(const SerialReceiver &rx, const SerialWire &wire, const SerialFormat &format, std::int64_t until,
               std::int64_t &confirmed, std::int64_t &done)
{
    std::int64_t first;
    if (!findStart(rx, wire, format, first)) return false;
    confirmed = lastSampleOfBit(format, first, 0);
    done = lastSampleOfBit(format, first, 1 + format.dataBits + (format.parity != 'N' ? 1 : 0));
    return confirmed <= until;
}

bool receiveNext(SerialReceiver &rx, const SerialWire &wire, const SerialFormat &format, std::int64_t until,
                 Received &out)
{
    std::int64_t confirmed, done;
    if (!nextStart(rx, wire, format, until, confirmed, done) || done > until) return false;
    const std::int64_t bit = format.bitCycles();
    const std::int64_t first = confirmed - (format.samplesPerBit() / 2 + 1) * format.sampleCycles();
    unsigned data = 0;
    int k = 1;
    for (int i = 0; i < format.dataBits; i++, k++) data |= unsigned(bitValue(wire, format, first + k * bit)) << i;
    out = Received();
    out.data = std::uint8_t(data);
    if (format.parity != 'N') {
        const int parity = bitValue(wire, format, first + k++ * bit);
        out.parityError = ((ones(data) + parity) & 1) != (format.parity == 'O' ? 1 : 0);
    }
    out.framingError = bitValue(wire, format, first + k * bit) == 0;
    out.start = first;
    out.done = done;
    rx.lookFrom = done;
    return true;
}

bool receiveAsSent(SerialWire &wire, std::int64_t until, Received &out)
{
    if (wire.frames.empty() || frameEnd(wire.frames.front()) > until) return false;
    const LineFrame &f = wire.frames.front();
    out = Received();
    out.data = f.data;
    out.start = f.start;
    out.done = frameEnd(f) - f.bitCycles / 2;
    wire.frames.pop_front();
    return true;
}
