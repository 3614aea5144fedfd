// One of our programs started as a user would: in its own Xvfb, in a fresh working directory
// (with or without the picture), its standard output captured. Shared by the end-to-end tests
// and the screenshots of the README.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "xharness.h"

struct Session {
    xh::Xvfb server;
    Display *display = nullptr;
    std::string workdir;
    xh::Child child;
    xh::Window window = 0;
};

// A fresh working directory (with the picture when asked) and, when asked, an Xvfb with a
// connection to it: what a program started by hand needs.
bool prepareSession(Session &session, bool with_picture, bool with_display, std::string &why);
// Prepares a session with a display, starts the program in it and waits until its window is
// mapped and has drawn a few frames.
bool startSession(Session &session, const std::string &program, bool with_picture, std::string &why);
// The same with a command line: a program run by another (the board emulator's --) included.
bool startSession(Session &session, const std::vector<std::string> &command, bool with_picture, std::string &why);
// Waits until one of our programs' windows on display has shown its first frame, then for a few
// frames more (the panel shows from the second): a window is mapped black before anything is
// drawn in it, and on a busy machine the first frame, for which llvmpipe compiles its shaders,
// may come seconds later. False after timeout_ms.
bool waitForFirstFrame(Display *display, int timeout_ms = 20000);
// Ends the program if it still runs, then the X server, and removes the working directory.
void endSession(Session &session);

bool grabScreen(Session &session, xh::RgbImage &screen);

// The program's standard output, read so far: its own lines only, raylib logs to standard error.
std::string programLines(Session &session);

// Dear ImGui's implicit window, where corvane-control's panel lands: 400 x 400 at (60, 60).
constexpr int PANEL_X0 = 60, PANEL_Y0 = 60, PANEL_X1 = 460, PANEL_Y1 = 460;

// One of the panel's buttons as the screen shows it: where it is and how many of its pixels
// have the enabled or the disabled colour.
struct PanelButton {
    int x0 = 1 << 30, x1 = -1, y0 = 1 << 30, y1 = -1;
    long enabled = 0, disabled = 0;
};

inline bool isEnabled(const PanelButton &b)
{
    return b.enabled > b.disabled;
}

// Finds Connect and Disconnect by the dark style's button colours; false unless both are there.
bool findPanelButtons(const xh::RgbImage &screen, PanelButton &connect, PanelButton &disconnect);

// Waits until the program has printed `what` n times; false after timeout_ms.
bool waitForLines(Session &session, const std::string &what, std::size_t n, int timeout_ms);
