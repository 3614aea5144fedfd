// The board emulator's command line, and the --raw or --replay input it names: opened and
// checked by the tool before the command starts, for the stream to read.
#pragma once

#include <string>

#include "emulator.h"

// The ranges of --rate and --speed: a period of at most 100 s, a replay at most 1000 times
// slower or faster than recorded.
constexpr double EMULATOR_RATE_MIN = 0.01, EMULATOR_RATE_MAX = 1e6;
constexpr double EMULATOR_SPEED_MIN = 0.001, EMULATOR_SPEED_MAX = 1000;

const std::string &emulatorUsage();
bool emulatorParseArgs(int argc, char **argv, EmulatorOptions &options, std::string &error);

// Opens the --raw or --replay input (none for the other motions); false with a reason for a
// file that cannot be read, a directory, an empty file, or a replay that is no capture or
// console output or holds nothing.
bool emulatorOpenInput(const EmulatorOptions &options, EmulatorInput &input, std::string &error);
void emulatorCloseInput(EmulatorInput &input);
