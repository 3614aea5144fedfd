// The host's end of the simulated board's line: the master of the pseudo-terminal whose slave a
// program opens as the board. tcgetattr on the master reads what the program set on the slave
// (speed, data bits, parity, stop bits, HUPCL); the slave's open and close events
// (fakedevLineHeld) say when the port is open. DTR rises at the first open, and falls at the
// last close when HUPCL is set or when the speed is set to B0, as the kernel drives it on a
// real port.
#pragma once

#include <cstdint>
#include <vector>

#include "serial_line.h"

struct PtyHost {
    int master = -1;
    bool open = false;
    bool dtrKept = false;  // closed without HUPCL: DTR stays up
};

// The line as the program has it now, and what it wrote since the last call.
void ptyHostPoll(PtyHost &host, HostLine &line, std::vector<std::uint8_t> &written);

// A byte the board sent, to the program; lost when the line is full (nobody reads).
void ptyHostSend(PtyHost &host, std::uint8_t byte);
