#include "i2c_bus.h"

extern "C" {
#include <simavr/avr_ioport.h>
#include <simavr/avr_twi.h>
}

namespace {

constexpr int STUCK_CLOCKS = 7;  // what a chip caught mid-byte still wants

bool sdaLow(const I2cBus &bus)
{
    return bus.stuckClocks != 0;
}

void answer(I2cBus &bus, std::uint8_t msg, std::uint8_t data)
{
    avr_raise_irq(bus.irq + TWI_IRQ_INPUT, avr_twi_irq_msg(msg, std::uint8_t(bus.address << 1), data));
}

bool answers(I2cBus &bus, double now)
{
    const SimOptions &o = *bus.options;
    if (o.fault == FAULT_ABSENT || !bus.powered) return false;
    if (o.fault == FAULT_NACK && ++bus.addressed % 37 == 0) return false;
    return bus.chip->acknowledges(now);
}

void onTwi(struct avr_irq_t *, uint32_t value, void *param)
{
    I2cBus &bus = *static_cast<I2cBus *>(param);
    const double now = bus.clock->now();
    avr_twi_msg_irq_t v;
    v.u.v = value;
    const std::uint8_t msg = v.u.twi.msg;
    if (msg & TWI_COND_STOP) bus.selected = false;
    // simavr's master sends the address with the (repeated) start condition.
    if (msg & (TWI_COND_START | TWI_COND_ADDR)) {
        bus.selected = false;
        bus.reading = false;
        if ((v.u.twi.addr >> 1) != bus.address) return;
        if (!answers(bus, now)) {
            bus.result->i2cNacks++;
            return;
        }
        bus.selected = true;
        bus.pointerSet = false;
        answer(bus, TWI_COND_ACK, 1);
        if (v.u.twi.addr & 1) {
            bus.reading = true;
            bus.chip->beginRead(bus.pointer, now);
        }
        return;
    }
    if (!bus.selected || !bus.powered) return;
    if (msg & TWI_COND_WRITE) {
        answer(bus, TWI_COND_ACK, 1);
        if (!bus.pointerSet) {
            bus.pointer = v.u.twi.data;
            bus.pointerSet = true;
        } else {
            bus.chip->write(bus.pointer++, v.u.twi.data, now);
        }
    } else if (msg & TWI_COND_READ) {
        answer(bus, TWI_COND_READ, bus.chip->read(bus.pointer++, now));
        const double resetAt = bus.options->resetAt;
        if (resetAt >= 0 && now >= resetAt && !bus.resetAtDone) bus.resetDue = true;
    }
}

// While SDA is held low the TWI cannot take the bus: a START it is asked for never comes.
void gatedTwcr(avr_t *avr, avr_io_addr_t addr, uint8_t v, void *param)
{
    I2cBus &bus = *static_cast<I2cBus *>(param);
    if (sdaLow(bus) && (v & TWEN) && (v & TWSTA) && !(avr->data[addr] & TWSTA)) {
        avr->data[addr] = std::uint8_t(v & ~TWINT);
        return;
    }
    bus.twcrWrite(avr, addr, v, bus.twcrParam);
}

bool twiOwnsPins(const I2cBus &bus)
{
    return bus.clock->avr->data[reg::TWCR] & TWEN;
}

// The recovery clocks: each fall of SCL the port makes takes the stuck chip one bit on.
void onScl(struct avr_irq_t *, uint32_t value, void *param)
{
    I2cBus &bus = *static_cast<I2cBus *>(param);
    if (twiOwnsPins(bus)) return;
    const bool high = value & 1;
    if (bus.sclHigh && !high) {
        bus.result->busClocks++;
        if (bus.stuckClocks > 0 && --bus.stuckClocks == 0) driveSda(bus);
    }
    bus.sclHigh = high;
}

// A pin that is an output with its port bit set drives its line high: against a chip holding
// SDA low, a short.
void watchPort(avr_t *avr, avr_io_addr_t addr, uint8_t v, void *param)
{
    I2cBus::Chained &c = *static_cast<I2cBus::Chained *>(param);
    c.write(avr, addr, v, c.param);
    I2cBus &bus = *c.bus;
    const std::uint8_t lines = (1 << SDA_PIN) | (1 << SCL_PIN);
    const std::uint8_t high = twiOwnsPins(bus) ? 0 : avr->data[reg::DDRC] & avr->data[reg::PORTC] & lines;
    if (high & ~bus.drivenHigh) bus.result->pushPullHigh++;
    bus.drivenHigh = high;
}

}  // namespace

