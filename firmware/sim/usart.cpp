#include "usart.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

extern "C" {
#include <simavr/sim_cycle_timers.h>
#include <simavr/sim_interrupts.h>
#include <simavr/sim_io.h>
}

static avr_uart_t *uartOf(avr_t *avr)
{
    for (avr_io_t *port = avr->io_port; port; port = port->next)
        if (std::strcmp(port->kind, "uart") == 0) return reinterpret_cast<avr_uart_t *>(port);
    return nullptr;
}

// UCSR0A's error flags are the first frame's; RXC0 stands while a frame waits.
static void showHead(Usart &u)
{
    std::uint8_t &a = u.avr->data[reg::UCSR0A];
    a &= std::uint8_t(~(FE0 | DOR0 | UPE0));
    avr_int_vector_t *rxc = &u.port->rxc;
    if (u.held) {
        const Usart::Entry &e = u.fifo[0];
        a |= std::uint8_t((e.fe ? FE0 : 0) | (e.dor ? DOR0 : 0) | (e.pe ? UPE0 : 0));
        avr_raise_interrupt(u.avr, rxc);
    } else if (avr_regbit_get(u.avr, rxc->raised)) {
        avr_clear_interrupt_if(u.avr, rxc, 0);
        avr_regbit_clear(u.avr, rxc->raised);
    }
}

void usartFlush(Usart &u)
{
    u.held = 0;
    u.shiftFull = u.lost = false;
    showHead(u);
}

// A frame whose stop bit was just sampled. A frame still in the shift register when its start
// bit came is gone.
static void takeFrame(Usart &u, const Received &r)
{
    if (!(u.avr->data[reg::UCSR0B] & RXEN0)) return;
    if (u.shiftFull) {
        u.shiftFull = false;
        u.lost = true;
        u.result->overruns++;
    }
    const Usart::Entry e = {r.data, r.framingError, r.parityError, u.lost};
    u.lost = false;
    if (u.held < 2) {
        u.fifo[u.held++] = e;
        showHead(u);
    } else {
        u.shift = e;
        u.shiftFull = true;
    }
}

static avr_cycle_count_t receiverDue(avr_t *avr, avr_cycle_count_t when, void *param);

void usartReceive(Usart &u)
{
    const std::int64_t now = u.clock->cycles();
    const SerialFormat format = usartFormat(u.avr->data);
    for (Received r; receiveNext(u.rx, u.fromHost, format, now, r);) takeFrame(u, r);
    wirePrune(u.fromHost, u.rx.lookFrom);
    std::int64_t confirmed, done;
    if (nextStart(u.rx, u.fromHost, format, INT64_MAX, confirmed, done))
        avr_cycle_timer_register(u.avr, avr_cycle_count_t(std::max<std::int64_t>(1, done - now)), receiverDue, &u);
}

static avr_cycle_count_t receiverDue(avr_t *, avr_cycle_count_t, void *param)
{
    usartReceive(*static_cast<Usart *>(param));
    return 0;
}

// Reading reg::UDR0 takes the first frame; the shift register's moves up unless a start bit has
// come since, which was overwriting it.
static uint8_t readUdr(avr_t *avr, avr_io_addr_t addr, void *param)
{
    Usart &u = *static_cast<Usart *>(param);
    if (!u.held) return avr->data[addr];
    const std::uint8_t data = u.fifo[0].data;
    u.fifo[0] = u.fifo[1];
    u.held--;
    if (u.shiftFull) {
        u.shiftFull = false;
        std::int64_t confirmed, done;
        if (nextStart(u.rx, u.fromHost, usartFormat(avr->data), u.clock->cycles(), confirmed, done)) {
            u.lost = true;
            u.result->overruns++;
        } else {
            u.fifo[u.held++] = u.shift;
        }
    }
    showHead(u);
    avr->data[addr] = data;
    return data;
}

// Switching the receiver off empties it; switched on, it looks for a start bit from now on.
static void writeUcsrb(avr_t *avr, avr_io_addr_t addr, uint8_t v, void *param)
{
    Usart &u = *static_cast<Usart *>(param);
    const bool was = avr->data[addr] & RXEN0, interrupts = avr->data[addr] & RXCIE0;
    u.ucsrbWrite(avr, addr, v, u.ucsrbParam);
    // UDRE0 stands while the transmit buffer is empty, whatever TXEN0 is; simavr clears it when
    // the transmitter is switched off and never sets it again.
    if (u.port->tx_cnt == 0) avr_raise_interrupt(avr, &u.port->udrc);
    const bool is = v & RXEN0;
    if (was && !is) usartFlush(u);
    if (!was && is) u.rx.lookFrom = u.clock->cycles();
    if (!interrupts && (v & RXCIE0)) showHead(u);  // a frame already waiting interrupts now
}

// The transmitter: each byte goes out on the line in the frame the registers set.
static void onUart(struct avr_irq_t *, uint32_t value, void *param)
{
    Usart &u = *static_cast<Usart *>(param);
    const SerialFormat format = usartFormat(u.avr->data);
    wireSend(u.toHost, format, std::uint8_t(value), u.clock->cycles());
    // simavr paces the transmitter at a frame it counts with a parity bit always
    u.port->cycles_per_byte = avr_cycle_count_t(format.bitCycles() * format.frameBits());
}

void attachUsart(Usart &u, avr_t *avr, const Clock &clock, SimResult &result)
{
    u.avr = avr;
    u.clock = &clock;
    u.result = &result;
    u.port = uartOf(avr);
    // The bytes come to us rather than to simavr's standard output, and no polling of the
    // status register sleeps: the pacing is ours.
    std::uint32_t flags = 0;
    avr_ioctl(avr, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
    flags &= ~(AVR_UART_FLAG_STDIO | AVR_UART_FLAG_POLL_SLEEP);
    avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT), onUart, &u);
    auto &udr = avr->io[AVR_DATA_TO_IO(reg::UDR0)].r;
    udr.c = readUdr;
    udr.param = &u;
    auto &ucsrb = avr->io[AVR_DATA_TO_IO(reg::UCSR0B)].w;
    u.ucsrbWrite = ucsrb.c;
    u.ucsrbParam = ucsrb.param;
    ucsrb.c = writeUcsrb;
    ucsrb.param = &u;
}
