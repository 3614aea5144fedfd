// The tools' command lines parsed in-process, for the tables of option cases.
#pragma once

#include <string>
#include <vector>

#include "emulator.h"
#include "emulator_options.h"
#include "options.h"

// args as they follow the tool's name, parsed by corvane-bridge's parser (bridge) or the board
// emulator's; false with the usage error in error.
inline bool parseToolArgs(const std::vector<std::string> &args, bool bridge, std::string &error)
{
    std::vector<std::string> words = {"tool"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(&w[0]);
    BridgeOptions b;
    EmulatorOptions e;
    return bridge ? bridgeParseArgs(int(argv.size()), argv.data(), b, error)
                  : emulatorParseArgs(int(argv.size()), argv.data(), e, error);
}
