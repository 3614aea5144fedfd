// A board's line as a real tty is at its first open: cooked, so that what the board sends
// before the reader makes it raw is taken for typing. A pseudo-terminal is raw from its start
// and hides this; these put its board end back.
#pragma once

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "packet.h"
#include "support.h"

// The kernel's settings for a new tty: CR read as NL, XON/XOFF, signal characters, canonical
// lines and echo. Set through the master, they are the slave's.
inline bool cookLine(int master)
{
    termios t;
    if (tcgetattr(master, &t) != 0) return false;
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    return tcsetattr(master, TCSANOW, &t) == 0;
}

// Packets a cooked line damages: each w holds a 0x0D, which ICRNL makes 0x0A, and canonical
// mode holds them as lines until raw mode lets them through. Their echo goes back at once. No
// other control character: a 0x03 or 0x1A would flush the line as it signals, and an XOFF would
// hold the echo until raw mode clears IXON, which releases it after any flush can take it back.
inline std::vector<std::uint8_t> cookedStream()
{
    std::vector<std::uint8_t> out;
    for (int k = 0; k < 5; k++) encodePacket(out, fromBits(0x3F80000Du + (std::uint32_t(k) << 16)), 0, 0, 0);
    return out;
}

// What the other end has written, without waiting.
inline std::string readWaiting(int fd)
{
    std::string got;
    char buf[4096];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, std::size_t(n));
    }
    return got;
}
