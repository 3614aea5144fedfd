// corvane-bridge --check: a capture, or the board's stream for --seconds, through the stream
// checker, its report on standard output. A stream in another form is checked as the readings
// it decodes into.
#pragma once

#include <string>

#include "board.h"
#include "capture.h"
#include "options.h"

// The exit status: 0 without findings, 1 with some, 2 for a capture that cannot be read.
int checkCapture(const std::string &path, BridgeOptions o);
// The board, open, recorded as it is read when record is open; heard at another speed than its
// own, the common speeds are tried and it is checked again at the one that reads.
int checkBoard(Board &board, const BridgeOptions &o, CaptureWriter &record);
