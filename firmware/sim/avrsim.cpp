#include "avrsim.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "i2c_bus.h"
#include "mcu.h"
#include "usart.h"

extern "C" {
#include <simavr/avr_ioport.h>
#include <simavr/sim_elf.h>
}

namespace {

// ---- the bootloader -------------------------------------------------------------------------

// optiboot's own settings: 115200 baud with U2X (UBRR0 16), 8N1.
const SerialFormat BOOTLOADER_FORMAT = {};
constexpr std::uint8_t CRC_EOP = 0x20, STK_INSYNC = 0x14, STK_OK = 0x10;

// The MCU held in reset or running its bootloader; the sketch starts at sketchAt.
struct Hold {
    std::int64_t until = 0;   // held in reset (the start-up time) until then
    bool bootloader = false;  // then optiboot runs, until its watchdog fires
    std::int64_t flashesEnd = 0, watchdog = 0;
    bool command = false;         // a command byte came; the next must be CRC_EOP
    bool ending = false;          // the watchdog is set to 16 ms: nothing more is taken
    std::vector<Received> early;  // taken during the flashes, read after them
    std::int64_t sketchAt() const { return bootloader ? watchdog + toCycles(START_UP_SECONDS) : until; }
};

void bootloaderByte(Hold &h, Usart &u, const Received &r, std::int64_t at)
{
    if (h.ending) return;
    if (!r.framingError) h.watchdog = at + toCycles(1.0);  // getch() resets the watchdog
    if (!h.command) {
        h.command = true;
        return;
    }
    h.command = false;
    if (r.data != CRC_EOP) {
        h.watchdog = at + toCycles(0.016);
        h.ending = true;
        return;
    }
    wireSend(u.toHost, BOOTLOADER_FORMAT, STK_INSYNC, at);
    wireSend(u.toHost, BOOTLOADER_FORMAT, STK_OK, at);
}

// What the bootloader's USART takes from the host meanwhile; before it runs, nothing listens.
void bootloaderStep(Hold &h, Usart &u, std::int64_t now)
{
    if (!h.bootloader || now < h.until) {
        u.rx.lookFrom = std::max(u.rx.lookFrom, now);
        return;
    }
    u.rx.lookFrom = std::max(u.rx.lookFrom, h.until);
    for (Received r; receiveNext(u.rx, u.fromHost, BOOTLOADER_FORMAT, now, r);) {
        if (r.done >= h.watchdog) break;  // reset by then: nobody reads the USART
        if (r.done < h.flashesEnd) {
            if (h.early.size() < 3) h.early.push_back(r);  // two in the FIFO, one in the shift register
        } else {
            bootloaderByte(h, u, r, r.done);
        }
    }
    if (now >= h.flashesEnd && !h.early.empty()) {
        for (const Received &r : h.early) bootloaderByte(h, u, r, h.flashesEnd);
        h.early.clear();
    }
    wirePrune(u.fromHost, u.rx.lookFrom);
}

// ---- the board ------------------------------------------------------------------------------

struct Led {
    SimResult *result;
    const Clock *clock;
};

void onLed(struct avr_irq_t *, uint32_t value, void *param)
{
    Led &l = *static_cast<Led *>(param);
    const bool on = value & 1;
    std::vector<LedEdge> &led = l.result->led;
    if (led.empty() ? on : led.back().on != on) led.push_back({l.clock->now(), on});
}

void noSleep(avr_t *, avr_cycle_count_t) {}

void quietLogger(avr_t *, const int level, const char *format, va_list ap)
{
    if (level <= LOG_ERROR) std::vfprintf(stderr, format, ap);
}

}  // namespace

