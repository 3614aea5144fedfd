// The speeds a serial line can be set to, in baud and as termios names them, and the ones a
// sketch's Serial.begin commonly takes, in the order corvane-bridge --check tries them.
#pragma once

#include <termios.h>

struct LineSpeed {
    unsigned long baud;
    speed_t speed;
};

inline constexpr LineSpeed LINE_SPEEDS[] = {
    {1200, B1200},     {2400, B2400},       {4800, B4800},       {9600, B9600},
    {19200, B19200},   {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400}, {460800, B460800},   {500000, B500000},   {576000, B576000},
    {921600, B921600}, {1000000, B1000000}, {1500000, B1500000}, {2000000, B2000000},
};
constexpr unsigned long DEFAULT_SPEED = 115200;
inline constexpr unsigned long COMMON_SPEEDS[] = {9600, 115200, 57600, 38400, 19200, 230400, 4800};

inline bool isLineSpeed(unsigned long baud)
{
    for (const LineSpeed &s : LINE_SPEEDS)
        if (s.baud == baud) return true;
    return false;
}

// termios's name of baud (B115200 for one that is none), and the baud of a termios speed (0).
inline speed_t termiosSpeed(unsigned long baud)
{
    for (const LineSpeed &s : LINE_SPEEDS)
        if (s.baud == baud) return s.speed;
    return B115200;
}

inline unsigned long baudOf(speed_t speed)
{
    for (const LineSpeed &s : LINE_SPEEDS)
        if (s.speed == speed) return s.baud;
    return 0;
}
