// The relay: the board's bytes to the command's line and back, link health on standard error,
// and the board followed through unplugging and reopening, until the command ends.
#pragma once

#include "board.h"
#include "options.h"

// Puts a pseudo-terminal at /dev/ttyACM1 for o.command, starts it and relays board to it until
// it ends (--wait: the board may come later). The exit status: the command's, or 1 when it
// could not start or the record failed.
int runRelay(BridgeOptions &o, Board &board);
