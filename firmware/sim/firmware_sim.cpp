// firmware_sim: a sketch's image on a simulated ATmega328P, its sensor moved through a scripted
// motion, as the board at /dev/ttyACM1 of a private /dev; runs a command there
// (corvane-control by default) and stops when it ends. With --report, no command: the run
// goes as fast as it can and what the board did is told on standard output.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "avrsim.h"
#include "chip.h"
#include "command.h"
#include "fakedev.h"
#include "packet.h"
#include "pty_host.h"
#include "streamcheck.h"

static const char *USAGE = "usage: firmware_sim [--sensor SENSORS] [--elf FILE] [--seconds N] [--motion FILE]\n"
                           "                    [--who-am-i 0xNN] [--address-pin low|high] [--crystal]\n"
                           "                    [--fault F] [--fault-at SECONDS] [--reset-at SECONDS]\n"
                           "                    [--report | -- command ...]\n"
                           "  Runs the sketch for the sensor (default bno055) on a simulated Uno whose UART is\n"
                           "  /dev/ttyACM1 in a private /dev, and the command (default corvane-control) against it,\n"
                           "  in real time. As on a real Uno, opening the port resets the board (its bootloader\n"
                           "  runs for about 1.5 s), and the line's speed is the one the command sets (9600 until\n"
                           "  it sets one): another than the sketch's gives what a UART at the wrong speed receives.\n"
                           "  --seconds N       stop after N simulated seconds (above 0, at most 1000000); default:\n"
                           "                    when the command ends, or with --report the motion's length and 1 s\n"
                           "  --motion FILE     one segment a line: SECONDS AXIS_X AXIS_Y AXIS_Z DEG_PER_S, a turn at\n"
                           "                    that rate about that axis of the frame the board had at the start\n"
                           "                    (rate 0: still; SECONDS above 0 and at most 3600, rates within\n"
                           "                    +-5000); 'lever X Y Z': the sensor that far from the point the\n"
                           "                    board turns about, in metres (within +-1); '#' starts a comment. The\n"
                           "                    board then lies still. Default: still 1.5 s, then turns about X, Y\n"
                           "                    and Z at 45 to 90 deg/s\n"
                           "  --who-am-i 0xNN   what the MPU-6050's WHO_AM_I reads (0x00 to 0xFF; default 0x68)\n"
                           "  --address-pin     the sensor's address pin (AD0, ADR): low (default) or high\n"
                           "  --crystal         the BNO055's board carries a 32.768 kHz crystal\n"
                           "FAULT_HELP"
                           "  --fault-at S      when power-cycle and hot-plug come (0 to 1000000; default 3)\n"
                           "  --reset-at S      reset the MCU at S simulated seconds (0 to 1000000), the sensor\n"
                           "                    keeping its power, as opening the port does; it lands mid-read\n"
                           "  --report          run no command; print the packets, the LED, the error against\n"
                           "                    the motion and the calibration the board sent\n"
                           "  The packet's quaternion is the board's orientation relative to the start frame.\n";

// The faults --fault takes, and what each does.
static const struct {
    const char *name;
    BusFault fault;
    const char *help;
} FAULTS[] = {
    {"none", FAULT_NONE, nullptr},
    {"absent", FAULT_ABSENT, "no sensor"},
    {"nack", FAULT_NACK, "it misses one address in 37"},
    {"stuck-sda", FAULT_STUCK_SDA, "it holds SDA low until clocked out"},
    {"held-sda", FAULT_HELD_SDA, "SDA low for good"},
    {"power-cycle", FAULT_POWER_CYCLE, "it loses its power for 0.5 s at --fault-at"},
    {"hot-plug", FAULT_HOT_PLUG, "unplugged for 0.5 s at --fault-at, back holding SDA low"},
    {"page-1", FAULT_PAGE_1, "the BNO055 left on register page 1 by other firmware"},
};

