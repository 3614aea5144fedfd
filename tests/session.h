// One of our programs started as a user would: in its own Xvfb, in a fresh working directory
// (with or without the picture), its standard output captured. Shared by the end-to-end tests
// and the screenshots of the README.
#pragma once

#include <string>

#include "xharness.h"

struct Session {
    xh::Xvfb server;
    Display *display = nullptr;
    std::string workdir;
    xh::Child child;
    xh::Window window = 0;
};

// Starts the program and waits until its window is mapped and has drawn a few frames.
bool startSession(Session &session, const std::string &program, bool with_picture, std::string &why);
// Ends the program if it still runs, then the X server, and removes the working directory.
void endSession(Session &session);

bool grabScreen(Session &session, xh::RgbImage &screen);

// The program's standard output without raylib's own log lines, read so far.
std::string programLines(Session &session);

// Waits until the program has printed `what` n times; false after timeout_ms.
bool waitForLines(Session &session, const std::string &what, std::size_t n, int timeout_ms);
