// X test harness: a private Xvfb, screen grabs, XTest input and child processes with DISPLAY set.
// Xvfb has no window manager: windows are children of the root and nothing else moves them.
// No X11 header here, so tests can include raylib.h next to it (both name a type Font).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

typedef struct _XDisplay Display;  // as Xlib declares it

namespace xh {

typedef unsigned long Window;  // Xlib's XID

// ---- Xvfb ----------------------------------------------------------------------------------

struct Xvfb {
    pid_t pid = -1;
    std::string display;  // ":N"
};

// Starts Xvfb on a free display (-displayfd); false when it did not come up within timeout_ms.
bool StartXvfb(Xvfb *out, int width = 1280, int height = 720, int depth = 24, int timeout_ms = 10000);
void StopXvfb(Xvfb *server);

Display *OpenDisplay(const char *name);
void CloseDisplay(Display *dpy);

// ---- pixels --------------------------------------------------------------------------------

struct Rgb {
    unsigned char r, g, b;
};

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> pixels;  // r, g, b per pixel, rows top to bottom

    Rgb At(int x, int y) const
    {
        const unsigned char *p = &pixels[((size_t)y * width + x) * 3];
        return Rgb{p[0], p[1], p[2]};
    }
};

// The window's (or the root's, with window 0) current contents.
bool Grab(Display *dpy, Window window, RgbImage *out);
bool SavePng(const RgbImage &image, const char *path);

// ---- input through XTest (root coordinates) ------------------------------------------------

void MovePointer(Display *dpy, int x, int y);
void Button(Display *dpy, unsigned int button, bool down);
// Press and release; hold_ms lets a program that polls once a frame see the button down.
void Click(Display *dpy, int x, int y, unsigned int button = 1, int hold_ms = 60);
// X buttons 4-7: up, down, left, right.
void Wheel(Display *dpy, int x, int y, unsigned int button, int clicks = 1, int gap_ms = 30);
void Key(Display *dpy, unsigned long keysym, bool down);
void TapKey(Display *dpy, unsigned long keysym, int hold_ms = 60);
// ASCII only; Shift is pressed for characters on the shifted level.
void TypeText(Display *dpy, const char *text, int gap_ms = 20);

// ---- windows -------------------------------------------------------------------------------

Window FindWindow(Display *dpy, const char *title);
// Polls until a window with this title is viewable; 0 on timeout.
Window WaitForWindow(Display *dpy, const char *title, int timeout_ms);
// The window's WM_CLASS: its instance and class names; false when it has none.
bool WindowClass(Display *dpy, Window window, std::string *instance, std::string *klass);
// Window coordinates to root coordinates.
void ToRoot(Display *dpy, Window window, int x, int y, int *root_x, int *root_y);
// WM_DELETE_WINDOW, as a window manager's close button sends it.
bool RequestClose(Display *dpy, Window window);

// ---- child processes -----------------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    int out_fd = -1;     // read end of its stdout, non-blocking
    std::string output;  // everything read so far
};

// argv[0] is a path; stdin is /dev/null, stdout a pipe, stderr inherited or, with err, that file.
bool StartChild(Child *out, const std::vector<std::string> &argv, const char *display, const char *workdir,
                const char *err = nullptr);
// Appends whatever the child has written since the last call; false once its stdout is closed.
bool ReadOutput(Child *child);
// Reads until `needle` shows up in the output; false on timeout or end of output.
bool WaitForOutput(Child *child, const char *needle, int timeout_ms);
// Exit status (128 + signal when killed by one), or -1 on timeout. Keeps reading its output meanwhile.
int WaitChild(Child *child, int timeout_ms);
void KillChild(Child *child);

void SleepMs(int ms);

}  // namespace xh