// The usage with the sensors the chip models give and the faults FAULTS lists.
static std::string usage()
{
    std::string sensors, help;
    for (const ChipModel &m : CHIP_MODELS) sensors += (sensors.empty() ? "" : "|") + std::string(m.name);
    for (const auto &f : FAULTS) {
        if (!f.help) continue;
        help +=
            std::string(help.empty() ? "  --fault F         " : "                    ") + f.name + ": " + f.help + "\n";
    }
    std::string text = USAGE;
    text.replace(text.find("SENSORS"), 7, sensors);
    text.replace(text.find("FAULT_HELP"), 10, help);
    return text;
}

struct Args {
    SimOptions sim;
    std::string sensor = "bno055", elf, motion;
    bool report = false;
    std::vector<std::string> command = {CORVANE_CONTROL};
};

// A number in [lo, hi]; anything else (text, inf, nan, out of range) is refused.
static bool number(const char *text, double lo, double hi, double &out)
{
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (errno || end == text || *end || !(v >= lo && v <= hi)) return false;
    out = v;
    return true;
}

// 0 when the run may go on; else the exit status (2: a usage error, 0: --help).
static int parseArgs(int argc, char **argv, Args &a)
{
    a.sim.seconds = 1e9;
    for (int i = 1; i < argc; i++) {
        const std::string o = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        if (o == "--help") {
            std::fputs(usage().c_str(), stdout);
            return -1;
        } else if (o == "--") {
            a.command.assign(argv + i + 1, argv + argc);
            if (a.command.empty()) ok = false;
            i = argc;
        } else if (o == "--report") {
            a.report = true;
        } else if (o == "--crystal") {
            a.sim.crystal = true;
        } else if (!v) {
            ok = false;
        } else if (o == "--sensor") {
            a.sensor = v;
            ok = chipNamed(a.sensor) != nullptr;
        } else if (o == "--elf") {
            a.elf = v;
        } else if (o == "--motion") {
            a.motion = v;
        } else if (o == "--seconds") {
            ok = number(v, 0, 1e6, a.sim.seconds) && a.sim.seconds > 0;
        } else if (o == "--reset-at") {
            ok = number(v, 0, 1e6, a.sim.resetAt);
        } else if (o == "--who-am-i") {
            char *end = nullptr;
            const long id = std::strtol(v, &end, 0);
            ok = *v && !*end && id >= 0 && id <= 255;
            a.sim.whoAmI = int(id);
        } else if (o == "--address-pin") {
            ok = std::string(v) == "low" || std::string(v) == "high";
            a.sim.addressPinHigh = std::string(v) == "high";
        } else if (o == "--fault") {
            ok = false;
            for (const auto &f : FAULTS)
                if (std::string(v) == f.name) {
                    a.sim.fault = f.fault;
                    ok = true;
                }
        } else if (o == "--fault-at") {
            ok = number(v, 0, 1e6, a.sim.faultAt);
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "firmware_sim: bad option or value: %s%s%s\n%s", o.c_str(), v ? " " : "", v ? v : "",
                         usage().c_str());
            return 2;
        }
        if (o != "--report" && o != "--crystal") i++;  // the value
    }
    a.sim.sensor = chipNamed(a.sensor)->kind;
    a.sim.elf = a.elf.empty() ? std::string(FIRMWARE_DIR) + "/uno-" + a.sensor + "/uno-" + a.sensor + ".elf" : a.elf;
    if (!a.motion.empty()) {
        std::string why;
        if (!motionRead(a.motion, a.sim.motion, why)) {
            std::fprintf(stderr, "firmware_sim: %s\n", why.c_str());
            return 2;
        }
    }
    return 0;
}

