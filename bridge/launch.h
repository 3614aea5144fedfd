// The command beside the line: corvane-control by default, in its working folder, started in a
// private /dev where the line's slave stands at /dev/ttyACM1, its standard output the caller's.
#pragma once

#include <sys/types.h>

#include <string>

#include "options.h"

// Starts o.command (the default one when empty) on slave; its pid, or -1 once said why.
pid_t launchCommand(BridgeOptions &o, const std::string &slave);
