// Numeric options with a stated range, shared by the board emulator and corvane-bridge.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

// value from text: a whole decimal number (1.5, 2e3) within [min, max]; false for anything else,
// nan and inf included.
inline bool parseNumberIn(const std::string &text, double min, double max, double &value)
{
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (*end != '\0' || errno == ERANGE || !std::isfinite(v) || v < min || v > max) return false;
    value = v;
    return true;
}

// "between 0.01 and 1e+06", for the usage error.
inline std::string rangeText(double min, double max)
{
    char b[96];
    std::snprintf(b, sizeof b, "from %g to %g", min, max);
    return b;
}