static int runReport(Args &a)
{
    if (a.sim.seconds >= 1e9) a.sim.seconds = motionSeconds(a.sim.motion) + 1.0;
    std::vector<std::uint8_t> bytes;
    std::vector<double> times;
    a.sim.onByte = [&](std::uint8_t b, double t) {
        bytes.push_back(b);
        times.push_back(t);
    };
    a.sim.stop = [] { return g_signal != 0; };
    SimResult result;
    if (!simRun(a.sim, result)) {
        std::fprintf(stderr, "firmware_sim: %s\n", result.error.c_str());
        return 1;
    }
    const StreamCheck c = frameStream(bytes, times);
    std::printf("%.2f simulated seconds in %.2f s\n", result.simulated, result.wall);
    std::printf("packets %zu (%.1f/s), bytes outside packets %zu, off unit length %ld\n", c.readings.size(), c.rate,
                c.unframed, c.badNorms);
    for (double at : result.resets) std::printf("MCU reset at %.3f s\n", at);
    const bool lit = !result.led.empty() && result.led.back().on;
    std::printf("LED over the run: %s; %s at the end\n", ledPattern(result.led, 0, result.simulated).c_str(),
                lit ? "lit" : "dark");
    if (c.readings.empty()) return 0;
    std::printf("first packet at %.3f s\n", c.readings.front().first);
    const double settled = c.readings.front().first + 1.0;
    const TrackingError e = trackingError(c.readings, a.sim.motion, settled);
    std::printf("error from %.2f s on: mean %.2f deg, worst %.2f deg at %.2f s (%ld packets)\n", settled, e.mean,
                e.worst, e.worstAt, e.n);
    // The BNO055's calibration as the free bytes tell it, and the error once it is complete.
    std::uint32_t tags = 0;
    std::uint8_t calib = 0;
    std::string text;
    double calibrated = -1;
    for (const Reading &r : c.readings) {
        tags = tags << 8 | r.tag;
        if (calibrationFromTags(tags, calib, text) && calib == 0xFF && calibrated < 0) calibrated = r.first;
    }
    if (!calibrationFromTags(tags, calib, text)) return 0;
    std::printf("at the end: %s\n", text.c_str());
    if (calibrated < 0) return 0;
    const TrackingError k = trackingError(c.readings, a.sim.motion, calibrated);
    std::printf("error once calibrated, from %.2f s on: mean %.2f deg, worst %.2f deg at %.2f s (%ld packets)\n",
                calibrated, k.mean, k.worst, k.worstAt, k.n);
    return 0;
}

static int runCommand(Args &a)
{
    std::string why;
    if (!fakedevEnter(why)) {
        std::fprintf(stderr, "firmware_sim: no private /dev: %s\n", why.c_str());
        return 1;
    }
    const int master = fakedevCreatePty("/dev/ttyACM1", why);
    if (master < 0) {
        std::fprintf(stderr, "firmware_sim: %s\n", why.c_str());
        return 1;
    }
    // A full line drops bytes, as a real UART's would be lost when nobody reads.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    // 9600 baud until the command sets its speed, as the kernel's driver brings up a USB modem.
    termios tty;
    if (tcgetattr(master, &tty) == 0) {
        cfsetspeed(&tty, B9600);
        tcsetattr(master, TCSANOW, &tty);
    }

    std::string failure;
    const pid_t child = startCommand(a.command, nullptr, failure);
    if (child < 0) {
        std::fprintf(stderr, "firmware_sim: %s", failure.c_str());
        fakedevHangUp(master);
        return 127;
    }

    // The board as the command has it: at its speed, reset by its opening the port, in real time.
    PtyHost host;
    host.master = master;
    a.sim.paced = true;
    a.sim.pollHost = [&host](double, HostLine &line, std::vector<std::uint8_t> &written) {
        ptyHostPoll(host, line, written);
    };
    a.sim.onByte = [&host](std::uint8_t byte, double) { ptyHostSend(host, byte); };
    a.sim.stop = [] { return g_childExited || g_signal; };
    SimResult result;
    if (!simRun(a.sim, result)) std::fprintf(stderr, "firmware_sim: %s\n", result.error.c_str());
    // The end of the run ends the command; a signal is passed on by waitCommand.
    if (!g_childExited && !g_signal) kill(child, SIGTERM);
    const int status = waitCommand(child, failure);
    if (status < 0) std::fprintf(stderr, "firmware_sim: %s\n", failure.c_str());
    fakedevHangUp(master);
    return status < 0 ? 1 : status;
}

int main(int argc, char **argv)
{
    // A closed standard descriptor would be taken by the line's pseudo-terminal, and our
    // messages would go to the program on the other end.
    guardStandardDescriptors();
    Args a;
    const int usage = parseArgs(argc, argv, a);
    if (usage) return usage < 0 ? 0 : usage;
    catchSignals();
    catchChildExit();
    return a.report ? runReport(a) : runCommand(a);
}
