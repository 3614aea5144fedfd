// Which board corvane-bridge shows: the one --device or --usb names, else the only USB serial
// device present; opened at the start, or awaited with --wait.
#pragma once

#include <string>

#include "device.h"
#include "options.h"

struct Board {
    int fd = -1;
    std::string path;    // where it is now
    SerialDevice want;   // what udev knows of it, to recognise it when it comes back; no ids when only a path names it
    NodeIdentity first;  // the device at the first open
    bool waiting = false;  // --wait: none opened yet
    int startError = 0;    // the open failure explained before the relay began
};

// Chooses and opens the board; 0, or the exit status once said why there is none. With --wait
// (not --check) a board that is not there or cannot be opened yet is left waiting.
int openChosenBoard(const BridgeOptions &o, Board &board);

// The board as a user knows it: its product name from udev, and where it is.
std::string boardName(const SerialDevice &board, const std::string &path);