bool simRun(const SimOptions &options, SimResult &result)
{
    // simavr's notes ("Loaded ... .text") would land on the standard output we share with the
    // program under test; its errors still go to standard error.
    avr_global_logger_set(quietLogger);
    elf_firmware_t firmware;
    std::memset(&firmware, 0, sizeof firmware);
    if (elf_read_firmware(options.elf.c_str(), &firmware) != 0) {
        result.error = "cannot read " + options.elf;
        return false;
    }
    std::strcpy(firmware.mmcu, "atmega328p");
    firmware.frequency = FREQUENCY;
    avr_t *avr = avr_make_mcu_by_name(firmware.mmcu);
    if (!avr) {
        result.error = "simavr knows no atmega328p";
        return false;
    }
    avr_init(avr);
    avr_load_firmware(avr, &firmware);
    avr->sleep = noSleep;  // SLEEP only fast-forwards; pacing is ours
    Clock clock;
    clock.avr = avr;
    Usart usart;
    attachUsart(usart, avr, clock, result);
    Led ledState = {&result, &clock};
    avr_irq_t *led = avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ('B'), LED_PIN);
    avr_irq_register_notify(led, onLed, &ledState);
    I2cBus bus;
    attachBus(bus, avr, options, result, clock);

    // The MCU's registers back to their reset values, the sketch's time running on.
    const auto restartMcu = [&] {
        const std::int64_t at = clock.cycles();
        avr_reset(avr);
        clock.base = at - std::int64_t(avr->cycle);  // some simavr versions count from 0 again
        avr_raise_irq(led, 0);                       // the reset cleared PORTB without a word
        usartFlush(usart);
        driveSda(bus);  // and the pins' outside levels
    };
    // A reset by the pin (DTR, or --reset-at): the sensor keeps its power and, caught sending,
    // holds SDA; the bootloader runs after the start-up time.
    const auto resetMcu = [&](Hold &hold) {
        result.resets.push_back(clock.now());
        busMcuReset(bus);
        restartMcu();
        hold = Hold();
        hold.until = clock.cycles() + toCycles(START_UP_SECONDS);
        hold.bootloader = true;
        const std::int64_t flash = toCycles(1.0 / 16);
        hold.flashesEnd = hold.until + 6 * flash;
        hold.watchdog = hold.flashesEnd + toCycles(1.0);
        for (int i = 0; i < 3; i++) {
            result.led.push_back({double(hold.until + 2 * i * flash) / FREQUENCY, true});
            result.led.push_back({double(hold.until + (2 * i + 1) * flash) / FREQUENCY, false});
        }
    };

    // At power-on the bootloader starts the sketch at once: only a reset by its pin waits.
    Hold hold;
    hold.until = toCycles(START_UP_SECONDS);
    HostLine host;
    std::vector<std::uint8_t> written;
    const auto start = std::chrono::steady_clock::now();
    double nextCheck = 0;
    while (clock.now() < options.seconds) {
        const std::int64_t cycles = clock.cycles();
        if (cycles < hold.sketchAt()) {
            clock.base += toCycles(0.001);
            bootloaderStep(hold, usart, clock.cycles());
            if (clock.cycles() >= hold.sketchAt()) {
                restartMcu();  // the start-up after power-on or the watchdog's reset: the sketch runs
                hold = Hold();
            }
        } else {
            const int state = avr_run(avr);
            if (state == cpu_Done || state == cpu_Crashed) {
                result.error = state == cpu_Crashed ? "the simulated MCU crashed" : "the simulated MCU stopped";
                break;
            }
        }
        const bool late = options.resetAt >= 0 && !bus.resetAtDone && clock.now() >= options.resetAt + 0.1;
        if (bus.resetDue || late) {
            bus.resetDue = false;
            bus.resetAtDone = true;
            resetMcu(hold);
        }
        if (clock.now() < nextCheck) continue;
        nextCheck = clock.now() + 0.001;  // every simulated millisecond
        busStep(bus, clock.now());
        const std::int64_t now = clock.cycles();
        if (options.pollHost) {
            const bool dtr = host.dtr;
            written.clear();
            options.pollHost(clock.now(), host, written);
            if (host.dtr && !dtr) resetMcu(hold);
            const SerialFormat format = host.known ? usbSerialFormat(host) : usartFormat(avr->data);
            for (std::uint8_t b : written) wireSend(usart.fromHost, format, b, now);
            if (!written.empty() && now >= hold.sketchAt()) usartReceive(usart);
        }
        const SerialFormat hostFormat = usbSerialFormat(host);
        for (Received r; host.known ? receiveNext(usart.hostRx, usart.toHost, hostFormat, now, r)
                                    : receiveAsSent(usart.toHost, now, r);) {
            if (host.open && options.onByte) options.onByte(r.data, double(r.done) / FREQUENCY);
            if (!host.known) usart.hostRx.lookFrom = r.done;
        }
        if (host.known) wirePrune(usart.toHost, usart.hostRx.lookFrom);
        if (options.stop && options.stop()) break;
        if (options.paced)
            std::this_thread::sleep_until(start + std::chrono::nanoseconds(std::int64_t(clock.now() * 1e9)));
    }
    result.simulated = clock.now();
    result.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bus.chip->finish(result);
    avr_terminate(avr);
    return result.error.empty();
}
