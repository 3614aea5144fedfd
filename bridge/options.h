// corvane-bridge's command line: options and operands in any order before "--".
#pragma once

#include <string>
#include <vector>

#include "decode.h"
#include "speed.h"

constexpr double CHECK_SECONDS_MAX = 86400;  // --seconds: a day at most

struct BridgeOptions {
    std::string device;
    std::string usb;
    std::string record;
    bool force = false;  // --record may replace an existing file
    bool check = false;
    std::string capture;
    double seconds = 5;
    bool list = false;
    bool help = false;
    bool wait = false;
    int notify = -1;   // --notify 1, --no-notify 0, else by standard error
    FormOptions form;  // --from, --order, --angles, --line
    unsigned long baud = DEFAULT_SPEED;
    std::string send;  // --send: the bytes to answer the board's prompt with
    bool remapped = false;
    Remap remap;
    std::vector<std::string> command;
};

const std::string &bridgeUsage();
// False with a usage error in error.
bool bridgeParseArgs(int argc, char **argv, BridgeOptions &o, std::string &error);