void driveSda(I2cBus &bus)
{
    avr_t *avr = bus.clock->avr;
    const bool low = sdaLow(bus);
    avr_ioport_external_t pulls = {'C', (1 << SDA_PIN) | (1 << SCL_PIN),
                                   std::uint8_t((low ? 0 : 1 << SDA_PIN) | 1 << SCL_PIN)};
    avr_ioctl(avr, AVR_IOCTL_IOPORT_SET_EXTERNAL('C'), &pulls);
    avr_raise_irq(bus.sda, low ? 0 : 1);
    // The pin register too: a reset cleared it, and an unchanged level raises no interrupt.
    std::uint8_t &pinc = avr->data[reg::PINC];
    pinc = std::uint8_t((pinc & ~(1 << SDA_PIN)) | (low ? 0 : 1 << SDA_PIN) | 1 << SCL_PIN);
}

void busMcuReset(I2cBus &bus)
{
    if (bus.selected && bus.reading && bus.stuckClocks == 0) bus.stuckClocks = STUCK_CLOCKS;
    bus.selected = false;
    driveSda(bus);
}

void busStep(I2cBus &bus, double now)
{
    const SimOptions &o = *bus.options;
    if (o.fault != FAULT_POWER_CYCLE && o.fault != FAULT_HOT_PLUG) return;
    const bool on = now < o.faultAt || now >= o.faultAt + o.faultFor;
    if (on == bus.powered) return;
    bus.powered = on;
    bus.selected = false;
    if (!on) return;
    bus.chip->powerUp(now);
    // Plugged in while the bus was busy, its state machine caught mid-byte.
    if (o.fault == FAULT_HOT_PLUG && bus.stuckClocks == 0) bus.stuckClocks = STUCK_CLOCKS;
    driveSda(bus);
}

void attachBus(I2cBus &bus, avr_t *avr, const SimOptions &options, SimResult &result, const Clock &clock)
{
    const ChipModel &model = chipModel(options.sensor);
    bus.chip = model.make(options, result);
    bus.address = std::uint8_t(model.address + (options.addressPinHigh ? 1 : 0));
    bus.options = &options;
    bus.result = &result;
    bus.clock = &clock;
    bus.stuckClocks = options.fault == FAULT_STUCK_SDA ? STUCK_CLOCKS : options.fault == FAULT_HELD_SDA ? -1 : 0;
    bus.sda = avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ('C'), SDA_PIN);
    driveSda(bus);
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ('C'), SCL_PIN), onScl, &bus);

    static const char *names[2] = {"twi.in", "twi.out"};
    bus.irq = avr_alloc_irq(&avr->irq_pool, 0, 2, names);
    avr_connect_irq(bus.irq + TWI_IRQ_INPUT, avr_io_getirq(avr, AVR_IOCTL_TWI_GETIRQ(0), TWI_IRQ_INPUT));
    avr_connect_irq(avr_io_getirq(avr, AVR_IOCTL_TWI_GETIRQ(0), TWI_IRQ_OUTPUT), bus.irq + TWI_IRQ_OUTPUT);
    avr_irq_register_notify(bus.irq + TWI_IRQ_OUTPUT, onTwi, &bus);
    auto &twcr = avr->io[AVR_DATA_TO_IO(reg::TWCR)].w;
    bus.twcrWrite = twcr.c;
    bus.twcrParam = twcr.param;
    twcr.c = gatedTwcr;
    twcr.param = &bus;
    for (auto [addr, chained] : {std::pair{reg::DDRC, &bus.ddrc}, std::pair{reg::PORTC, &bus.portc}}) {
        auto &w = avr->io[AVR_DATA_TO_IO(addr)].w;
        *chained = {w.c, w.param, &bus};
        w.c = watchPort;
        w.param = chained;
    }
}
