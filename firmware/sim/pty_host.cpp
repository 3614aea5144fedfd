#include "pty_host.h"

#include <termios.h>
#include <unistd.h>

#include "fakedev.h"

static long speedOf(speed_t speed)
{
    static const struct {
        speed_t code;
        long baud;
    } SPEEDS[] = {
        {B0, 0},
        {B50, 50},
        {B75, 75},
        {B110, 110},
        {B134, 134},
        {B150, 150},
        {B200, 200},
        {B300, 300},
        {B600, 600},
        {B1200, 1200},
        {B1800, 1800},
        {B2400, 2400},
        {B4800, 4800},
        {B9600, 9600},
        {B19200, 19200},
        {B38400, 38400},
        {B57600, 57600},
        {B115200, 115200},
        {B230400, 230400},
        {B460800, 460800},
        {B500000, 500000},
        {B576000, 576000},
        {B921600, 921600},
        {B1000000, 1000000},
        {B1152000, 1152000},
        {B1500000, 1500000},
        {B2000000, 2000000},
    };
    for (const auto &s : SPEEDS)
        if (s.code == speed) return s.baud;
    return 9600;
}

void ptyHostPoll(PtyHost &host, HostLine &line, std::vector<std::uint8_t> &written)
{
    const bool open = fakedevLineHeld(host.master);
    termios tty;
    line.known = tcgetattr(host.master, &tty) == 0;
    if (line.known) {
        line.baud = speedOf(cfgetospeed(&tty));
        const tcflag_t size = tty.c_cflag & CSIZE;
        line.dataBits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
        line.parity = !(tty.c_cflag & PARENB) ? 'N' : tty.c_cflag & PARODD ? 'O' : 'E';
        line.stopBits = tty.c_cflag & CSTOPB ? 2 : 1;
        if (host.open && !open) host.dtrKept = !(tty.c_cflag & HUPCL);
    }
    host.open = open;
    line.open = open;
    line.dtr = (open || host.dtrKept) && line.baud != 0;
    std::uint8_t buffer[256];
    for (ssize_t n; (n = read(host.master, buffer, sizeof buffer)) > 0;)
        written.insert(written.end(), buffer, buffer + n);
}

void ptyHostSend(PtyHost &host, std::uint8_t byte)
{
    (void)!write(host.master, &byte, 1);
}
